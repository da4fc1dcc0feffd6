/*
 * Checks NoteChecker on SQLite files made in a temporary directory, some of them damaged on
 * purpose from outside the storage. The log lines show the order of its work: database integrity
 * first, then the two counts, then each note and the total. A failed integrity check or an empty
 * database ends the run with an exception before any note is looked at. The recovery hint printed
 * after a failed check is also tested alone.
 */
#include "varnholt/inspect/note_checker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/log_capture.h"
#include "../support/storage_fixtures.h"
#include "varnholt/common/progress.h"
#include "varnholt/storage/database_errors.h"

namespace varnholt {
namespace {

using testing::LogCapture;
using testing::TempDir;
using testing::make_database;
using testing::make_note;
using Lines = std::vector<std::string>;

class CapturingOutput : public ProgressOutput {
 public:
  void write(std::string_view text) override { text_ += text; }
  std::string text_;
};

TEST(NoteChecker, ReportsCorruptNoteAndCountsEveryEntry) {
  TempDir dir;
  const auto path = dir / "db";
  SqliteStorage storage = make_database(path);
  storage.notes().add_note(make_note("a", "Sound", "nb"));
  // The last argument puts the note in the trash, which is why two notes and one trashed note are
  // expected.
  storage.notes().add_note(make_note("b", "Broken", "nb", false));
  storage.notes().add_note(make_note("c", "Also sound", "nb"));
  testing::corrupt_note(path, "b");

  auto output = std::make_shared<CapturingOutput>();
  // The hook serves the whole process, so the previous one is kept and put back later. The lambda
  // holds its own reference to the output.
  const ProgressOutputHook previous = set_progress_output_hook([output] { return output; });
  {
    LogCapture log(LogLevel::INFO);
    // With false the checker only reports, so the corrupt note is still there for the marking run
    // below.
    const CheckCounts counts = NoteChecker(storage, false).check_notes();
    EXPECT_EQ(log.all_messages(), (Lines{"Notes: 2", "Trashed notes: 1", "Checking notes...",
                                         "Note 'Broken' [b] is corrupt", "Checked notes: 3"}));
    // The corrupt note counts as checked too.
    EXPECT_EQ(counts.checked_notes, 3);
    EXPECT_EQ(counts.corrupt_notes, 1);
    EXPECT_EQ(counts.corrupt_guids, std::vector<std::string>{"b"});
  }
  set_progress_output_hook(previous);
  EXPECT_NE(output->text_.find("]  3/3"), std::string::npos) << output->text_;

  // Marking puts the corrupt note back to waiting for download; the next check misses it.
  {
    LogCapture log(LogLevel::INFO);
    NoteChecker(storage, true).check_notes();
    EXPECT_EQ(log.count(LogLevel::INFO, "Marking 'Broken' [b] note for re-download"), 1u);
    EXPECT_EQ(log.count(LogLevel::INFO, "Checked notes: 3"), 1u);
  }
  LogCapture log(LogLevel::INFO);
  // The marked note was the only one in the trash, so that count falls from 1 to 0 and two notes
  // remain to be checked.
  EXPECT_TRUE(NoteChecker(storage, true).check_notes().corrupt_guids.empty());
  EXPECT_EQ(log.all_messages(), (Lines{"Notes: 2", "Trashed notes: 0", "Checking notes...", "Checked notes: 2"}));
}

TEST(NoteChecker, EmptyDatabaseFailsAfterTheCounts) {
  TempDir dir;
  SqliteStorage storage = make_database(dir / "db");
  // A note that still waits for its download is not counted, so this database is empty for the
  // checker although it has a row.
  storage.notes().add_notes_for_sync({make_note("w", "Waiting", "nb")});
  LogCapture log(LogLevel::INFO);
  EXPECT_THROW(NoteChecker(storage, false).check_notes(), DatabaseEmptyError);
  EXPECT_EQ(log.all_messages(), (Lines{"Notes: 0", "Trashed notes: 0"}));
}

TEST(NoteChecker, FailedIntegrityCheckWarnsWithRecoveryHintAndChangesNothing) {
  TempDir dir;
  const auto path = dir / "elsewhere.sqlite";
  {
    // The block closes this storage before the file is damaged from outside.
    SqliteStorage storage = make_database(path);
    storage.notes().add_note(make_note("a", "Sound", "nb"));
  }
  // The note is corrupt as well, and marking is switched on below, so a checker that went on would
  // leave a visible change.
  testing::corrupt_note(path, "a");
  testing::break_integrity(path);
  SqliteStorage storage(path);
  LogCapture log(LogLevel::INFO);
  EXPECT_THROW(NoteChecker(storage, true).check_notes(), DatabaseCorruptError);
  const Lines warnings = log.messages(LogLevel::WARNING);
  ASSERT_EQ(warnings.size(), 4u);
  EXPECT_EQ(warnings[0], "Database integrity check reported following errors:");
  EXPECT_NE(warnings[1].find("missing from index damaged_a"), std::string::npos) << warnings[1];
  // The report of the integrity check spans several lines but is logged as one warning, which
  // keeps the total at four.
  EXPECT_NE(warnings[1].find('\n'), std::string::npos);
  EXPECT_EQ(warnings[2], "To recover your database run this command:");
  // The hint names the file that was checked.
  EXPECT_EQ(warnings[3], recovery_command(path));
  EXPECT_EQ(warnings[3], "sqlite3 " + path.string() + " \".recover\" | sqlite3 " +
                             (dir / "elsewhere_recovered.sqlite").string());
  EXPECT_EQ(log.all_messages().size(), 4u);
  // The corrupt note was not marked: the check stopped before the notes.
  EXPECT_EQ(storage.notes().get_notes_count(), 1);
}

TEST(RecoveryCommand, QuotesPathsOnlyWhenTheShellWouldSplitThem) {
  struct Case {
    std::filesystem::path database;
    std::string expected;
  };
  // The suffix goes before the extension, or at the end if there is none. Single quotes stop the
  // shell from running $(...); a quote inside the path closes the string, adds an escaped quote
  // and opens it again, so it's becomes it'\''s.
  const Case cases[] = {
      {"varnholt.db", "sqlite3 varnholt.db \".recover\" | sqlite3 varnholt_recovered.db"},
      {"/data/backup-1/notes", "sqlite3 /data/backup-1/notes \".recover\" | sqlite3 /data/backup-1/notes_recovered"},
      {"/my notes/it's.db", "sqlite3 '/my notes/it'\\''s.db' \".recover\" | sqlite3 '/my notes/it'\\''s_recovered.db'"},
      {"/x/$(rm -rf ~).db", "sqlite3 '/x/$(rm -rf ~).db' \".recover\" | sqlite3 '/x/$(rm -rf ~)_recovered.db'"},
  };
  for (const Case& c : cases) EXPECT_EQ(recovery_command(c.database), c.expected) << c.database;
}

}  // namespace
}  // namespace varnholt
