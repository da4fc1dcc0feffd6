// `varnholt export` end to end on database files built through the storage API.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "../support/export_command.h"
#include "../support/file_fixtures.h"
#include "../support/line_search.h"
#include "../support/storage_fixtures.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;
using testing::CommandResult;
using testing::contains;
using testing::is_well_formed_xml;
using testing::list_files;
using testing::log_lines;
using testing::make_database;
using testing::make_note;
using testing::make_notebook;
using testing::read_text;
using testing::run_export;
using testing::TempDir;
using Lines = std::vector<std::string>;

// Drives the export command as a user would and checks the exit status, the log lines on stderr
// and the files left on disk. A test first fills a database in a temporary folder through the
// storage API, then runs the command on that file, often several times into one output folder, so
// that later runs meet the names and state that earlier ones left behind. Most expectations are
// exact counts and paths that follow from the shared sample of two notebooks and four notes, so a
// change to the sample shifts numbers in several tests. Other tests build their own databases with
// twin, control-character or path-like names.
evernote::edam::Notebook stacked(const std::string& guid, const std::string& name, const std::string& stack) {
  evernote::edam::Notebook notebook = make_notebook(guid, name);
  notebook.__set_stack(stack);
  return notebook;
}

// Two notebooks (one in a stack), three active notes, one with an attachment, and a
// trashed note.
void fill_sample(const fs::path& path) {
  // The storage is a local object and is destroyed when this function returns, before a test
  // starts the command on the same file.
  SqliteStorage storage = make_database(path);
  storage.notebooks().add_notebooks({stacked("nb-1", "Projects", "Work"), make_notebook("nb-2", "Home")});
  // The title serves two checks: in the XML it must appear as "Plan &amp; &lt;goals&gt;", and as a
  // file name it becomes "Plan & _goals_", with only the angle brackets replaced.
  evernote::edam::Note with_file = make_note("n1", "Plan & <goals>", "nb-1");
  evernote::edam::Resource resource;
  evernote::edam::Data data;
  // Eight signature bytes and 500 filler bytes make a body of 508 bytes that begins like the image
  // type declared below.
  data.__set_body(std::string("\x89PNG\r\n\x1a\n", 8) + std::string(500, '\x07'));
  resource.__set_data(data);
  resource.__set_mime("image/png");
  with_file.__set_resources({resource});
  // This is the only tagged note of the sample, so a filter on "work" selects it and leaves out
  // "Budget" in the same notebook.
  with_file.__set_tagNames({"work"});
  storage.notes().add_note(with_file);
  storage.notes().add_note(make_note("n2", "Budget", "nb-1"));
  storage.notes().add_note(make_note("n3", "Garden", "nb-2"));
  // The last argument makes the note inactive. It reaches the output only with --include-trash, so
  // a plain export of the sample covers three notes, not four.
  storage.notes().add_note(make_note("n4", "Old", "nb-2", false));
}

TEST(ExportCommand, EmptyDatabaseEndsWithTheSyncHint) {
  TempDir dir;
  // The returned storage is dropped at the end of this statement, which leaves a database file
  // without notebooks or notes.
  make_database(dir / "empty.db");
  const CommandResult result = run_export(dir / "empty.db", dir / "out");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_TRUE(contains(log_lines(result.stderr_text),
                       "CRITICAL: Database is empty, nothing to export. Execute sync command to populate "
                       "database first!"))
      << result.stderr_text;
  // The command has to fail before it creates the output folder.
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(ExportCommand, WritesNotebooksAndTrashWithTheirLogLines) {
  TempDir dir;
  fill_sample(dir / "sample.db");
  const fs::path out = dir / "out";
  const CommandResult result = run_export(dir / "sample.db", out, {"--include-trash"});
  ASSERT_EQ(result.exit_status, 0) << result.stderr_text;
  const Lines lines = log_lines(result.stderr_text);
  // The request line spells out each option, so a new option or a changed default shows up here.
  // Only include_trash is True, because it is the only flag passed.
  EXPECT_TRUE(contains(lines, "INFO: Export request: database=" + (dir / "sample.db").string() +
                                  ", output_path=" + out.string() +
                                  ", single_notes=False, include_trash=True, no_export_date=False, add_guid=False, "
                                  "add_metadata=False, overwrite=False, only_modified=False, "
                                  "separate_attachments=False, export_md=False, export_html=False, "
                                  "notebook_filters=0, tag_filters=0"))
      << result.stderr_text;
  EXPECT_TRUE(contains(lines, "INFO: Exporting notebooks..."));
  EXPECT_TRUE(contains(lines, "INFO: Exporting trash..."));
  // Three files are one for each notebook and one for the trash. Four notes are n1 and n2 in
  // Projects, n3 in Home and n4 in the trash.
  EXPECT_TRUE(contains(lines, "INFO: ENEX export summary: files_written=3, notes_exported=4, "
                              "files_skipped_unchanged=0, empty_batches_skipped=0"));
  EXPECT_EQ(lines.back(), "INFO: All notes have been exported!");
  // A stack becomes a folder with its notebooks as files inside; a notebook without a stack and
  // the trash lie at the top.
  EXPECT_EQ(list_files(out), (std::set<std::string>{"Work/Projects.enex", "Home.enex", "Trash.enex"}));
  for (const auto& file : list_files(out)) EXPECT_TRUE(is_well_formed_xml(out / file)) << file;
  EXPECT_NE(read_text(out / "Work/Projects.enex").find("<title>Plan &amp; &lt;goals&gt;</title>"),
            std::string::npos);
}

TEST(ExportCommand, RepeatedExports) {
  TempDir dir;
  fill_sample(dir / "sample.db");
  const fs::path out = dir / "out";
  // The runs below are compared byte for byte, so the export date has to stay out of the files;
  // otherwise two runs could differ with the same notes.
  ASSERT_EQ(run_export(dir / "sample.db", out, {"--no-export-date"}).exit_status, 0);
  const std::string first = read_text(out / "Home.enex");
  ASSERT_EQ(run_export(dir / "sample.db", out, {"--no-export-date"}).exit_status, 0);
  // Without --overwrite the earlier file keeps its name and the new one is numbered, with the same
  // content.
  EXPECT_EQ(read_text(out / "Home (1).enex"), first);
  ASSERT_EQ(run_export(dir / "sample.db", out, {"--no-export-date", "--overwrite"}).exit_status, 0);
  EXPECT_EQ(read_text(out / "Home.enex"), first);
  // Two notebooks written by two plain runs give four files. The third run replaces files and adds
  // none; a "Home (2).enex" would make the count wrong.
  EXPECT_EQ(list_files(out).size(), 4u);
}

// A plain export over an earlier one writes numbered and keyed copies and says so once,
// at the end, with the way to update in place; names that notes of one run share are no
// earlier export's and are not counted.
TEST(ExportCommand, RenamedFilesAreCountedOnceAtTheEnd) {
  TempDir dir;
  fill_sample(dir / "sample.db");
  const fs::path out = dir / "out";
  const std::vector<std::string> flags = {"--export-md", "--export-html"};
  const CommandResult first = run_export(dir / "sample.db", out, flags);
  ASSERT_EQ(first.exit_status, 0) << first.stderr_text;
  EXPECT_EQ(log_lines(first.stderr_text).back(), "INFO: All notes have been exported!");

  // The same flags into the same folders: each name this run wants is already taken by the first
  // run.
  const CommandResult second = run_export(dir / "sample.db", out, flags);
  ASSERT_EQ(second.exit_status, 0) << second.stderr_text;
  const Lines lines = log_lines(second.stderr_text);
  // Two ENEX files, three Markdown and three HTML pages.
  const std::string notice =
      "WARNING: 8 file(s) were written under new names because files of an earlier export had their names. An "
      "export with --only-modified updates an earlier export in place (add --overwrite the first time over a "
      "folder written without it).";
  // The notice has to come after all other output, so it takes the last place that the success
  // line held in the first run.
  EXPECT_EQ(lines.back(), notice) << second.stderr_text;
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("new names") != std::string::npos; }), 1);
  EXPECT_TRUE(fs::exists(out / "Home (1).enex"));

  // The order matters. The folder was first written without --only-modified, so the first update
  // needs --overwrite to take over the existing files; the second can then do without it. Neither
  // may report new names.
  for (const std::vector<std::string>& update : {std::vector<std::string>{"--only-modified", "--overwrite"},
                                                 std::vector<std::string>{"--only-modified"}}) {
    std::vector<std::string> args = flags;
    args.insert(args.end(), update.begin(), update.end());
    const CommandResult in_place = run_export(dir / "sample.db", out, args);
    ASSERT_EQ(in_place.exit_status, 0) << in_place.stderr_text;
    EXPECT_EQ(in_place.stderr_text.find("new names"), std::string::npos) << in_place.stderr_text;
  }

  // Two notebooks of one name in one run: the second file is numbered, nothing is said.
  {
    // The block ends the storage's life before the command opens the file.
    SqliteStorage storage = make_database(dir / "twins.db");
    // Notebooks and notes both share names here, so the ENEX files as well as the Markdown and
    // HTML pages collide within a single run.
    storage.notebooks().add_notebooks({make_notebook("nb-1", "Twin"), make_notebook("nb-2", "Twin")});
    storage.notes().add_note(make_note("t1", "One", "nb-1"));
    storage.notes().add_note(make_note("t2", "One", "nb-2"));
  }
  const CommandResult twins = run_export(dir / "twins.db", dir / "twins", flags);
  ASSERT_EQ(twins.exit_status, 0) << twins.stderr_text;
  // Only the two ENEX files count. Pages go to sibling folders with the suffixes _md and _html, as
  // the paths in the state file test show.
  EXPECT_EQ(list_files(dir / "twins").size(), 2u);
  EXPECT_EQ(twins.stderr_text.find("new names"), std::string::npos) << twins.stderr_text;
}

TEST(ExportCommand, OnlyModifiedSkipsUnchangedFiles) {
  TempDir dir;
  fill_sample(dir / "sample.db");
  const fs::path out = dir / "out";
  // The first run has no state to compare with, so it writes all three notes and records them for
  // the next run.
  ASSERT_EQ(run_export(dir / "sample.db", out, {"--only-modified", "--single-notes"}).exit_status, 0);
  const CommandResult again = run_export(dir / "sample.db", out, {"--only-modified", "--single-notes"});
  ASSERT_EQ(again.exit_status, 0) << again.stderr_text;
  const Lines lines = log_lines(again.stderr_text);
  EXPECT_TRUE(contains(lines, "INFO: ENEX export summary: files_written=0, notes_exported=0, "
                              "files_skipped_unchanged=3, empty_batches_skipped=0"))
      << again.stderr_text;
  // A run that wrote nothing closes with a different line from one that exported notes.
  EXPECT_EQ(lines.back(), "INFO: Export completed.");

  // The notes are unchanged, but the option alters what the files contain, so the recorded state
  // no longer fits and all three are written again.
  const CommandResult with_guid = run_export(dir / "sample.db", out, {"--only-modified", "--single-notes", "--add-guid"});
  EXPECT_TRUE(contains(log_lines(with_guid.stderr_text), "INFO: ENEX export summary: files_written=3, "
                                                         "notes_exported=3, files_skipped_unchanged=0, "
                                                         "empty_batches_skipped=0"));
  // The rewrite happens in place: there are no numbered copies, just the three notes and the state
  // file beside them.
  EXPECT_EQ(list_files(out), (std::set<std::string>{".export-state-enex.json", "Work/Projects/Plan & _goals_.enex",
                                                    "Work/Projects/Budget.enex", "Home/Garden.enex"}));
}

// Notes whose stored records cannot be decoded: each is warned of and left out. When some
// notes were exported the run succeeds; when none could be, it fails, also with -q.
TEST(ExportCommand, UndecodableNotesFailTheExportOnlyWhenNothingWasExported) {
  TempDir dir;
  fill_sample(dir / "some.db");
  // Only one of the three active notes is damaged, so two can still be exported and the run
  // succeeds.
  testing::corrupt_note(dir / "some.db", "n2");
  fill_sample(dir / "all.db");
  // All four notes are damaged, yet the expected message counts three, because no mode below
  // includes the trash.
  for (const char* guid : {"n1", "n2", "n3", "n4"}) testing::corrupt_note(dir / "all.db", guid);
  const std::string nothing_exported =
      "CRITICAL: No note could be exported: 3 note(s) cannot be decoded. Run 'varnholt manage check "
      "--mark-corrupted' so that the next sync downloads them again.";
  // Each mode takes a different route to the notes: whole notebooks, single files, both with
  // state, and pages. The outcome must be the same for all.
  const std::vector<std::vector<std::string>> modes = {
      {}, {"--single-notes"}, {"--only-modified"}, {"--single-notes", "--only-modified"}, {"--export-md", "--export-html"}};
  for (const auto& mode : modes) {
    const std::string name = ::testing::PrintToString(mode);
    // The command line is built by hand because -q is a global option and stands before the
    // subcommand. The output path goes last, after the flags of the mode.
    std::vector<std::string> args = {"-q", "export", "-d", (dir / "all.db").string()};
    args.insert(args.end(), mode.begin(), mode.end());
    args.push_back((dir / "all-out").string());
    const CommandResult none = testing::run_varnholt(args);
    EXPECT_EQ(none.exit_status, 1) << name << "\n" << none.stderr_text;
    // The whole log is compared, not searched: with -q the warnings for single notes vanish and
    // just the final error is left.
    EXPECT_EQ(log_lines(none.stderr_text), Lines{nothing_exported}) << name;

    const CommandResult some = run_export(dir / "some.db", dir / "some-out", mode);
    EXPECT_EQ(some.exit_status, 0) << name << "\n" << some.stderr_text;
    const Lines lines = log_lines(some.stderr_text);
    EXPECT_TRUE(contains(lines, "WARNING: Note 'Budget' [n2] is corrupt")) << name << "\n" << some.stderr_text;
    EXPECT_EQ(lines.back(), "INFO: All notes have been exported!") << name;
    // The next mode needs an empty place. Over files of an earlier mode it would write numbered
    // copies and end with the notice about new names instead of the success line. Removing a
    // folder that does not exist is no error.
    fs::remove_all(dir / "all-out");
    fs::remove_all(dir / "some-out");
  }
}

// A state file or index manifest nested a hundred thousand levels deep (once a crash
// while its entries were copied) is ignored like a damaged one, and the run writes it anew.
TEST(ExportCommand, StateFilesNestedTooDeepAreIgnoredAndWrittenAnew) {
  // Pairs a damaged file with the flags that make the export read and rewrite it.
  struct Case {
    std::string file;  // below the folder of the database
    std::vector<std::string> flags;
    std::string section;  // of the rewritten file, which must hold entries again
  };
  const std::vector<Case> cases = {
      {"out_html/export-index.json", {"--export-html"}, "notes"},
      {"out/.export-state-enex.json", {"--only-modified"}, "notebooks"},
      {"out_html/.export-state-content.json", {"--only-modified", "--export-html"}, "html_notes"},
      {"out_md/.export-state-content.json", {"--only-modified", "--export-md"}, "md_notes"},
  };
  // Every member that one of the files reads, each entry holding the deep value.
  const std::string deep_entry = "{\"k\": {\"path\": " + std::string(100000, '[') + std::string(100000, ']') + "}}";
  // The text has the form {"version": 1, "notes": {"k": {"path": [[...]]}}, ...}. It is valid JSON
  // apart from its depth, and one text serves all four cases because it holds the sections of each
  // file.
  std::string deep = "{\"version\": 1";
  for (const char* member : {"notes", "single_notes", "notebooks", "html_notes", "md_notes", "assets"}) {
    deep += std::string(", \"") + member + "\": " + deep_entry;
  }
  deep += "}";
  for (const Case& c : cases) {
    TempDir dir;
    fill_sample(dir / "sample.db");
    // The file is planted before the first export, so the run meets it as if an earlier export had
    // left it.
    testing::write_text(dir / c.file, deep);
    const CommandResult result = run_export(dir / "sample.db", dir / "out", c.flags);
    ASSERT_EQ(result.exit_status, 0) << c.file << "\n" << result.stderr_text;
    EXPECT_EQ(log_lines(result.stderr_text).back(), "INFO: All notes have been exported!") << c.file;
    // Parsing throws if the rewritten file is not valid JSON, and that fails the test.
    const auto written = nlohmann::json::parse(read_text(dir / c.file));
    ASSERT_TRUE(written.contains(c.section)) << c.file;
    // The planted key must be gone: old entries are dropped, not merged with the new ones.
    EXPECT_FALSE(written[c.section].contains("k")) << c.file;
    // Notebook state has one entry for each of Projects and Home; the other sections have one for
    // each of the three active notes.
    EXPECT_EQ(written[c.section].size(), c.section == "notebooks" ? 2u : 3u) << c.file;
  }
}

TEST(ExportCommand, NotebookAndTagFiltersFromTheCommandLine) {
  TempDir dir;
  fill_sample(dir / "sample.db");
  const fs::path out = dir / "out";
  const CommandResult result =
      run_export(dir / "sample.db", out, {"-n", "Projects", "--notebook", "home", "-t", "work", "--single-notes"});
  ASSERT_EQ(result.exit_status, 0) << result.stderr_text;
  const Lines lines = log_lines(result.stderr_text);
  // Names are matched with their case, so 'home' misses 'Home'. This is only a warning, since the
  // other notebook filter still matches.
  EXPECT_TRUE(contains(lines, "WARNING: Notebook 'home' not found in database. Closest existing names: 'Home'.")) << result.stderr_text;
  // Both kinds of filter must hold: Budget lies in Projects but lacks the tag, so one file is
  // left.
  EXPECT_EQ(list_files(out), (std::set<std::string>{"Work/Projects/Plan & _goals_.enex"}));
  // The request counts filters as given, including the notebook name that matched nothing.
  EXPECT_NE(result.stderr_text.find("notebook_filters=2, tag_filters=1"), std::string::npos);
}

// ESC and BEL in a title would reach terminals and file managers through a file name;
// they become "_" in every name the export writes, titles without them stay as they are.
TEST(ExportCommand, ControlCharactersNeverReachFileNames) {
  TempDir dir;
  {
    SqliteStorage storage = make_database(dir / "control.db");
    storage.notebooks().add_notebooks({make_notebook("nb-1", "Inbox\x1b[2J"), make_notebook("nb-2", "Caf\xc3\xa9 ~ notes")});
    // BEL and tab each become "_", while the ordinary space after BEL stays, which gives "Ring_
    // the_bell".
    storage.notes().add_note(make_note("n1", "Ring\x07 the\tbell", "nb-1"));
    storage.notes().add_note(make_note("n2", "Plain title", "nb-2"));
  }
  const fs::path out = dir / "out";
  const CommandResult result = run_export(dir / "control.db", out, {"--single-notes", "--export-md", "--export-html"});
  ASSERT_EQ(result.exit_status, 0) << result.stderr_text;
  std::set<std::string> names;
  // The walk starts at the temporary folder, not at the output folder, to cover the sibling
  // folders for Markdown and HTML too.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    // The cast is needed where char is signed: the UTF-8 bytes of "é" would be negative there and
    // count as control characters.
    EXPECT_EQ(std::count_if(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }),
              0) << name;
    names.insert(name);
  }
  EXPECT_TRUE(names.contains("Inbox_[2J")) << result.stderr_text;
  EXPECT_TRUE(names.contains("Ring_ the_bell.enex"));
  EXPECT_TRUE(names.contains("Ring_ the_bell.md"));
  EXPECT_TRUE(names.contains("Caf\xc3\xa9 ~ notes"));
  EXPECT_TRUE(names.contains("Plain title.enex"));
  EXPECT_TRUE(names.contains("Plain title.md"));
}

TEST(ExportCommand, NamesThatTryToEscapeStayInside) {
  TempDir dir;
  {
    SqliteStorage storage = make_database(dir / "escape.db");
    // Covers a parent reference as both stack and notebook, a bare dot, and separators inside a
    // name.
    storage.notebooks().add_notebooks(
        {stacked("nb-1", "..", ".."), make_notebook("nb-2", "."), make_notebook("nb-3", "a/../../b")});
    storage.notes().add_note(make_note("n1", "..", "nb-1"));
    // Appending an absolute path with the / operator of std::filesystem discards the left side, so
    // a leading slash left in place would lead out of the output folder.
    storage.notes().add_note(make_note("n2", "/etc/passwd", "nb-2"));
    storage.notes().add_note(make_note("n3", "a/../../b", "nb-3"));
    storage.notes().add_note(make_note("n4", std::string(300, 'x'), "nb-3"));
    storage.notes().add_note(make_note("n5", "../" + std::string(300, 'y'), "nb-3"));
  }
  // Two levels below the temporary folder, so that a file written one or two levels too high still
  // lands where the walk below finds it.
  const fs::path out = dir / "nested" / "out";
  for (const std::vector<std::string>& flags :
       std::vector<std::vector<std::string>>{{}, {"--single-notes"}, {"--single-notes", "--only-modified"}}) {
    const CommandResult result = run_export(dir / "escape.db", out, flags);
    ASSERT_EQ(result.exit_status, 0) << result.stderr_text;
  }
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (!entry.is_regular_file() || entry.path().extension() == ".db") continue;
    ++files;
    // A file outside the output folder has a relative path that starts with "..", so this loop
    // catches escapes as well as components longer than 255 bytes.
    for (const auto& part : fs::relative(entry.path(), out)) {
      EXPECT_LE(part.string().size(), 255u);
      EXPECT_NE(part, "..") << entry.path();
    }
  }
  EXPECT_EQ(files, 3u + 5u + 5u + 1u);  // notebook files, two single-note runs, the state file
  // A folder name made only of dots turns into underscores, while a file name may keep its dots
  // because the extension follows: ".." and ".enex" give "...enex".
  EXPECT_TRUE(fs::exists(out / "__" / "...enex"));        // notebook ".." in the stack ".."
  EXPECT_TRUE(fs::exists(out / "__" / "__" / "...enex"));  // its note "..", one file per note
  EXPECT_TRUE(fs::exists(out / "..enex"));                 // notebook "." at the top
  EXPECT_TRUE(fs::exists(out / "_" / "_etc_passwd.enex"));
  EXPECT_TRUE(fs::exists(out / "a_.._.._b" / "a_.._.._b.enex"));
  // The title of 300 characters is cut to 250, which with the five of ".enex" makes exactly 255
  // bytes.
  EXPECT_TRUE(fs::exists(out / "a_.._.._b" / (std::string(250, 'x') + ".enex")));
}

}  // namespace
}  // namespace varnholt
