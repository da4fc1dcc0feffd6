// `varnholt export --as-of` and `--include-deleted` end to end: the fake service changes
// and deletes notes between syncs, the history keeps what left, and the exports are read
// back (ENEX through an XML reader, the pages and the index as files).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "../support/file_fixtures.h"
#include "../support/line_search.h"
#include "../support/storage_fixtures.h"
#include "fake_service_process.h"
#include "run_command.h"
#include "varnholt/common/base64.h"
#include "varnholt/storage/note_storage.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;
using fake::FakeServiceConfig;
using fake::FakeServiceProcess;
using nlohmann::json;
using testing::CommandOptions;
using testing::CommandResult;
using testing::contains;
using testing::is_well_formed_xml;
using testing::list_files;
using testing::log_lines;
using testing::read_text;
using testing::TempDir;
using Lines = std::vector<std::string>;

// Noon in Berlin on 1, 2 and 3 March 2024, and the days as the command line takes them.
constexpr std::int64_t MARCH_1 = 1709290800000;
// The product fits an int (86,400,000), and adding it to the 64-bit MARCH_1 keeps the sums 64-bit.
// No clock change falls between these dates, so each step lands on noon in Berlin again.
constexpr std::int64_t DAY_MS = 24 * 3600 * 1000;
// The index is shared with `expected` in the first test: entry 0 is the day of the first text,
// entry 2 the day of the third.
const std::vector<std::string> MARCH_DAYS = {"2024-03-01", "2024-03-02", "2024-03-03"};

// The deletion tests rest on these numbers: one linked notebook with two notes gives exactly the
// two "Shared" titles, and an empty trash adds no notes beyond those the tests reckon with.
FakeServiceConfig small_account() {
  FakeServiceConfig config;
  config.size.notes = 2;
  config.size.trash = 0;
  config.size.linked_notebooks = 1;
  config.size.linked_notes = 2;
  return config;
}

// What xmllint's XPath gives for `expression` over `file`.
std::string xpath(const fs::path& file, const std::string& expression) {
  const CommandResult result =
      testing::run_command({"/usr/bin/xmllint", "--nonet", "--xpath", expression, file.string()});
  // A failed query is recorded but the function goes on, so callers get whatever was printed,
  // possibly nothing.
  EXPECT_EQ(result.exit_status, 0) << expression << ": " << result.stderr_text;
  std::string value = result.stdout_text;
  // xmllint ends its answer with a newline. One is taken off so that results compare equal to
  // plain text such as "1".
  if (value.ends_with('\n')) value.pop_back();
  return value;
}

// The titles of the notes of an ENEX file.
std::set<std::string> enex_titles(const fs::path& file) {
  std::set<std::string> titles;
  // When the query failed and printed nothing, std::stoi throws and the test ends here rather than
  // passing with an empty set.
  const int count = std::stoi(xpath(file, "count(//note)"));
  // XPath counts from 1, and //note[i] means the i-th among its siblings, so this reaches every
  // note as long as they share one parent. Two notes cost three xmllint runs: one for the count,
  // one for each title. Equal titles fall together in the set, so tests that compare sets need
  // distinct titles.
  for (int i = 1; i <= count; ++i) titles.insert(xpath(file, "string(//note[" + std::to_string(i) + "]/title)"));
  return titles;
}

// Each test gets a fresh folder, its own service process and an initialized but still empty
// database. Nothing reaches the database before a test calls sync().
class HistoryExportTest : public ::testing::Test {
 protected:
  HistoryExportTest() : service(small_account()) {
    database = dir / "history.db";
    // The service has to be running by now, since its token and URL go into the command; the
    // initializer list has started it before this body.
    const CommandResult init = varnholt({"init-db", "--database", database.string(), "--token", service.token()});
    // Only the EXPECT form works in a constructor, because the ASSERT macros return from the
    // function.
    EXPECT_EQ(init.exit_status, 0) << init.stderr_text;
  }

  // Local time is Berlin's, so that the days end where the constants say.
  CommandResult varnholt(const std::vector<std::string>& args) {
    CommandOptions options;
    // The zone decides which day an instant belongs to. Under another TZ the end of a day given to
    // --as-of would move by hours against the notes' timestamps.
    options.set_env = {{"VARNHOLT_SERVICE_URL", service.url()}, {"TZ", "Europe/Berlin"}};
    return testing::run_varnholt(args, options);
  }

  void sync() {
    const CommandResult result = varnholt({"sync", "--database", database.string()});
    // A failed assertion leaves sync() alone, not the test that called it, so the test goes on
    // with the database as it is.
    ASSERT_EQ(result.exit_status, 0) << result.stderr_text;
  }

  // Runs an export into `out` without export dates; `flags` before the folder.
  CommandResult export_to(const fs::path& out, std::vector<std::string> flags) {
    // Leaving out the export date keeps the time of the run from the files, so two exports of the
    // same state can be compared byte for byte. The status is not checked here, which lets the
    // refusal test use this function for runs that must fail.
    std::vector<std::string> args = {"export", "-d", database.string(), "--no-export-date"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back(out.string());
    return varnholt(args);
  }

  // The variant for runs that must succeed: it adds the check of the status and hands the result
  // on for a look at its log.
  CommandResult exported(const fs::path& out, std::vector<std::string> flags) {
    const CommandResult result = export_to(out, std::move(flags));
    EXPECT_EQ(result.exit_status, 0) << result.stderr_text;
    return result;
  }

  // Taken from the account as the service reports it at the time of the call. at(0) throws if the
  // account had no notebook.
  std::string first_notebook_guid() { return service.account()["notebooks"].at(0)["guid"]; }

  TempDir dir;
  // Declared after `dir`, so it is destroyed first: the service is gone before the folder is
  // removed.
  FakeServiceProcess service;
  fs::path database;
};

TEST_F(HistoryExportTest, AsOfEachDayExportsTheTextOfThatDay) {
  // A notebook of its own makes the counts below exact: "Diary book.enex" can hold this one note
  // and nothing else.
  const std::string notebook = service.add_notebook("Diary book")["guid"];
  const std::string guid = service.add_note({{"notebook_guid", notebook},
                                             {"title", "Diary"},
                                             {"content", "<en-note><div>Day one</div></en-note>"},
                                             {"created", MARCH_1},
                                             {"updated", MARCH_1}})["guid"];
  // A sync after each edit is needed, since the history gets the text a sync replaces. Two edits
  // before one sync would leave a single step, and "Day two" would be lost.
  sync();
  service.update_note(guid, {{"content", "<en-note><div>Day two</div></en-note>"}, {"updated", MARCH_1 + DAY_MS}});
  sync();
  service.update_note(guid, {{"title", "Diary, day three"},
                             {"content", "<en-note><div>Day three</div></en-note>"},
                             {"updated", MARCH_1 + 2 * DAY_MS}});
  sync();
  // Three texts make two kept versions: day one and day two went into the history when they were
  // replaced, while day three is still the current note.
  EXPECT_EQ(SqliteStorage(database).history().note_versions(guid).size(), 2u);

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Diary", "Day one"}, {"Diary", "Day two"}, {"Diary, day three", "Day three"}};
  // The three syncs ran moments apart, so the days can be told apart by the notes' `updated` times
  // alone. For 2024-03-02 the end of the day lies after noon on the 2nd and before noon on the
  // 3rd, which picks "Day two".
  for (std::size_t day = 0; day < MARCH_DAYS.size(); ++day) {
    const fs::path out = dir / ("as-of-" + MARCH_DAYS[day]);
    const CommandResult result = exported(out, {"--as-of", MARCH_DAYS[day], "--export-md"});
    // The request is spelled out up to as_of at its end, so a new option in that log line, or
    // another order of them, has to be followed here.
    EXPECT_TRUE(contains(log_lines(result.stderr_text), "INFO: Export request: database=" + database.string() +
                                                            ", output_path=" + out.string() +
                                                            ", single_notes=False, include_trash=False, "
                                                            "no_export_date=True, add_guid=False, add_metadata=False, "
                                                            "overwrite=False, only_modified=False, "
                                                            "separate_attachments=False, export_md=True, "
                                                            "export_html=False, notebook_filters=0, tag_filters=0, "
                                                            "as_of=" + MARCH_DAYS[day]))
        << result.stderr_text;
    const fs::path enex = out / "Diary book.enex";
    // Stops here on a missing or broken file, as the queries below would add nothing but follow-up
    // failures.
    ASSERT_TRUE(is_well_formed_xml(enex)) << MARCH_DAYS[day];
    EXPECT_EQ(xpath(enex, "count(//note)"), "1");
    EXPECT_EQ(xpath(enex, "string(//note/title)"), expected[day].first);
    const std::string content = xpath(enex, "string(//note/content)");
    // A search rather than a comparison, because the content element holds the note's whole markup
    // around the text.
    EXPECT_NE(content.find(expected[day].second), std::string::npos) << content;
    // The pages go to a folder beside the export, named after it with "_md", and take the title as
    // file name: for the third day as-of-2024-03-03_md/Notebooks/Diary book/Diary, day three.md.
    const std::string page = read_text(dir / (out.filename().string() + "_md") / "Notebooks" / "Diary book" /
                                       (expected[day].first + ".md"));
    EXPECT_NE(page.find(expected[day].second), std::string::npos) << page;
  }

  // The day before it was written the note is not there; its notebook gets no file.
  const fs::path before = dir / "before";
  exported(before, {"--as-of", "2024-02-29"});
  EXPECT_FALSE(fs::exists(before / "Diary book.enex"));
  // The generated notes of the account are still exported for that day. This shows the missing
  // file is due to the note's date and not to a run that wrote nothing.
  EXPECT_FALSE(list_files(before).empty());

  // The last day's state is the current one: the same file as the export of today.
  exported(dir / "today", {});
  // This compares raw text, so it holds while both runs go without export dates.
  EXPECT_EQ(read_text(dir / "as-of-2024-03-03" / "Diary book.enex"), read_text(dir / "today" / "Diary book.enex"));
}

TEST_F(HistoryExportTest, AsOfRefusesWhatIsNoDayAndTheDeletedNotesBeside) {
  sync();
  // The first date has the right shape but names no day, the second has the wrong shape, and in
  // the third each option is valid by itself and just the pair is refused.
  const struct {
    std::vector<std::string> flags;
    std::string error;
  } cases[] = {
      {{"--as-of", "2024-02-30"}, "Error: --as-of: '2024-02-30' is not a date as YYYY-MM-DD"},
      {{"--as-of", "1.3.2024"}, "Error: --as-of: '1.3.2024' is not a date as YYYY-MM-DD"},
      {{"--as-of", "2024-03-01", "--include-deleted"}, "Error: --as-of and --include-deleted cannot be combined"},
  };
  for (const auto& c : cases) {
    const CommandResult result = export_to(dir / "refused", c.flags);
    // Status 2 stands for wrong usage, apart from the 1 of a command that ran and failed.
    EXPECT_EQ(result.exit_status, 2) << c.error;
    EXPECT_NE(result.stderr_text.find(c.error), std::string::npos) << result.stderr_text;
  }
  // One look after the loop covers the three cases, since they share the folder: a run that
  // created it before checking its options would be caught.
  EXPECT_FALSE(fs::exists(dir / "refused"));
}

// A note expunged, a notebook expunged with its note and a linked notebook withdrawn with
// its two notes: the history keeps the five, and an export with --include-deleted writes
// them apart from the live notebooks, in every format.
class DeletedNotesExportTest : public HistoryExportTest {
 protected:
  // Runs after the base constructor, so the database exists. The first sync has to come before the
  // deletions: a note expunged earlier would never reach the database, and the history could not
  // keep it.
  void SetUp() override {
    const std::string doomed_notebook = service.add_notebook("Doomed")["guid"];
    doomed = service.add_note({{"notebook_guid", doomed_notebook},
                               {"title", "Doomed note"},
                               {"attachments", json::array({{{"mime", "image/png"},
                                                             {"file_name", "sketch.png"},
                                                             {"body", SKETCH}}})}})["guid"];
    // This note lies in a notebook that stays, so it leaves by itself, while "Doomed note" leaves
    // with its notebook.
    expunged = service.add_note({{"notebook_guid", first_notebook_guid()},
                                 {"title", "Expunged note"},
                                 {"content", "<en-note>Gone for good</en-note>"}})["guid"];
    // The shared notes get titles of their own, so that every title names one note.
    const json link = service.account()["linked_notebooks"].at(0);
    // The notes of a linked notebook live in the account of the one who shares it, which is looked
    // up by the link's username.
    const json sharer = service.account(link["username"].get<std::string>());
    for (const json& note : sharer["notes"]) {
      // The sharer may hold other notebooks too. The notes are matched by the link's
      // notebook_guid, which is not the link's own guid used for the withdrawal below.
      if (note["notebook_guid"] != link["notebook_guid"]) continue;
      // The size of the set before the insert gives the number: "Shared 1" while it is empty, then
      // "Shared 2".
      const std::string title = "Shared " + std::to_string(linked_titles.size() + 1);
      service.update_note(note["guid"], {{"title", title}});
      linked_titles.insert(title);
    }
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on two
    // shared titles.
    ASSERT_EQ(linked_titles.size(), 2u);
    sync();
    service.expunge_note(expunged);
    service.expunge_notebook(doomed_notebook, "expunge");
    service.expunge_linked_notebook(link["guid"]);
    // This sync sees the three removals and moves the notes into the history, so each test starts
    // with them gone from the live notes.
    sync();
  }

  // The two shared titles and the two own ones, four in all. The set is built anew on each call,
  // so a test may change its copy.
  std::set<std::string> deleted_titles() const {
    std::set<std::string> titles = linked_titles;
    titles.insert({"Doomed note", "Expunged note"});
    return titles;
  }

  // Ordinary text under an image type, so that the body can be compared as a string after each way
  // out of the database.
  static constexpr const char* SKETCH = "a sketch that is no real PNG";
  std::string doomed;
  std::string expunged;
  std::set<std::string> linked_titles;
};

TEST_F(DeletedNotesExportTest, AllFormatsHoldThemInTheirOwnSection) {
  const fs::path out = dir / "out";
  const CommandResult result =
      exported(out, {"--include-deleted", "--separate-attachments", "--export-md", "--export-html"});
  const Lines lines = log_lines(result.stderr_text);
  EXPECT_TRUE(contains(lines, "INFO: Exporting notes deleted in the service...")) << result.stderr_text;

  const fs::path deleted = out / "Deleted in the service.enex";
  ASSERT_TRUE(is_well_formed_xml(deleted));
  // Equality of the sets checks both directions: no deleted note is missing and no live one has
  // slipped in.
  EXPECT_EQ(enex_titles(deleted), deleted_titles());
  // The attachment body comes back from the history whole.
  std::string encoded = xpath(deleted, "string(//note[title='Doomed note']/resource/data)");
  std::erase_if(encoded, [](char c) { return c == '\n' || c == '\r' || c == ' '; });  // the block's lines
  const auto sketch = base64_decode(encoded);
  // Must hold before the value is read below, as reading an empty optional is undefined.
  ASSERT_TRUE(sketch.has_value()) << encoded;
  // The ENEX carries the body even though the same run also writes attachments as separate files.
  EXPECT_EQ(*sketch, SKETCH);
  EXPECT_NE(xpath(deleted, "string(//note[title='Expunged note']/content)").find("Gone for good"), std::string::npos);
  // Never among the live notebooks.
  for (const std::string& file : list_files(out)) {
    // The listed names are relative to `out`. Other file kinds are passed over because enex_titles
    // can read XML alone, and the section's own file because it is meant to hold these titles.
    if (!file.ends_with(".enex") || file == deleted.filename().string()) continue;
    for (const std::string& title : enex_titles(out / file)) EXPECT_FALSE(deleted_titles().contains(title)) << file;
  }

  // The same relative path serves for the pages on disk and for the links in the index, so a
  // mismatch between the two shows up here.
  const std::string folder = "Notebooks/Deleted in the service/";
  const std::string index = read_text(dir / "out_html" / "index.html");
  EXPECT_NE(index.find("\"notebook\": \"Deleted in the service\""), std::string::npos);
  for (const std::string& title : deleted_titles()) {
    EXPECT_TRUE(fs::exists(dir / "out_md" / (folder + title + ".md"))) << title;
    EXPECT_TRUE(fs::exists(dir / "out_html" / (folder + title + ".html"))) << title;
    EXPECT_NE(index.find("\"href\": \"" + folder + title + ".html\""), std::string::npos) << title;
  }
  // Attachments lie inside the export folder, unlike the pages, which go to out_md and out_html
  // beside it.
  const fs::path attachments = out / "NotebooksAttachments" / "Deleted in the service";
  const std::set<std::string> files = list_files(attachments);
  // What precedes the title in the folder name is left open. The rest is fixed: the title, the
  // first eight characters of the GUID, then the file name with its number, "01_sketch.png".
  const auto sketch_file = std::find_if(files.begin(), files.end(), [&](const std::string& file) {
    return file.ends_with("_Doomed note_" + doomed.substr(0, 8) + "/01_sketch.png");
  });
  // Guards the dereference below: end() of a set must not be read.
  ASSERT_NE(sketch_file, files.end()) << files.size();
  EXPECT_EQ(read_text(attachments / *sketch_file), SKETCH);

  // Without the option nothing of them is written.
  exported(dir / "plain", {});
  EXPECT_FALSE(fs::exists(dir / "plain" / "Deleted in the service.enex"));
}

TEST_F(DeletedNotesExportTest, OnlyModifiedRunsConvergeAndSingleNotesGetAFolder) {
  // A live notebook of the section's name keeps a file of its own.
  const std::string namesake = service.add_notebook("Deleted in the service")["guid"];
  service.add_note({{"notebook_guid", namesake}, {"title", "Still here"}});
  sync();
  const fs::path out = dir / "out";
  const std::vector<std::string> flags = {"--include-deleted", "--only-modified", "--export-md"};
  exported(out, flags);
  std::vector<std::set<std::string>> files;
  for (const std::string& file : list_files(out)) {
    // Files are gathered by the start of their name and compared by content, because which of the
    // two gets the plain name is left open.
    if (file.starts_with("Deleted in the service")) files.push_back(enex_titles(out / file));
  }
  EXPECT_EQ(files.size(), 2u);
  EXPECT_TRUE(std::find(files.begin(), files.end(), deleted_titles()) != files.end());
  EXPECT_TRUE(std::find(files.begin(), files.end(), std::set<std::string>{"Still here"}) != files.end());

  // Nothing changed since the first run, so the second must find every file up to date. A name
  // that differed from run to run, or a section rewritten each time, would show as files written.
  const CommandResult second = exported(out, flags);
  const Lines again = log_lines(second.stderr_text);
  EXPECT_TRUE(std::any_of(again.begin(), again.end(), [](const std::string& line) {
    return line.starts_with("INFO: ENEX export summary: files_written=0,");
  })) << second.stderr_text;
  EXPECT_TRUE(contains(again, "INFO: Markdown export completed: notes_written=0, notes_skipped_existing=0, "
                              "attachments_written=0, attachments_missing_body=0"));

  const fs::path single = dir / "single";
  exported(single, {"--include-deleted", "--single-notes"});
  std::set<std::string> single_files;
  for (const std::string& title : deleted_titles()) single_files.insert("Deleted in the service/" + title + ".enex");
  // With single notes the section and its namesake share one folder. Their titles differ, so the
  // four deleted notes and the live one make five files side by side.
  single_files.insert("Deleted in the service/Still here.enex");
  std::set<std::string> written;
  for (const std::string& file : list_files(single)) {
    if (file.starts_with("Deleted in the service/")) written.insert(file);
  }
  EXPECT_EQ(written, single_files);
}

TEST_F(DeletedNotesExportTest, UnreadableVersionsAreReportedAndSkipped) {
  // Replaces the kept note with four bytes that do not decode, straight in the table. The warning
  // can still name the note, so its title does not depend on this column.
  testing::run_sql(database, "UPDATE note_history SET raw_note = X'00112233' WHERE guid = '" + expunged + "'");
  // exported() also checks for status 0: one unreadable version costs that note and not the run.
  const CommandResult result = exported(dir / "out", {"--include-deleted"});
  EXPECT_TRUE(contains(log_lines(result.stderr_text),
                       "WARNING: Kept version of note 'Expunged note' [" + expunged + "] is corrupt"))
      << result.stderr_text;
  std::set<std::string> readable = deleted_titles();
  readable.erase("Expunged note");
  EXPECT_EQ(enex_titles(dir / "out" / "Deleted in the service.enex"), readable);
}

// Before they were deleted (this backup saw them go today) the notes stand in their
// notebooks, also the notebooks deleted with them.
TEST_F(DeletedNotesExportTest, AsOfADayBeforeTheDeletionHoldsThemInTheirNotebooks) {
  const fs::path out = dir / "out";
  // The notes were added without dates, so this relies on the fake service dating them no later
  // than this day. Their removal was seen today, which is after it, so they still count as
  // present.
  exported(out, {"--as-of", "2023-12-31"});
  EXPECT_TRUE(enex_titles(out / "Doomed.enex").contains("Doomed note"));
  std::set<std::string> all;
  for (const std::string& file : list_files(out)) {
    // Every file in the folder is read as ENEX. An option that puts other files there, such as
    // --separate-attachments, would need a filter first.
    for (const std::string& title : enex_titles(out / file)) all.insert(title);
  }
  for (const std::string& title : deleted_titles()) EXPECT_TRUE(all.contains(title)) << title;
  EXPECT_FALSE(fs::exists(out / "Deleted in the service.enex"));
}

// With the history off nothing leaves into it: the deleted notes are gone from every export.
TEST_F(HistoryExportTest, WithTheHistoryOffNothingIsKeptToExport) {
  const std::string guid =
      service.add_note({{"notebook_guid", first_notebook_guid()}, {"title", "Short-lived"}})["guid"];
  sync();
  // An UPDATE changes nothing if no row has that name, so the row must exist by now; the count of
  // 0 below would fail if the switch had no effect.
  testing::run_sql(database, "UPDATE config SET value = 'off' WHERE name = 'note_history'");
  service.expunge_note(guid);
  sync();
  EXPECT_EQ(SqliteStorage(database).history().size().versions, 0);
  const CommandResult result = exported(dir / "out", {"--include-deleted"});
  const Lines lines = log_lines(result.stderr_text);
  // The option is accepted and logged as on although nothing is there to export, and the total at
  // the end of the line is 0.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("INFO: Export config: ") && line.find(", include_deleted=True, ") != std::string::npos &&
           line.ends_with(", total_deleted_notes=0");
  })) << result.stderr_text;
  // An empty section leaves no file, not an ENEX without notes.
  EXPECT_FALSE(fs::exists(dir / "out" / "Deleted in the service.enex"));
}

}  // namespace
}  // namespace varnholt
