/*
 * Runs NoteExporter against a real SQLite database in a temporary directory and judges it by what
 * it leaves behind: files, counters, log lines and calls to side exporters. A test fills the
 * storage through the fixture's helpers, builds an exporter with the options under test, runs it
 * and reads the output tree back. The exporter takes ownership of the side exporters, so the
 * recording doubles write into a journal the test shares with them, and other doubles are watched
 * through a raw pointer while the exporter lives. Tests of the only-modified mode run twice over
 * the same output directory, because the second run depends on the state file left by the first.
 */
#include "varnholt/export/note_exporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../support/file_fixtures.h"
#include "../support/resource_fixtures.h"
#include "../support/storage_fixtures.h"
#include "varnholt/common/base64.h"
#include "varnholt/common/command_context.h"
#include "varnholt/common/log_util.h"
#include "varnholt/export/attachment_exporter.h"
#include "varnholt/export/export_file_util.h"
#include "varnholt/export/note_content_exporter.h"
#include "varnholt/storage/database_errors.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;
namespace edam = evernote::edam;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::is_well_formed_xml;
using testing::list_files;
using testing::read_text;

const std::string CDATA_OPEN = "<![CDATA[<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n";

// The bytes of a base64 block that is cut into lines.
std::optional<std::string> decode_block(std::string text) {
  // The parameter is a copy, so cutting the line breaks out leaves the caller's text as it was.
  std::erase(text, '\n');
  return base64_decode(text);
}

// Collects the messages of all records.
class CapturedLog : public LogHandler {
 public:
  // DEBUG matches the global level that SetUp sets, so debug messages are collected as well.
  CapturedLog() : LogHandler(LogLevel::DEBUG) {}
  // Keeps the text in order of arrival and drops the level. An error and a warning with the same
  // wording thus become two equal entries, which the test of undecodable notes counts.
  void emit(const LogRecord& record) override { messages.push_back(record.message); }
  // Compares whole messages, so a test has to give the complete line and not a part of it.
  bool contains(const std::string& message) const {
    return std::find(messages.begin(), messages.end(), message) != messages.end();
  }
  std::vector<std::string> messages;
};

// Records the calls it receives into a shared journal.
class RecordingSideExporter : public SideExporter {
 public:
  // The journal is shared so that several exporters write into one sequence, and so that it
  // outlives them when the NoteExporter that owns them is destroyed. The optional index is what
  // finish() will return.
  RecordingSideExporter(std::string name, std::shared_ptr<std::vector<std::string>> journal,
                        std::optional<fs::path> index = std::nullopt)
      : _name(std::move(name)), _journal(std::move(journal)), _index(std::move(index)) {}
  void export_note(const edam::Note& note, const std::string& notebook_name,
                   const std::optional<std::string>& stack) override {
    // One entry per call, such as "att:One:Projects:Work". A note without a stack ends in "-", as
    // in "att:Two:Trash:-", which keeps a missing stack apart from an empty one.
    _journal->push_back(_name + ":" + note.title + ":" + notebook_name + ":" + stack.value_or("-"));
  }
  // Leaves its own entry, so the tests can see that finishing comes after the last note and also
  // happens when no note was handed on.
  std::optional<fs::path> finish() override {
    _journal->push_back(_name + ":finish");
    return _index;
  }
  std::string summary() const override { return _name + " summary"; }

 private:
  std::string _name;
  std::shared_ptr<std::vector<std::string>> _journal;
  std::optional<fs::path> _index;
};

// Records its plan and asks for the notes of `refresh` when their files are kept.
class PlanningSideExporter : public RecordingSideExporter {
 public:
  // The base is initialised first and gets copies of the name and the journal pointer; the
  // arguments are moved from afterwards. Moving them in the base's initialiser would leave this
  // class's own members empty. They are held twice because those of the base are private.
  PlanningSideExporter(std::string name, std::shared_ptr<std::vector<std::string>> journal,
                       std::set<std::string> refresh = {})
      : RecordingSideExporter(name, journal), _name(std::move(name)), _journal(std::move(journal)),
        _refresh(std::move(refresh)) {}
  // Asks the exporter to call plan() with the notes it is about to export.
  bool wants_plan() const override { return true; }
  // Writes one entry per outline in the order received, for example "html plans n4:Four:Home:-".
  // The tests compare this order with that of the later export entries.
  void plan(const std::vector<NoteOutline>& notes) override {
    for (const auto& note : notes) {
      _journal->push_back(_name + " plans " + note.guid + ":" + note.title + ":" + note.notebook_name + ":" +
                          note.stack.value_or("-"));
    }
  }
  // Answers from the fixed set given at construction. With the default empty set, no note of a
  // kept file is requested.
  bool needs_refresh(const std::string& guid) const override { return _refresh.contains(guid); }

 private:
  std::string _name;
  std::shared_ptr<std::vector<std::string>> _journal;
  std::set<std::string> _refresh;
};

// Gives each test its own directory, database and log capture. The storage stays open for the
// whole test, and the output directory is left for the exporter to create.
class NoteExporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests apart that run at the same time in
    // separate processes.
    _root = fs::temp_directory_path() / ("varnholt_note_exporter_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left, since leftover files
    // would change the expected listings.
    fs::remove_all(_root);
    fs::create_directories(_root);
    // The database is set up first, then opened through the storage on the same path.
    initialize_db(_root / "test.db");
    _storage = std::make_unique<SqliteStorage>(_root / "test.db");
    // Only the path is set here. The test with an empty database checks that this directory does
    // not exist after the export has failed.
    _out = _root / "out";
    _log = std::make_shared<CapturedLog>();
    // The log level is shared by the whole process, so the old one is kept for TearDown to put
    // back.
    _previous_level = get_log_level();
    set_log_level(LogLevel::DEBUG);
    add_log_handler(_log);
  }
  void TearDown() override {
    // Undoes SetUp: the handler goes first so that later tests do not log into this one, and the
    // storage is closed before the directory holding its database file is deleted.
    remove_log_handler(_log);
    set_log_level(_previous_level);
    _storage.reset();
    fs::remove_all(_root);
  }

  void add_notebook(const std::string& guid, const std::string& name, const std::string& stack = "") {
    edam::Notebook notebook;
    notebook.__set_guid(guid);
    notebook.__set_name(name);
    // An empty argument leaves the field unset, so the notebook has no stack at all instead of one
    // with an empty name.
    if (!stack.empty()) notebook.__set_stack(stack);
    _storage->notebooks().add_notebooks({notebook});
  }

  // Returns the stored note so that a test can change it and store it again under the same guid.
  // The title goes into the content unescaped, so a title with markup needs content of its own, as
  // in the notebook-mode test.
  edam::Note add_note(const std::string& guid, const std::string& title, const std::string& notebook_guid,
                      bool active = true, std::vector<std::string> tags = {}) {
    edam::Note note;
    note.__set_guid(guid);
    note.__set_title(title);
    note.__set_notebookGuid(notebook_guid);
    note.__set_active(active);
    // Fixed times, one second apart, keep the output and the signatures the same from run to run.
    note.__set_created(1700000000000);
    note.__set_updated(1700000001000);
    note.__set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<en-note>" + title + " &amp; more</en-note>");
    if (!tags.empty()) note.__set_tagNames(tags);
    _storage->notes().add_note(note);
    return note;
  }

  // The side exporters move into the result. A test that wants to look at one afterwards must take
  // a raw pointer before this call and keep the returned exporter alive.
  std::unique_ptr<NoteExporter> make_exporter(NoteExporterOptions options, SideExporters side = {}) {
    return std::make_unique<NoteExporter>(*_storage, _out, std::move(options), std::move(side));
  }

  // Exports without side exporters and returns the exporter, because its counters are read after
  // the run.
  std::unique_ptr<NoteExporter> run(NoteExporterOptions options = {}) {
    auto exporter = make_exporter(std::move(options));
    exporter->export_notebooks();
    return exporter;
  }

  fs::path _root;
  fs::path _out;
  std::unique_ptr<SqliteStorage> _storage;
  std::shared_ptr<CapturedLog> _log;
  LogLevel _previous_level = LogLevel::INFO;
};

// The check for an empty database has to come before any output is created: the run throws and the
// target directory is still missing.
TEST_F(NoteExporterTest, EmptyDatabaseWritesNothing) {
  EXPECT_THROW(run(), DatabaseEmptyError);
  EXPECT_FALSE(fs::exists(_out));
}

// A database holding nothing but trashed notes is not empty, so the run succeeds with zero files.
// The notebook without active notes does not count as an empty batch either, unlike one whose
// notes are all removed by a tag filter.
TEST_F(NoteExporterTest, TrashOnlyWithoutIncludeTrashWritesNothing) {
  add_notebook("nb1", "Work");
  add_note("n1", "Gone", "nb1", false);
  const auto exporter = run();
  EXPECT_EQ(exporter->exported_notes_count(), 0);
  EXPECT_TRUE(list_files(_out).empty());
  EXPECT_TRUE(_log->contains(
      "ENEX export summary: files_written=0, notes_exported=0, files_skipped_unchanged=0, empty_batches_skipped=0"));
}

// Checks the split into files and the exact text. Five guids would be too many to expect here:
// four notes end up in three files, the notebook without notes gets none, and the trashed note of
// "Home" goes to Trash.enex.
TEST_F(NoteExporterTest, NotebookModeWritesOneWellFormedFilePerNotebook) {
  add_notebook("nb1", "Projects", "Work");
  add_notebook("nb2", "Home");
  add_notebook("nb3", "Empty");
  edam::Note with_resource = add_note("n1", "b <one>", "nb1");
  add_note("n2", "A two", "nb1");
  add_note("n3", "Home note", "nb2");
  add_note("n4", "Trashed", "nb2", false);
  edam::Resource resource;
  edam::Data data;
  std::string body;
  // Since 7 and 256 share no factor, the low byte of i * 7 runs through all 256 values, the zero
  // byte included, before it repeats. The base64 data thus covers each possible byte.
  for (int i = 0; i < 1000; ++i) body.push_back(static_cast<char>(i * 7));
  data.__set_body(body);
  resource.__set_data(data);
  resource.__set_mime("application/octet-stream");
  with_resource.__set_resources({resource});
  // The content holds "]]>", which would close a CDATA section early if it were written as it
  // stands.
  with_resource.__set_content("<en-note>x]]>y<br/></en-note>");
  // Stores the note again under guid n1. It replaces the first version, so the count below stays
  // at four.
  _storage->notes().add_note(with_resource);

  NoteExporterOptions options;
  options.export_trash = true;
  options.no_export_date = true;
  const auto exporter = run(options);

  EXPECT_EQ(list_files(_out), (std::set<std::string>{"Work/Projects.enex", "Home.enex", "Trash.enex"}));
  EXPECT_EQ(exporter->exported_files_count(), 3);
  EXPECT_EQ(exporter->exported_notes_count(), 4);
  const std::string text = read_text(_out / "Work" / "Projects.enex");
  // Compares the head of the file to the character. "A two" must come first although it was stored
  // after "b <one>", so the order of storage would not pass.
  EXPECT_TRUE(text.starts_with(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE en-export SYSTEM \"http://xml.evernote.com/pub/evernote-export4.dtd\">\n"
      "<en-export application=\"Evernote\" version=\"10.134.4\">\n  <note>\n    <title>A two</title>\n"));
  EXPECT_TRUE(text.ends_with("  </note>\n</en-export>\n"));
  EXPECT_LT(text.find("A two"), text.find("b &lt;one&gt;"));  // code-point title order
  for (const char* file : {"Work/Projects.enex", "Home.enex", "Trash.enex"}) {
    EXPECT_TRUE(is_well_formed_xml(_out / file)) << file;
  }
  EXPECT_THAT(read_text(_out / "Trash.enex"), HasSubstr("<title>Trashed</title>"));

  // The data block decodes to the stored bytes; the content reads back unchanged.
  const std::string data_open = "<data encoding=\"base64\">\n";
  // Moves past the opening tag and its line break; the end is the line break before the indented
  // closing tag. What lies between is just the base64 lines.
  const auto data_start = text.find(data_open) + data_open.size();
  const auto data_end = text.find("\n      </data>", data_start);
  // The decoded value is an optional, which equals the body only if it holds one, so a failed
  // decoding fails here too.
  EXPECT_EQ(decode_block(text.substr(data_start, data_end - data_start)), body);
  std::string dumped;
  // XPath's string() yields the text after entities and CDATA sections are resolved, which is what
  // an importing program would see. The title in the predicate is therefore written unescaped. The
  // single quotes around the path require a path without such quotes.
  const std::string command = "xmllint --xpath 'string(//note[title=\"b <one>\"]/content)' '" +
                              (_out / "Work" / "Projects.enex").string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  // Stops the test at once, because reading from a null pipe below would crash.
  ASSERT_NE(pipe, nullptr);
  char chunk[256];
  while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) dumped += chunk;
  ::pclose(pipe);
  EXPECT_THAT(dumped, HasSubstr("\n<en-note>x]]>y<br/></en-note>"));
}

TEST_F(NoteExporterTest, ExportDateAndRepeatableOutput) {
  add_notebook("nb1", "Notebook");
  add_note("n1", "One", "nb1");
  run();
  // With the default options the head carries the time of the run, in a form like
  // 20240131T235959Z.
  EXPECT_THAT(read_text(_out / "Notebook.enex"),
              ::testing::ContainsRegex("<en-export export-date=\"[0-9]{8}T[0-9]{6}Z\" application=\"Evernote\""));
  // Without overwrite a second export does not touch the first file.
  run();
  EXPECT_EQ(list_files(_out), (std::set<std::string>{"Notebook.enex", "Notebook (1).enex"}));

  // The export date must be off to compare two runs byte by byte, as the time would differ.
  NoteExporterOptions options;
  options.no_export_date = true;
  options.overwrite = true;
  run(options);
  const std::string first = read_text(_out / "Notebook.enex");
  run(options);
  EXPECT_EQ(read_text(_out / "Notebook.enex"), first);
  // Both overwriting runs reuse Notebook.enex. The second file is the "Notebook (1).enex" left
  // from the run without overwrite.
  EXPECT_EQ(list_files(_out).size(), 2u);
}

// In this mode a note's path is stack, notebook and title. An empty title becomes "Untitled_" and
// the first eight characters of the guid, so "dddddddd-4" gives Untitled_dddddddd.enex.
TEST_F(NoteExporterTest, SingleNotesModeLayoutAndSameTitles) {
  add_notebook("nb1", "Projects", "Work");
  add_notebook("nb2", "Home");
  add_note("aaaaaaaa-1", "Minutes", "nb1");
  add_note("bbbbbbbb-2", "Minutes", "nb1");
  add_note("cccccccc-3", "Plan", "nb2");
  add_note("dddddddd-4", "", "nb2");
  add_note("eeeeeeee-5", "Old", "nb2", false);

  NoteExporterOptions options;
  options.single_notes = true;
  options.export_trash = true;
  run(options);
  EXPECT_EQ(list_files(_out),
            (std::set<std::string>{"Work/Projects/Minutes.enex", "Work/Projects/Minutes (1).enex", "Home/Plan.enex",
                                   "Home/Untitled_dddddddd.enex", "Trash/Old.enex"}));

  // With overwrite the second note of a title must not replace the first one's file.
  fs::remove_all(_out);
  // Under overwrite an existing file is no sign of a clash, so a number cannot keep the two
  // "Minutes" notes apart. The second one gets the first eight characters of its guid instead:
  // "bbbbbbbb-2" gives Minutes_bbbbbbbb.enex.
  options.overwrite = true;
  run(options);
  EXPECT_TRUE(fs::exists(_out / "Work/Projects/Minutes.enex"));
  EXPECT_TRUE(fs::exists(_out / "Work/Projects/Minutes_bbbbbbbb.enex"));
  EXPECT_EQ(list_files(_out).size(), 5u);
}

// The notebook "Trash" and the trash itself both ask for Trash.enex. Whatever the mode, one must
// not replace the other, and the two must stay distinct in the state file as well.
TEST_F(NoteExporterTest, NotebookNamedTrashAndTheTrashKeepTheirOwnFiles) {
  add_notebook("nb1", "Trash");
  add_note("n1", "Kept", "nb1");
  add_note("n2", "Deleted", "nb1", false);
  for (const bool overwrite : {false, true}) {
    for (const bool only_modified : {false, true}) {
      fs::remove_all(_out);
      NoteExporterOptions options;
      options.export_trash = true;
      options.overwrite = overwrite;
      options.only_modified = only_modified;
      run(options);
      const auto files = list_files(_out);
      int kept = 0;
      int deleted = 0;
      for (const auto& file : files) {
        // Passes over the state file, which exists in only-modified mode.
        if (!file.ends_with(".enex")) continue;
        const std::string text = read_text(_out / file);
        // Adds one for each file that holds the title. A sum of 0 would mean that one file
        // replaced the other, a sum of 2 that a note was written twice.
        kept += text.find("<title>Kept</title>") != std::string::npos;
        deleted += text.find("<title>Deleted</title>") != std::string::npos;
      }
      EXPECT_EQ(kept, 1) << overwrite << only_modified;
      EXPECT_EQ(deleted, 1) << overwrite << only_modified;
      // The names are fixed for the plain mode alone; for the others the content counts decide.
      if (!overwrite && !only_modified) {
        EXPECT_EQ(files, (std::set<std::string>{"Trash.enex", "Trash (1).enex"}));
      }
      if (only_modified) {
        // A second run must recognise both files as its own. If the two shared one state entry, at
        // least one of them would be written again.
        const auto second = run(options);
        EXPECT_EQ(second->skipped_unchanged_files_count(), 2) << overwrite;
        EXPECT_EQ(second->exported_files_count(), 0) << overwrite;
      }
    }
  }
}

TEST_F(NoteExporterTest, NotebookAndTagFilters) {
  add_notebook("nb1", "Work", "Stack");
  add_notebook("nb2", "Home");
  add_note("n1", "Tagged", "nb1", true, {"urgent", "x"});
  add_note("n2", "Untagged", "nb1");
  add_note("n3", "Other tag", "nb2", true, {"Urgent"});

  NoteExporterOptions options;
  // Names match with regard to case, so "work" does not select "Work", and "Missing" matches
  // nothing. Neither stops the run, and "Home" remains.
  options.filter_notebooks = {"work", "Home", "Missing"};
  // Names that match nothing are reported before the export starts (filter_check).
  auto exporter = run(options);
  EXPECT_EQ(list_files(_out), (std::set<std::string>{"Home.enex"}));

  fs::remove_all(_out);
  // Assigning fresh options also drops the notebook filter, so the tag filter is tested by itself.
  options = {};
  options.filter_tags = {"urgent"};
  exporter = run(options);
  EXPECT_EQ(list_files(_out), (std::set<std::string>{"Stack/Work.enex"}));
  EXPECT_THAT(read_text(_out / "Stack/Work.enex"), Not(HasSubstr("Untagged")));
  // "Home" is left without a note because its tag is spelled "Urgent". A batch emptied by the tag
  // filter is counted as skipped and leaves no file.
  EXPECT_EQ(exporter->skipped_empty_batches_count(), 1);

  // A stacked notebook without a matching note still gets its stack directory.
  fs::remove_all(_out);
  options.filter_tags = {"Urgent"};
  exporter = run(options);
  EXPECT_EQ(list_files(_out), (std::set<std::string>{"Home.enex"}));
  EXPECT_TRUE(fs::is_directory(_out / "Stack"));
  EXPECT_EQ(exporter->skipped_empty_batches_count(), 1);
}

// Walks one output directory through four runs: first export, no change, changed option, added
// note. Each run builds on the state file of the one before.
TEST_F(NoteExporterTest, OnlyModifiedSkipsUnchangedAndFollowsChanges) {
  add_notebook("nb1", "Projects", "Work");
  add_notebook("nb2", "Home");
  add_note("n1", "One", "nb1");
  add_note("n2", "Two", "nb2");
  NoteExporterOptions options;
  options.only_modified = true;
  auto exporter = run(options);
  EXPECT_EQ(exporter->exported_files_count(), 2);

  // Entries are keyed by stack and notebook name, as in "Work/Projects", and hold the full path of
  // the file and a signature of 64 characters. The section for single notes stays empty in
  // notebook mode.
  const auto state = nlohmann::json::parse(read_text(_out / ENEX_STATE_FILE));
  EXPECT_EQ(state["version"], 1);
  EXPECT_EQ(state["notebooks"]["Work/Projects"]["path"], (_out / "Work" / "Projects.enex").string());
  EXPECT_EQ(state["notebooks"]["Work/Projects"]["signature"].get<std::string>().size(), 64u);
  EXPECT_TRUE(state["single_notes"].empty());

  exporter = run(options);
  EXPECT_EQ(exporter->exported_files_count(), 0);
  EXPECT_EQ(exporter->skipped_unchanged_files_count(), 2);
  EXPECT_TRUE(_log->contains(
      "ENEX export summary: files_written=0, notes_exported=0, files_skipped_unchanged=2, empty_batches_skipped=0"));

  // The option changes the text of the files, so it has to count in the signature: both files are
  // written again although no note changed.
  options.add_guid = true;
  exporter = run(options);
  EXPECT_EQ(exporter->exported_files_count(), 2);
  EXPECT_THAT(read_text(_out / "Home.enex"), HasSubstr("<guid>n2</guid>"));

  // A new note changes the batch of "Home" alone, so one file is written and the other kept.
  edam::Note changed = add_note("n3", "Three", "nb2");
  exporter = run(options);
  EXPECT_EQ(exporter->exported_files_count(), 1);
  EXPECT_EQ(exporter->skipped_unchanged_files_count(), 1);
  // The changed file was replaced under its own name. Although overwrite is off, no "Home
  // (1).enex" appears, because the state file marks the path as the exporter's own.
  EXPECT_EQ(list_files(_out),
            (std::set<std::string>{"Work/Projects.enex", "Home.enex", std::string(ENEX_STATE_FILE)}));
}

// The two notes called "Same" show how a clash is solved in this mode: the second takes its guid
// as a suffix, whole here because "n3" is shorter than eight characters. A number would depend on
// which files already exist.
TEST_F(NoteExporterTest, OnlyModifiedRenamedNoteReplacesItsOldFile) {
  add_notebook("nb1", "Home");
  edam::Note note = add_note("n1", "Before", "nb1");
  add_note("n2", "Same", "nb1");
  add_note("n3", "Same", "nb1");
  NoteExporterOptions options;
  options.single_notes = true;
  options.only_modified = true;
  run(options);
  EXPECT_EQ(list_files(_out), (std::set<std::string>{"Home/Before.enex", "Home/Same.enex", "Home/Same_n3.enex",
                                                     std::string(ENEX_STATE_FILE)}));
  // Storing the note under its old guid turns it into a renamed note. The exporter must tie it to
  // Before.enex by guid, write After.enex and remove the old file.
  note.__set_title("After");
  note.__set_updated(1700000009000);
  _storage->notes().add_note(note);
  const auto exporter = run(options);
  EXPECT_EQ(exporter->exported_files_count(), 1);
  EXPECT_EQ(exporter->skipped_unchanged_files_count(), 2);
  EXPECT_EQ(list_files(_out), (std::set<std::string>{"Home/After.enex", "Home/Same.enex", "Home/Same_n3.enex",
                                                     std::string(ENEX_STATE_FILE)}));
}

// A file that no state entry claims belongs to someone else. Without overwrite it is left alone
// and the export goes to another name, whose suffix matches the first eight characters of the key
// "Work/Projects" with the slash made an underscore.
TEST_F(NoteExporterTest, OnlyModifiedBesideAPlainExport) {
  add_notebook("nb1", "Projects", "Work");
  add_note("n1", "One", "nb1");
  run();
  NoteExporterOptions options;
  options.only_modified = true;
  run(options);
  EXPECT_TRUE(fs::exists(_out / "Work" / "Projects_Work_Pro.enex"));
  EXPECT_TRUE(fs::exists(_out / "Work" / "Projects.enex"));

  fs::remove_all(_out);
  run();
  // With overwrite the unclaimed Projects.enex is taken over, so a single file remains.
  options.overwrite = true;
  run(options);
  EXPECT_EQ(list_files(_out / "Work"), (std::set<std::string>{"Projects.enex"}));
}

// The rename test shows that an outdated file is deleted by the path in its state entry. Here that
// path points outside the output directory, and the file there must survive.
TEST_F(NoteExporterTest, OnlyModifiedNeverDeletesOutsideTheOutputDirectory) {
  add_notebook("nb1", "Home");
  add_note("n1", "One", "nb1");
  const fs::path outside = _root / "elsewhere.enex";
  std::ofstream(outside) << "keep";
  fs::create_directories(_out);
  // Braced pairs that start with a string become JSON objects. The empty object is spelled out
  // because empty braces would give null. The signature "x" matches no real one, so "Home" has to
  // be exported anew, and "Bad" is an entry that is not an object.
  nlohmann::ordered_json state = {
      {"version", 1},
      {"single_notes", nlohmann::ordered_json::object()},
      {"notebooks", {{"Home", {{"path", outside.string()}, {"signature", "x"}}}, {"Bad", 3}}}};
  std::ofstream(_out / ENEX_STATE_FILE) << state.dump();
  NoteExporterOptions options;
  options.only_modified = true;
  run(options);
  EXPECT_EQ(read_text(outside), "keep");
  EXPECT_TRUE(fs::exists(_out / "Home.enex"));
  const auto saved = nlohmann::json::parse(read_text(_out / ENEX_STATE_FILE));
  // The entry now points into the output directory, and the malformed one neither stopped the run
  // nor was saved again.
  EXPECT_EQ(saved["notebooks"]["Home"]["path"], (_out / "Home.enex").string());
  EXPECT_FALSE(saved["notebooks"].contains("Bad"));
}

// The three texts fail at different depths: one does not parse, one parses to an array, and one
// has the right shape but another version. In each case the notebook is exported and a new state
// file with version 1 replaces the old one.
TEST_F(NoteExporterTest, BrokenStateFileCountsAsEmpty) {
  add_notebook("nb1", "Home");
  add_note("n1", "One", "nb1");
  for (const std::string broken : {"not json", "[1, 2]", "{\"version\": 2, \"notebooks\": {}}"}) {
    fs::remove_all(_out);
    fs::create_directories(_out);
    std::ofstream(_out / ENEX_STATE_FILE) << broken;
    NoteExporterOptions options;
    options.only_modified = true;
    const auto exporter = run(options);
    EXPECT_EQ(exporter->exported_files_count(), 1) << broken;
    EXPECT_EQ(nlohmann::json::parse(read_text(_out / ENEX_STATE_FILE))["version"], 1);
  }
}

// Weights are compared as bytes, so "B" (66) comes before "a" (97) and "b" (98). Tasks without a
// weight go last. The tasks are stored in another order, so that the order of storage would not
// pass.
TEST_F(NoteExporterTest, TasksSortedByWeightWithTheirReminders) {
  add_notebook("nb1", "Home");
  add_note("n1", "One", "nb1");
  const struct {
    const char* id;
    std::optional<std::string> weight;
  } tasks[] = {{"t-none-1", std::nullopt}, {"t-b", "b"}, {"t-B", "B"}, {"t-none-2", std::nullopt}, {"t-a", "a"}};
  for (const auto& wanted : tasks) {
    Task task;
    task.taskId = wanted.id;
    task.parentId = "n1";
    task.label = wanted.id;
    task.sortWeight = wanted.weight;
    _storage->tasks().add_task(task);
  }
  Reminder reminder;
  reminder.reminderId = "r1";
  // A reminder belongs to a task through the task's id, not through the note.
  reminder.sourceId = "t-a";
  reminder.status = "due";
  _storage->reminders().add_reminder(reminder);
  NoteExporterOptions options;
  options.no_export_date = true;
  run(options);
  const std::string text = read_text(_out / "Home.enex");
  std::vector<std::string> order;
  // The pattern includes the opening task tag, so the titles of notes do not match. Each further
  // search starts one character later to get past the match just found.
  for (auto pos = text.find("<task>\n      <title>"); pos != std::string::npos;
       pos = text.find("<task>\n      <title>", pos + 1)) {
    const auto start = pos + std::string("<task>\n      <title>").size();
    order.push_back(text.substr(start, text.find('<', start) - start));
  }
  EXPECT_THAT(order, ElementsAre("t-B", "t-a", "t-b", "t-none-1", "t-none-2"));
  // The reminder has to be nested in its own task, after the sort weight. The indentation is part
  // of the comparison.
  EXPECT_THAT(text, HasSubstr("<title>t-a</title>\n      <sortWeight>a</sortWeight>\n      <reminder>\n"
                              "        <reminderStatus>due</reminderStatus>\n      </reminder>\n"));
}

// Each note passes through attachments, Markdown and HTML before the next one, and the three are
// finished in the same order at the end.
TEST_F(NoteExporterTest, SideExportersAreCalledPerWrittenNote) {
  add_notebook("nb1", "Projects", "Work");
  add_note("n1", "One", "nb1");
  add_note("n2", "Two", "nb1", false);
  auto journal = std::make_shared<std::vector<std::string>>();
  // A factory, because every export consumes its side exporters. The journal is captured and lives
  // on across both runs.
  auto make_side = [&] {
    SideExporters side;
    side.attachments = std::make_unique<RecordingSideExporter>("att", journal);
    side.markdown = std::make_unique<RecordingSideExporter>("md", journal);
    side.html = std::make_unique<RecordingSideExporter>("html", journal, fs::path("/x/index.html"));
    return side;
  };
  NoteExporterOptions options;
  options.export_trash = true;
  options.only_modified = true;
  make_exporter(options, make_side())->export_notebooks();
  // The trashed note is handed on with the notebook name "Trash" and without a stack, although its
  // notebook sits in the stack "Work".
  EXPECT_THAT(*journal, ElementsAre("att:One:Projects:Work", "md:One:Projects:Work", "html:One:Projects:Work",
                                    "att:Two:Trash:-", "md:Two:Trash:-", "html:Two:Trash:-", "att:finish",
                                    "md:finish", "html:finish"));
  // The path that finish() returned for HTML shows up in the log.
  EXPECT_TRUE(_log->contains("HTML index generated: /x/index.html"));
  const auto md = std::find(_log->messages.begin(), _log->messages.end(), "md summary");
  // The lines below step on from this position, so it must not be the end. The summaries come as
  // Markdown, HTML and attachments, which differs from the order of the calls, and the exporter's
  // own summary follows.
  ASSERT_NE(md, _log->messages.end());
  EXPECT_EQ(*(md + 1), "html summary");
  EXPECT_EQ(*(md + 2), "att summary");
  EXPECT_TRUE((md + 3)->starts_with("ENEX export summary: "));

  // Notes of files skipped as unchanged are not handed on.
  journal->clear();
  make_exporter(options, make_side())->export_notebooks();
  EXPECT_THAT(*journal, ElementsAre("att:finish", "md:finish", "html:finish"));
}

// The filters apply to the plan as well: "Three" lacks the tag and "Five" lies in a notebook that
// is not selected, so neither is planned nor written. The plan lists the remaining notes, trash
// included, in the order in which they are exported.
TEST_F(NoteExporterTest, PlanningExportersSeeEveryExportedNoteBeforeTheFirstWrite) {
  add_notebook("nb1", "Projects", "Work");
  add_notebook("nb2", "Home");
  add_notebook("nb3", "Archive");
  add_note("n1", "One", "nb1", true, {"a"});
  add_note("n3", "Three", "nb1");
  add_note("n4", "Four", "nb2", true, {"a"});
  add_note("n5", "Five", "nb3", true, {"a"});
  add_note("n2", "Two", "nb1", false, {"a"});
  auto journal = std::make_shared<std::vector<std::string>>();
  SideExporters side;
  // Does not take part in planning, so the journal must not hold a plan entry for it.
  side.attachments = std::make_unique<RecordingSideExporter>("att", journal);
  side.html = std::make_unique<PlanningSideExporter>("html", journal);
  NoteExporterOptions options;
  options.single_notes = true;
  options.export_trash = true;
  options.filter_tags = {"a"};
  options.filter_notebooks = {"Projects", "Home"};
  make_exporter(options, std::move(side))->export_notebooks();
  EXPECT_THAT(*journal, ElementsAre("html plans n1:One:Projects:Work", "html plans n4:Four:Home:-",
                                    "html plans n2:Two:Trash:-", "att:One:Projects:Work", "html:One:Projects:Work",
                                    "att:Four:Home:-", "html:Four:Home:-", "att:Two:Trash:-", "html:Two:Trash:-",
                                    "att:finish", "html:finish"));
}

TEST_F(NoteExporterTest, KeptFilesHandOnOnlyTheNotesAnExporterAsksFor) {
  add_notebook("nb1", "Projects");
  add_note("n1", "One", "nb1");
  add_note("n3", "Three", "nb1");
  auto journal = std::make_shared<std::vector<std::string>>();
  // Hides the fixture's run() within this test. The count is read before the lambda returns, while
  // the exporter still exists.
  const auto run = [&](std::set<std::string> refresh) {
    SideExporters side;
    side.attachments = std::make_unique<RecordingSideExporter>("att", journal);
    side.markdown = std::make_unique<PlanningSideExporter>("md", journal, std::move(refresh));
    NoteExporterOptions options;
    options.only_modified = true;
    auto exporter = make_exporter(options, std::move(side));
    exporter->export_notebooks();
    return exporter->skipped_unchanged_files_count();
  };
  // The first run writes the file, and its entries are of no interest here.
  run({});
  journal->clear();
  // The file counts as skipped although one of its notes is handed on. "Three" goes to the
  // Markdown exporter that asked for it, while the attachment exporter gets no note.
  EXPECT_EQ(run({"n3"}), 1);
  EXPECT_THAT(*journal, ElementsAre("md plans n1:One:Projects:-", "md plans n3:Three:Projects:-",
                                    "md:Three:Projects:-", "att:finish", "md:finish"));
}

// The line is compared as a whole. Flags are spelled "True" and "False", filters appear as counts,
// and the totals are those before filtering: neither note has one of the two tags, yet both totals
// are 1.
TEST_F(NoteExporterTest, LogsTheConfigLine) {
  add_notebook("nb1", "Home");
  add_note("n1", "One", "nb1");
  add_note("n2", "Two", "nb1", false);
  NoteExporterOptions options;
  options.export_trash = true;
  options.filter_tags = {"a", "b"};
  run(options);
  EXPECT_TRUE(_log->contains(
      "Export config: target_dir=" + _out.string() +
      ", single_notes=False, include_trash=True, no_export_date=False, add_guid=False, add_metadata=False, "
      "overwrite=False, only_modified=False, separate_attachments=False, export_md=False, export_html=False, "
      "notebook_filters=0, tag_filters=2, total_active_notes=1, total_trash_notes=1"));
}

// The attachment, Markdown and HTML exporters of an export into `out`, as the command makes them.
SideExporters real_side_exporters(const fs::path& out, const NoteExporterOptions& options) {
  // Attachments go into the output directory itself, Markdown and HTML into siblings such as
  // out_md. The overwrite and only-modified flags must be those given to the NoteExporter, so that
  // all four treat existing files alike.
  SideExporters side;
  side.attachments = std::make_unique<AttachmentExporter>(out, options.overwrite, options.only_modified);
  side.markdown = std::make_unique<NoteContentExporter>(derive_format_dir(out, "md"), ContentFormat::markdown,
                                                        options.overwrite, options.only_modified);
  side.html = std::make_unique<NoteContentExporter>(derive_format_dir(out, "html"), ContentFormat::html,
                                                    options.overwrite, options.only_modified);
  return side;
}

// Every file under `root` with its bytes, the root's own path in them made `placeholder`.
std::map<std::string, std::string> tree_with_root_as(const fs::path& root, const std::string& placeholder) {
  std::map<std::string, std::string> tree = testing::read_tree(root);
  for (auto& [file, content] : tree) {
    // The search goes on at the place of the replacement, so the placeholder must not contain the
    // root's path, or the loop would not end. The replacement is needed because state files hold
    // full paths, which differ between two temporary directories.
    for (auto pos = content.find(root.string()); pos != std::string::npos; pos = content.find(root.string(), pos)) {
      content.replace(pos, root.string().size(), placeholder);
    }
  }
  return tree;
}

// Exports the same notes with one and with four threads and demands equal trees, bytes included,
// so nothing in the output may depend on which worker finishes first.
TEST_F(NoteExporterTest, ParallelAndOneThreadExportsWriteTheSameFiles) {
  using testing::make_resource;
  add_notebook("nb1", "Projects", "Work");
  add_notebook("nb2", "Home");
  add_notebook("nb3", "Trash");
  // The remainders mix the cases. Notes 0, 5, 10, 15 and 20 share a title, and 0 and 15 also share
  // the notebook "Projects", so they clash. Notes 6, 13 and 20 are trashed, beside a notebook that
  // is itself called "Trash".
  for (int i = 0; i < 24; ++i) {
    const std::string guid = "note-" + std::to_string(i);
    edam::Note note = add_note(guid, i % 5 == 0 ? "Same title" : "Note " + std::to_string(i),
                               i % 3 == 0 ? "nb1" : (i % 3 == 1 ? "nb2" : "nb3"), i % 7 != 6,
                               {"tag" + std::to_string(i % 4)});
    // Sizes grow from 4000 to 26931 bytes, so notes take unequal time and workers tend to finish
    // out of order. Adding i to the pattern gives each note different data.
    std::string body(4000 + 997 * i, '\0');
    for (std::size_t b = 0; b < body.size(); ++b) body[b] = static_cast<char>((b * 31 + i) % 251);
    // Three kinds of attachment: a complete one, one without data and one without a file name.
    note.__set_resources({make_resource(body, "image/png", "shot.png", std::string(16, static_cast<char>('a' + i))),
                          make_resource(std::nullopt, "application/pdf", "gone.pdf"),
                          make_resource(body.substr(0, 300), "application/pdf", std::nullopt)});
    // The hash is one letter from a to f repeated 32 times, so it reads as hexadecimal digits.
    note.__set_content("<en-note><div>Body " + std::to_string(i) + "</div><en-media type=\"image/png\" hash=\"" +
                       std::string(32, 'a' + i % 6) + "\"/></en-note>");
    _storage->notes().add_note(note);
    if (i % 4 == 0) {
      Task task;
      task.taskId = "task-" + guid;
      task.parentId = guid;
      task.label = "Follow up " + guid;
      _storage->tasks().add_task(task);
    }
  }

  struct Mode {
    const char* name;
    bool single_notes, only_modified, overwrite;
  };
  for (const Mode& mode : {Mode{"plain", false, false, false}, Mode{"single", true, false, false},
                           Mode{"only-modified", false, true, false}, Mode{"single only-modified", true, true, false},
                           Mode{"single overwrite", true, false, true}}) {
    NoteExporterOptions options;
    options.export_trash = true;
    // The time of the run would make any two trees differ.
    options.no_export_date = true;
    options.single_notes = mode.single_notes;
    options.only_modified = mode.only_modified;
    options.overwrite = mode.overwrite;
    options.add_guid = true;
    std::map<std::string, std::string> trees[2];
    for (const unsigned threads : {1u, 4u}) {
      // A new directory for each thread count, deleted at the end of the round. The trees are
      // therefore kept in memory for the comparison.
      const testing::TempDir root;
      const fs::path out = root / "out";
      options.threads = threads;
      // Twice: the second run meets the files of the first.
      std::map<std::string, std::string> first_run;
      // The second run tests the choice of names: the plain modes have to find free ones,
      // overwrite reuses the old ones, and only-modified keeps the files.
      for (int run = 0; run < 2; ++run) {
        NoteExporter exporter(*_storage, out, options, real_side_exporters(out, options));
        exporter.export_notebooks();
        // The conditional applies to the whole "run == 1 && only_modified" test, so 0 is expected
        // just for the second run in an only-modified mode, and 24 otherwise.
        EXPECT_EQ(exporter.exported_notes_count(), run == 1 && mode.only_modified ? 0 : 24) << mode.name;
        if (run == 0) first_run = tree_with_root_as(root.path(), "<root>");
      }
      trees[threads == 1 ? 0 : 1] = tree_with_root_as(root.path(), "<root>");
      // Over unchanged notes, only-modified mode changes nothing, its state files included.
      if (mode.only_modified) {
        // Comparing inside EXPECT_TRUE keeps a failure from printing two whole trees of binary
        // data.
        EXPECT_TRUE(trees[threads == 1 ? 0 : 1] == first_run) << mode.name;
      }
    }
    // Two empty trees would be equal as well, so the number of files is checked first.
    EXPECT_GT(trees[0].size(), 40u) << mode.name;
    EXPECT_TRUE(trees[0] == trees[1]) << mode.name;
  }
}

// Counts the prepared parts alive at once: each stands for a note in flight.
class InFlightCounter : public SideExporter {
 public:
  struct Part : PreparedSideNote {
    // Raises the recorded maximum without a lock. If the exchange fails, "most" is reloaded and
    // tested again: with now at 3 and a stored 2 it writes 3, but if another thread has meanwhile
    // stored 4, then 3 > 4 is false and the loop ends.
    explicit Part(InFlightCounter& counter) : _counter(counter) {
      const int now = ++_counter._alive;
      for (int most = _counter._most.load(); now > most && !_counter._most.compare_exchange_weak(most, now);) {
      }
    }
    // A note counts as in flight until its part is destroyed, so the time it waits for its turn to
    // be written is included.
    ~Part() override { --_counter._alive; }
    InFlightCounter& _counter;
  };

  // Preparing is const, yet the counters have to change. Casting the const away is well defined
  // because the test creates the object as non-const, and the counters are atomic because workers
  // prepare notes at the same time.
  std::unique_ptr<PreparedSideNote> prepare(const edam::Note&, const std::string&, const std::optional<std::string>&,
                                            const std::vector<Task>&) const override {
    return std::make_unique<Part>(const_cast<InFlightCounter&>(*this));
  }
  // Takes ownership of the part, which ends with this call. The titles are collected without a
  // lock, so this relies on notes being handed on one at a time.
  void export_prepared(const edam::Note& note, const std::string&, const std::optional<std::string>&,
                       const std::vector<Task>&, std::unique_ptr<PreparedSideNote> prepared) override {
    EXPECT_NE(dynamic_cast<Part*>(prepared.get()), nullptr);
    titles.push_back(note.title);
  }
  // Reaching this means that the prepared part was lost on the way.
  void export_note(const edam::Note&, const std::string&, const std::optional<std::string>&) override {
    ADD_FAILURE() << "the prepared part was not handed on";
  }
  std::string summary() const override { return "counter"; }

  int most() const { return _most.load(); }
  std::vector<std::string> titles;

 private:
  std::atomic<int> _alive{0};
  std::atomic<int> _most{0};
};

TEST_F(NoteExporterTest, NotesInFlightStayBoundedWhateverTheNotebookSize) {
  add_notebook("nb1", "Big");
  std::vector<std::string> titles;
  for (int i = 0; i < 80; ++i) {
    // Padding to three digits makes the order by title equal the order of creation. Without it
    // "Note 10" would sort before "Note 2" and the comparison of titles would fail.
    titles.push_back(fmt::format("Note {:03}", i));
    add_note(fmt::format("n{}", i), titles.back(), "nb1");
  }
  SideExporters side;
  side.html = std::make_unique<InFlightCounter>();
  // Taken before the side exporters are moved away; it stays valid for as long as the exporter
  // lives.
  const auto* counter = static_cast<const InFlightCounter*>(side.html.get());
  NoteExporterOptions options;
  options.threads = 2;
  auto exporter = make_exporter(options, std::move(side));
  exporter->export_notebooks();
  EXPECT_EQ(counter->titles, titles);
  // Two per worker under way, plus the one being written.
  EXPECT_LE(counter->most(), 5);
  // Without any prepared part the maximum would be 0 and the upper bound would hold for no reason.
  EXPECT_GE(counter->most(), 1);
}

TEST_F(NoteExporterTest, UndecodableNotesAreReportedOnceAndLeftOutInEveryMode) {
  add_notebook("nb1", "Book");
  const char* titles[] = {"One", "Two", "Three", "Four", "Five", "Six"};
  for (int i = 0; i < 6; ++i) {
    edam::Note note = add_note("n" + std::to_string(i + 1), titles[i], "nb1");
    // Bytes xz cannot shrink, so that the record is long enough to be cut.
    std::string body(200000, '\0');
    // Starts from i + 1 because this generator turns a zero state into nothing but zeros. The
    // different starts also give each note its own bytes.
    std::uint64_t state = 0x9E3779B97F4A7C15ULL * (i + 1);
    for (char& byte : body) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      byte = static_cast<char>(state);
    }
    note.__set_resources({testing::make_resource(body, "image/png")});
    _storage->notes().add_note(note);
  }
  // "Two" is no record at all; "Four" is cut short behind its first fields.
  testing::corrupt_note(_root / "test.db", "n2");
  // SQL counts from 1, so this keeps the first 2000 bytes of the record.
  testing::run_sql(_root / "test.db", "UPDATE notes SET raw_note = substr(raw_note, 1, 2000) WHERE guid = 'n4'");

  // The same damaged database goes through all four combinations, each with an empty output
  // directory and a new journal.
  for (const bool single_notes : {false, true}) {
    for (const bool only_modified : {false, true}) {
      fs::remove_all(_out);
      auto journal = std::make_shared<std::vector<std::string>>();
      SideExporters side;
      side.markdown = std::make_unique<RecordingSideExporter>("md", journal);
      NoteExporterOptions options;
      options.single_notes = single_notes;
      options.only_modified = only_modified;
      options.threads = 3;
      // The handler collects for the whole test, so without this the reports of earlier rounds
      // would be counted again.
      _log->messages.clear();
      auto exporter = make_exporter(options, std::move(side));
      exporter->export_notebooks();
      const std::string mode = std::string(single_notes ? "single" : "notebook") + (only_modified ? " only-modified" : "");

      // Once each, in debug mode as an error and a warning (the order depends on when
      // the record is found to be broken: at planning or at decoding).
      std::vector<std::string> reports;
      for (const auto& message : _log->messages) {
        if (message.ends_with("is corrupt")) reports.push_back(message);
      }
      std::sort(reports.begin(), reports.end());
      EXPECT_THAT(reports, ElementsAre("Note 'Four' [n4] is corrupt", "Note 'Four' [n4] is corrupt",
                                       "Note 'Two' [n2] is corrupt", "Note 'Two' [n2] is corrupt"))
          << mode;
      EXPECT_EQ(exporter->exported_notes_count(), 4) << mode;
      // The four readable notes arrive in title order, which is alphabetical and not the order of
      // storage.
      EXPECT_THAT(*journal,
                  ElementsAre("md:Five:Book:-", "md:One:Book:-", "md:Six:Book:-", "md:Three:Book:-", "md:finish"))
          << mode;
      if (single_notes) {
        std::set<std::string> files = list_files(_out);
        // Does nothing in the rounds without a state file.
        files.erase(ENEX_STATE_FILE);
        EXPECT_EQ(files, (std::set<std::string>{"Book/Five.enex", "Book/One.enex", "Book/Six.enex", "Book/Three.enex"}))
            << mode;
      } else {
        const std::string text = read_text(_out / "Book.enex");
        for (const std::string title : {"One", "Three", "Five", "Six"}) {
          EXPECT_THAT(text, HasSubstr("<title>" + title + "</title>")) << mode;
        }
        for (const std::string title : {"Two", "Four"}) {
          EXPECT_THAT(text, Not(HasSubstr("<title>" + title + "</title>"))) << mode;
        }
      }
    }
  }
}

TEST_F(NoteExporterTest, AStopRequestEndsTheRunWithWhatWasCompleteInPlace) {
  add_notebook("nb1", "First");
  add_notebook("nb2", "Second");
  for (int i = 0; i < 3; ++i) {
    add_note("a" + std::to_string(i), "A" + std::to_string(i), "nb1");
    add_note("b" + std::to_string(i), "B" + std::to_string(i), "nb2");
  }
  // Declared before the exporter and so destroyed after it, as the stopper inside holds a
  // reference to it.
  std::stop_source stop;
  // Stops the run while the second notebook's second note is handed on.
  class Stopper : public SideExporter {
   public:
    explicit Stopper(std::stop_source& source) : _source(source) {}
    void export_note(const edam::Note& note, const std::string&, const std::optional<std::string>&) override {
      titles.push_back(note.title);
      // The request is made while "Second" is still being written, so its file is incomplete when
      // the run ends.
      if (note.title == "B1") _source.request_stop();
    }
    std::string summary() const override { return "stopper"; }
    std::vector<std::string> titles;

   private:
    std::stop_source& _source;
  };
  SideExporters side;
  side.attachments = std::make_unique<Stopper>(stop);
  const auto* stopper = static_cast<const Stopper*>(side.attachments.get());
  NoteExporterOptions options;
  options.only_modified = true;
  options.threads = 2;
  auto exporter = make_exporter(options, std::move(side));
  {
    // The exporter gets the stop token through the command scope, not as an argument. The block
    // ends the scope before the second export, which must not see the request again.
    CommandContext context;
    context.stop = stop.get_token();
    const CommandScope scope(std::move(context));
    EXPECT_THROW(exporter->export_notebooks(), StopRequestedError);
  }
  // "B1" is the note that asked for the stop and still counts as handed on. "B2" is not reached,
  // so the request takes effect between two notes.
  EXPECT_THAT(stopper->titles, ElementsAre("A0", "A1", "A2", "B0", "B1"));
  // The first notebook is in place and recorded; the second left neither a file nor a
  // temporary, and its entry claims the path without a signature.
  EXPECT_EQ(list_files(_out), (std::set<std::string>{"First.enex", ".export-state-enex.json"}));
  EXPECT_TRUE(is_well_formed_xml(_out / "First.enex"));
  const auto state = nlohmann::json::parse(read_text(_out / ".export-state-enex.json"));
  EXPECT_EQ(state["notebooks"]["First"]["signature"].get<std::string>().size(), 64u);
  // An empty signature cannot equal one of 64 characters, so the next run is bound to write this
  // notebook again.
  EXPECT_EQ(state["notebooks"]["Second"]["signature"], "");

  // The next run writes the rest and keeps the first file.
  auto rerun = make_exporter(options);
  rerun->export_notebooks();
  EXPECT_EQ(rerun->skipped_unchanged_files_count(), 1);
  EXPECT_EQ(rerun->exported_files_count(), 1);
  EXPECT_EQ(list_files(_out), (std::set<std::string>{"First.enex", "Second.enex", ".export-state-enex.json"}));
}

// An error thrown on a worker must reach the caller of export_notebooks with its message intact,
// and the notebook finished before it must stay in place.
TEST_F(NoteExporterTest, AFailureWhileFormattingEndsTheRunWithWhatWasCompleteInPlace) {
  add_notebook("nb1", "First");
  add_notebook("nb2", "Second");
  for (int i = 0; i < 2; ++i) {
    add_note("a" + std::to_string(i), "A" + std::to_string(i), "nb1");
    add_note("b" + std::to_string(i), "B" + std::to_string(i), "nb2");
  }
  // Fails on a worker thread while preparing one note of the second notebook.
  class FailingPreparer : public SideExporter {
   public:
    std::unique_ptr<PreparedSideNote> prepare(const edam::Note& note, const std::string&,
                                              const std::optional<std::string>&,
                                              const std::vector<Task>&) const override {
      // Other notes get a null part, which is allowed: the titles collected below show that they
      // still arrive at export_note.
      if (note.title == "B1") throw std::runtime_error("rendering B1 failed");
      return nullptr;
    }
    void export_note(const edam::Note& note, const std::string&, const std::optional<std::string>&) override {
      titles.push_back(note.title);
    }
    std::string summary() const override { return "failing"; }
    std::vector<std::string> titles;
  };
  SideExporters side;
  side.markdown = std::make_unique<FailingPreparer>();
  const auto* preparer = static_cast<const FailingPreparer*>(side.markdown.get());
  NoteExporterOptions options;
  options.threads = 2;
  auto exporter = make_exporter(options, std::move(side));
  // Catches the error by hand to compare its message; the line after the export reports the case
  // where nothing was thrown.
  try {
    exporter->export_notebooks();
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "rendering B1 failed");
  }
  // "B0" comes before the failing note and is still handed on, so the error takes effect when the
  // turn of "B1" comes.
  EXPECT_THAT(preparer->titles, ElementsAre("A0", "A1", "B0"));
  // "Second.enex" must be missing even though one of its notes was already handed on. No state
  // file is expected, as this run is not in only-modified mode.
  EXPECT_EQ(list_files(_out), std::set<std::string>{"First.enex"});
  EXPECT_TRUE(is_well_formed_xml(_out / "First.enex"));
}

// A trailing slash makes no difference to the name. The root directory has no name of its own, so
// "output" stands in for it.
TEST(DeriveFormatDirTest, SiblingNamedAfterTheOutput) {
  EXPECT_EQ(derive_format_dir("/x/out", "md"), fs::path("/x/out_md"));
  EXPECT_EQ(derive_format_dir("/x/out/", "html"), fs::path("/x/out_html"));
  EXPECT_EQ(derive_format_dir("/", "md"), fs::path("/output_md"));
}

}  // namespace
}  // namespace varnholt
