// `varnholt manage list` and `varnholt manage check` run end to end on database files.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "../support/file_fixtures.h"
#include "../support/line_search.h"
#include "../support/storage_fixtures.h"
#include "run_command.h"

namespace varnholt {
namespace {

using testing::CommandResult;
using testing::contains;
using testing::read_text;
using testing::TempDir;
using testing::log_lines;
using testing::make_database;
using testing::make_note;
using testing::make_notebook;
using testing::run_varnholt;
using Lines = std::vector<std::string>;

// Notebooks beta, Alpha and alpha2; three notes in Alpha, one in beta, one in the
// trash and one waiting for download.
void fill_sample(const std::filesystem::path& path) {
  // The storage object lives until the end of this function, so the file is closed again before a
  // test starts the program on it.
  SqliteStorage storage = make_database(path);
  storage.notebooks().add_notebooks(
      {make_notebook("nb-beta", "beta"), make_notebook("nb-Alpha", "Alpha"), make_notebook("nb-alpha2", "alpha2")});
  // The titles are added out of order and in mixed case to pin down the sorting. Ignoring case
  // gives apple, Banana, cherry; a plain byte comparison would put Banana first.
  storage.notes().add_note(make_note("n1", "cherry", "nb-Alpha"));
  storage.notes().add_note(make_note("n2", "Banana", "nb-Alpha"));
  storage.notes().add_note(make_note("n3", "apple", "nb-Alpha"));
  // The quote and the SQL text must come out of the listing unchanged, which shows that a title is
  // handled as data.
  storage.notes().add_note(make_note("n4", "it's; DROP TABLE notes", "nb-beta"));
  // The last argument, false, makes this a trashed note. It still belongs to nb-beta, which
  // matters for the listing of a single notebook.
  storage.notes().add_note(make_note("n5", "old", "nb-beta", false));
  // This note is queued for download and has not been stored as a note, so none of the listings
  // below may show it.
  storage.notes().add_notes_for_sync({make_note("n6", "waiting", "nb-beta")});
}

// Goes through the forms of the listing on one database: names alone, everything, one notebook,
// and quiet. The vectors are compared whole, so order, headings and separators all count.
TEST(ManageList, ListsNotebooksThenNotesAndTrash) {
  TempDir dir;
  const auto path = dir / "sample.db";
  fill_sample(path);

  CommandResult names = run_varnholt({"manage", "list", "-d", path.string()});
  EXPECT_EQ(names.exit_status, 0) << names.stderr_text;
  EXPECT_EQ(log_lines(names.stderr_text), (Lines{"INFO: Reading database sample.db...",
                                                 "INFO: Listing notebooks in database...", "INFO: ---", "INFO: Alpha",
                                                 "INFO: alpha2", "INFO: beta"}));

  // With --all the notebook alpha2 keeps its heading although it has no notes. The trash follows
  // the notebooks after a second separator, so 'old' appears there and not under beta.
  CommandResult all = run_varnholt({"manage", "list", "--all", "-d", path.string()});
  EXPECT_EQ(all.exit_status, 0) << all.stderr_text;
  EXPECT_EQ(log_lines(all.stderr_text),
            (Lines{"INFO: Reading database sample.db...", "INFO: Listing notebooks in database...", "INFO: ---",
                   "INFO: Alpha", "INFO: - 'apple'", "INFO: - 'Banana'", "INFO: - 'cherry'", "INFO: alpha2",
                   "INFO: beta", "INFO: - 'it's; DROP TABLE notes'", "INFO: ---", "INFO: Trash", "INFO: - 'old'"}));

  // Naming a notebook lists its notes without --all. The trashed note 'old' is left out, although
  // it was filed in beta.
  CommandResult one = run_varnholt({"manage", "list", "--notebook", "beta", "-d", path.string()});
  EXPECT_EQ(one.exit_status, 0);
  EXPECT_EQ(log_lines(one.stderr_text),
            (Lines{"INFO: Reading database sample.db...", "INFO: Listing notebooks in database...", "INFO: ---",
                   "INFO: beta", "INFO: - 'it's; DROP TABLE notes'"}));

  // A successful listing in quiet mode prints nothing at all, since its lines are INFO messages.
  CommandResult quiet = run_varnholt({"-q", "manage", "list", "--all", "-d", path.string()});
  EXPECT_EQ(quiet.exit_status, 0);
  EXPECT_EQ(quiet.stderr_text, "");
  EXPECT_EQ(quiet.stdout_text, "");
}

// Names from the service reach the terminal with their control characters escaped: a
// title can neither retitle nor clear the terminal, nor fake a log line.
TEST(ManageList, ControlCharactersInNamesAreShownEscaped) {
  TempDir dir;
  const auto path = dir / "hostile.db";
  {
    // The inner block closes the database before the program opens it.
    SqliteStorage storage = make_database(path);
    storage.notebooks().add_notebooks({make_notebook("nb", "Evil\x1b]0;pwned\x07 book")});
    // The literal is split after \x9b because a hex escape takes all hex digits that follow, and
    // "31" would become part of it. The bytes C2 9B are the UTF-8 form of U+009B, a single control
    // character that terminals may read like ESC followed by "[", so searching for ESC alone would
    // not find it.
    storage.notes().add_note(make_note("n1", "\x1b[2Jcleared\nCRITICAL: fake \xc2\x9b" "31m", "nb"));
    // The counterpart to the escaping: the accented letter is also made of bytes above 0x7F but
    // must stay readable, while the tab next to it is escaped as \x09.
    storage.notes().add_note(make_note("n2", "caf\xc3\xa9 \t tab", "nb", false));
  }
  // Both kinds of output are run, because the program formats its lines differently on a terminal
  // and the escaping has to hold in either case.
  for (const bool on_terminal : {false, true}) {
    testing::CommandOptions options;
    options.terminal = on_terminal;
    // On a terminal INFO lines are bare.
    const std::string info = on_terminal ? "" : "INFO: ";
    CommandResult all = run_varnholt({"manage", "list", "--all", "-d", path.string()}, options);
    EXPECT_EQ(all.exit_status, 0) << all.stderr_text;
    // These searches cover the complete raw text, so on a terminal the program's own messages may
    // not contain an escape sequence either.
    EXPECT_EQ(all.stderr_text.find('\x1b'), std::string::npos);
    EXPECT_EQ(all.stderr_text.find('\x07'), std::string::npos);
    EXPECT_EQ(all.stderr_text.find("\xc2\x9b"), std::string::npos);
    const Lines lines = log_lines(all.stderr_text);
    EXPECT_TRUE(contains(lines, info + "Evil\\x1b]0;pwned\\x07 book")) << all.stderr_text;
    EXPECT_TRUE(contains(lines, info + "- '\\x1b[2Jcleared\\x0aCRITICAL: fake \\u009b31m'")) << all.stderr_text;
    EXPECT_TRUE(contains(lines, info + "- 'caf\xc3\xa9 \\x09 tab'")) << all.stderr_text;
  }
  // A path shown in a message is escaped as well.
  const auto missing = dir / "gone\x1b[2J.db";
  // The file does not exist, so the error message is what carries the path with its control
  // character to the terminal.
  CommandResult gone = run_varnholt({"manage", "list", "-d", missing.string()});
  EXPECT_EQ(gone.exit_status, 1);
  EXPECT_EQ(gone.stderr_text.find('\x1b'), std::string::npos);
  EXPECT_NE(gone.stderr_text.find("gone\\x1b[2J.db does not exist"), std::string::npos) << gone.stderr_text;
}

// The four runs build on each other: the first two report the corrupt note, the third marks it,
// and the last sees the database after that change. Moving the marking run forward would change
// what the plain checks find.
TEST(ManageCheck, CorruptNoteIsReportedCountedAndMarkedOnRequest) {
  TempDir dir;
  const auto path = dir / "check.db";
  {
    SqliteStorage storage = make_database(path);
    storage.notes().add_note(make_note("a", "Sound", "nb"));
    storage.notes().add_note(make_note("b", "Broken", "nb"));
    // A trashed note is checked as well: two notes and one in the trash give "Checked notes: 3".
    storage.notes().add_note(make_note("c", "Sound too", "nb", false));
  }
  // The storage above is already closed, so the damage is done to a file that no connection of
  // this test holds open.
  testing::corrupt_note(path, "b");

  // Undecodable notes fail the check (status 1) with their number, also in quiet mode.
  const std::string corrupt_line =
      "CRITICAL: 1 note(s) cannot be decoded. Run 'varnholt manage check --mark-corrupted' so that the next sync "
      "downloads them again.";
  CommandResult check = run_varnholt({"manage", "check", "-d", path.string()});
  EXPECT_EQ(check.exit_status, 1) << check.stderr_text;
  EXPECT_EQ(log_lines(check.stderr_text),
            (Lines{"INFO: Reading database check.db...", "INFO: Notes: 2", "INFO: Trashed notes: 1",
                   "INFO: Checking notes...", "WARNING: Note 'Broken' [b] is corrupt", "INFO: Checked notes: 3",
                   corrupt_line}));
  // Output is not a terminal: no progress bar is drawn.
  EXPECT_EQ(check.stdout_text, "");
  CommandResult quiet = run_varnholt({"-q", "manage", "check", "-d", path.string()});
  EXPECT_EQ(quiet.exit_status, 1);
  // Quiet mode drops the INFO lines and the WARNING that names the note; the number of undecodable
  // notes and the way to repair them remain.
  EXPECT_EQ(log_lines(quiet.stderr_text), (Lines{corrupt_line}));

  CommandResult mark = run_varnholt({"manage", "check", "--mark-corrupted", "-d", path.string()});
  // Marking counts as success: the same corrupt note that gave status 1 above gives 0 once it is
  // queued for download.
  EXPECT_EQ(mark.exit_status, 0);
  const Lines marked = log_lines(mark.stderr_text);
  EXPECT_TRUE(contains(marked, "INFO: Marking 'Broken' [b] note for re-download")) << mark.stderr_text;
  EXPECT_TRUE(contains(marked, "INFO: Checked notes: 3"));
  EXPECT_TRUE(contains(marked, "WARNING: 1 note(s) marked for re-download; the next sync downloads them again."));
  EXPECT_EQ(marked.back(), "INFO: All notes have been checked!");

  // Marking took note b out of the stored notes. One note and one trashed note are left, so two
  // are checked and nothing is corrupt any more.
  CommandResult after = run_varnholt({"manage", "check", "-d", path.string()});
  EXPECT_EQ(after.exit_status, 0);
  EXPECT_EQ(log_lines(after.stderr_text),
            (Lines{"INFO: Reading database check.db...", "INFO: Notes: 1", "INFO: Trashed notes: 1",
                   "INFO: Checking notes...", "INFO: Checked notes: 2", "INFO: All notes have been checked!"}));
  // The marked note must now wait in the download queue under its guid and title; otherwise the
  // next sync would have no reason to fetch it.
  EXPECT_EQ(SqliteStorage(path).notes().get_notes_for_sync(), (std::vector<NoteForSync>{{"b", "Broken", {}}}));
}

TEST(ManageCheck, DrawsItsProgressBarOnATerminal) {
  TempDir dir;
  const auto path = dir / "bar.db";
  {
    SqliteStorage storage = make_database(path);
    // Each guid serves as the title too; the number of notes, three, is what the bar has to reach.
    for (const char* guid : {"a", "b", "c"}) storage.notes().add_note(make_note(guid, guid, "nb"));
  }
  testing::CommandOptions options;
  options.terminal = true;
  CommandResult check = run_varnholt({"manage", "check", "-d", path.string()}, options);
  EXPECT_EQ(check.exit_status, 0) << check.stderr_text;
  // Looks for the end of a full bar: the closing bracket, two blanks, then done/total. Earlier
  // states of the bar may also be in the captured text, so this is a search and not a comparison.
  EXPECT_NE(check.stdout_text.find("]  3/3"), std::string::npos) << check.stdout_text;
  // Quiet and verbose runs draw no bar.
  for (const char* mode : {"-q", "-v"}) {
    CommandResult plain = run_varnholt({mode, "manage", "check", "-d", path.string()}, options);
    EXPECT_EQ(plain.exit_status, 0);
    // The shorter text "3/3" is searched here, so a bar with a different layout would be noticed
    // too.
    EXPECT_EQ(plain.stdout_text.find("3/3"), std::string::npos) << mode << plain.stdout_text;
  }
}

TEST(ManageCheck, EmptyDatabaseEndsWithItsMessage) {
  TempDir dir;
  const auto path = dir / "empty.db";
  // The returned storage is dropped at once, which closes it and leaves a valid database without
  // notes.
  make_database(path);
  CommandResult check = run_varnholt({"manage", "check", "-d", path.string()});
  // An empty database is a failure for this command, although no note is corrupt. The CRITICAL
  // line explains the status and therefore survives -q below.
  EXPECT_EQ(check.exit_status, 1);
  EXPECT_EQ(log_lines(check.stderr_text),
            (Lines{"INFO: Reading database empty.db...", "INFO: Notes: 0", "INFO: Trashed notes: 0",
                   "CRITICAL: Database is empty, nothing to check. Execute sync command to populate database "
                   "first!"}));
  CommandResult quiet = run_varnholt({"-q", "manage", "check", "-d", path.string()});
  EXPECT_EQ(quiet.exit_status, 1);
  EXPECT_EQ(log_lines(quiet.stderr_text),
            (Lines{"CRITICAL: Database is empty, nothing to check. Execute sync command to populate database "
                   "first!"}));
}

TEST(ManageCheck, FailedIntegrityCheckNamesTheRealDatabaseFile) {
  TempDir dir;
  std::filesystem::create_directory(dir / "my notes");
  // Neither the folder nor the file has a usual name, so a message with a fixed file name, or a
  // command without quotes, would be caught.
  const auto path = dir / "my notes" / "other-name.sqlite";
  {
    SqliteStorage storage = make_database(path);
    storage.notes().add_note(make_note("a", "Sound", "nb"));
  }
  testing::break_integrity(path);
  CommandResult check = run_varnholt({"manage", "check", "-d", path.string()});
  EXPECT_EQ(check.exit_status, 1);
  const Lines lines = log_lines(check.stderr_text);
  // The suggested command must write to a new file beside the original, named by adding
  // "_recovered" before the extension: other-name.sqlite becomes other-name_recovered.sqlite.
  EXPECT_TRUE(contains(lines, "WARNING: Database integrity check reported following errors:"));
  EXPECT_TRUE(contains(lines, "WARNING: To recover your database run this command:"));
  // Quoted for the shell, since the folder name has a blank.
  EXPECT_TRUE(contains(lines, "WARNING: sqlite3 '" + path.string() + "' \".recover\" | sqlite3 '" +
                                  (dir / "my notes" / "other-name_recovered.sqlite").string() + "'"))
      << check.stderr_text;
  EXPECT_EQ(lines.back(),
            "CRITICAL: Database integrity check failed. You can try recovering your database or create a new one and "
            "do full resync.");
  // The file holds one note, so this line would appear if the command went on to count notes after
  // the integrity check had failed.
  EXPECT_FALSE(contains(lines, "INFO: Notes: 1"));
}

// Contrasts two old formats: version 0 has to be refused without a change to the file, while
// version 5 is upgraded in place and keeps its content.
TEST(ManageCommands, OldDatabasesAreUpgradedOnlyWithoutLoss) {
  TempDir dir;
  const auto v0 = dir / "v0.db";
  testing::run_sql(v0,
                   testing::V0_TABLES_SQL +
                   "INSERT INTO notebooks VALUES ('nb', 'Old', NULL);"
                   "INSERT INTO config VALUES ('USN', '500'), ('user', 'alice');");
  // A version-0 database could only be upgraded by dropping its notes: the reading
  // commands refuse it, point to sync, and leave it as it is.
  const std::string before = read_text(v0);
  for (const char* command : {"list", "check"}) {
    CommandResult refused = run_varnholt({"manage", command, "-d", v0.string()});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(log_lines(refused.stderr_text),
              (Lines{"INFO: Reading database v0.db...",
                     "CRITICAL: Database file " + v0.string() +
                         " comes from an old version whose notes cannot be read. Run 'varnholt sync' to rebuild it "
                         "(all notes are downloaded again)."}));
  }
  // The bytes are compared before this test opens the file itself, so the result reflects what the
  // two commands did and nothing else.
  EXPECT_EQ(read_text(v0), before);
  // Opening the refused file directly shows that its old settings and notebooks can still be read.
  SqliteStorage kept(v0);
  EXPECT_EQ(kept.config().get_config_value("USN"), "500");
  std::vector<std::string> notebooks;
  kept.notebooks().iter_notebooks([&](evernote::edam::Notebook&& nb) { notebooks.push_back(nb.name); });
  EXPECT_EQ(notebooks, (std::vector<std::string>{"Old"}));

  const auto v5 = dir / "v5.db";
  testing::run_sql(v5,
                   testing::V5_TABLES_SQL +
                   "INSERT INTO notebooks VALUES ('nb', 'Kept', NULL);"
                   "INSERT INTO config VALUES ('DB_VERSION', '5');");
  // Even a command that just lists performs this upgrade. The notebook 'Kept', inserted into the
  // version 5 tables, must still be listed afterwards.
  CommandResult v5_list = run_varnholt({"manage", "list", "-d", v5.string()});
  EXPECT_EQ(v5_list.exit_status, 0) << v5_list.stderr_text;
  EXPECT_EQ(log_lines(v5_list.stderr_text),
            (Lines{"INFO: Reading database v5.db...", "INFO: Upgrading database version from 5 to 8...",
                   "INFO: Listing notebooks in database...", "INFO: ---", "INFO: Kept"}));
}

// Files that are no database of this program end the command with a message and status
// 1, and are left byte for byte as they were.
TEST(ManageCommands, BrokenFilesFailCleanlyAndStayUntouched) {
  TempDir dir;
  const auto text_file = dir / "notes.txt";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the content is read for comparison. The padding takes the file well past the 100 bytes of an
  // SQLite header.
  std::ofstream(text_file) << "These are not the notes you are looking for.\n" << std::string(4096, 'x');
  const auto no_config = dir / "foreign.db";
  // This one is a valid SQLite file, so it opens, and fails later when the program looks for its
  // config table.
  testing::run_sql(no_config, "CREATE TABLE something(x); INSERT INTO something VALUES (1);");
  const auto missing = dir / "missing.db";

  struct Case {
    std::filesystem::path path;
    std::string expected_text;
  };
  const Case cases[] = {
      {text_file, "file is not a database"},
      {no_config, "no such table: config"},
      {missing, "CRITICAL: Database file " + missing.string() + " does not exist. Initialize database first!"},
  };
  // Two commands on three files make six runs. The files are not created anew for the second
  // command, which also relies on the first having left them alone.
  for (const char* command : {"list", "check"}) {
    for (const Case& c : cases) {
      // Recorded before the run, because SQLite can create a missing file when it opens it. For
      // the missing path the later comparison proves that no empty database was left behind.
      const bool existed = std::filesystem::exists(c.path);
      const std::string before = existed ? read_text(c.path) : "";
      CommandResult result = run_varnholt({"manage", command, "-d", c.path.string()});
      EXPECT_EQ(result.exit_status, 1) << command << " " << c.path;
      std::string shown;
      // The lines are joined again so that one search covers them all; the message may stand on
      // any line.
      for (const std::string& line : log_lines(result.stderr_text)) shown += line + "\n";
      EXPECT_NE(shown.find(c.expected_text), std::string::npos) << shown;
      EXPECT_EQ(std::filesystem::exists(c.path), existed) << c.path;
      if (existed) {
        EXPECT_EQ(read_text(c.path), before) << c.path;
      }
      // These are the names SQLite gives its rollback journal and write-ahead log. One left behind
      // would mean the folder was changed even if the file itself was not.
      for (const char* suffix : {"-journal", "-wal"}) {
        EXPECT_FALSE(std::filesystem::exists(c.path.string() + suffix)) << c.path << suffix;
      }
    }
    // A directory is refused while the command line is read, before anything opens it.
    CommandResult directory = run_varnholt({"manage", command, "-d", dir.path().string()});
    // Only a nonzero status is required here, unlike the exact 1 above, since this refusal comes
    // from reading the command line.
    EXPECT_NE(directory.exit_status, 0);
    EXPECT_NE(directory.stderr_text.find("is a directory"), std::string::npos) << directory.stderr_text;
  }
}

}  // namespace
}  // namespace varnholt
