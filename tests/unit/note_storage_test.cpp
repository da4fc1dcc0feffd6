/*
 * Runs the storage layer against real SQLite files: creation, settings, notebooks, notes, tasks,
 * reminders, corrupt records and upgrades. A note starts as a queued row without a record, becomes
 * readable once its compressed record is stored, and returns to the queue when a newer version is
 * announced, its old record staying readable. Update sequence numbers decide which version may
 * replace which. Where durability or isolation matters, a second storage opens the same path,
 * because a connection sees its own uncommitted writes. Upgrade tests build old schemas in raw SQL
 * and let check_version bring them up to date.
 */
#include "varnholt/storage/note_storage.h"
#include "varnholt/model/note_log_text.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../support/log_capture.h"
#include "../support/storage_fixtures.h"
#include "varnholt/common/config.h"
#include "varnholt/common/log_util.h"
#include "varnholt/storage/record_codec.h"

namespace varnholt {
namespace {

using evernote::edam::LinkedNotebook;
using evernote::edam::Note;
using evernote::edam::Notebook;
using testing::LogCapture;
using testing::TempDir;
using testing::make_database;
using testing::make_note;
using testing::make_notebook;
using testing::run_sql;

std::set<std::string> schema_names(SqliteStorage& storage, const char* type) {
  std::set<std::string> names;
  // Names starting with sqlite_ belong to SQLite itself, for example the automatic indexes behind
  // text primary keys. Without the filter they would appear in the sets compared below.
  SqliteStatement& q =
      storage.connection()->prepare("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%'");
  q.bind(1, type);
  while (q.step()) names.insert(q.text("name"));
  return names;
}

// Compared as complete sets, so an unexpected table fails a test just as a missing one does. A
// schema change has to be entered here and in the index list.
const std::set<std::string> ALL_TABLES{"notebooks",    "notebooks_linked", "notes",          "tasks",
                                      "reminders",    "config",           "note_history",   "history_bodies",
                                      "note_history_bodies", "notebook_history"};
const std::set<std::string> ALL_INDEXES{"idx_notes",          "idx_notes_title",         "idx_notebooks_linked",
                                        "idx_notes_raw_null", "idx_tasks",               "idx_reminders",
                                        "idx_notes_pending",  "idx_note_history",        "idx_note_history_bodies",
                                        "idx_notebook_history", "idx_history_bodies_lent"};
// Settings are stored as text, so the version is compared in that form.
const std::string CURRENT_VERSION = std::to_string(config::CURRENT_DB_VERSION);

// Titles come from the decoded records handed to the callback, not from the title column. The two
// differ while a renamed note waits for its new version.
std::vector<std::string> titles_of_notebook(NoteStorage& notes, const std::string& notebook_guid) {
  std::vector<std::string> titles;
  notes.iter_notes(notebook_guid, [&](Note&& n) { titles.push_back(n.title); });
  return titles;
}

std::vector<std::string> titles_of_trash(NoteStorage& notes) {
  std::vector<std::string> titles;
  notes.iter_notes_trash([&](Note&& n) { titles.push_back(n.title); });
  return titles;
}

// Turns the exception for a missing key into a marker, so a test can compare "not there" like a
// normal value.
std::string config_or_missing(SqliteStorage& storage, const std::string& name) {
  try {
    return storage.config().get_config_value(name);
  } catch (const ConfigKeyMissingError&) {
    return "<missing>";
  }
}

// --- creating and opening ------------------------------------------------------------

TEST(InitializeDb, CreatesSchemaOnlyWithOwnerOnlyPermissions) {
  TempDir dir;
  const auto path = dir / "new.db";
  initialize_db(path);

  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // The mask keeps the nine permission bits and drops the file type that stat reports in the same
  // field.
  EXPECT_EQ(info.st_mode & 0777, 0600);

  SqliteStorage storage(path);
  EXPECT_EQ(schema_names(storage, "table"), ALL_TABLES);
  EXPECT_EQ(schema_names(storage, "index"), ALL_INDEXES);
  // initialize_db builds the tables but writes no settings, so the version has to be stored by a
  // later step. create_database below takes the settings along instead.
  EXPECT_EQ(config_or_missing(storage, "DB_VERSION"), "<missing>");
  EXPECT_EQ(storage.integrity_check(), "ok");
}

TEST(InitializeDb, RefusesAnExistingPathAndLeavesItAlone) {
  TempDir dir;
  const auto path = dir / "existing.db";
  run_sql(path, "CREATE TABLE keep(x); INSERT INTO keep VALUES (42);");
  EXPECT_THROW(initialize_db(path), DatabaseFileExistsError);
  SqliteStorage storage(path);
  // The table made beforehand is still the only one, so the refusal came before the schema was
  // applied.
  EXPECT_EQ(schema_names(storage, "table"), std::set<std::string>{"keep"});
}

// Lists a folder completely, which brings to light journals and temporary files left beside a
// database.
std::set<std::string> files_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

TEST(CreateDatabase, BuildsTheSchemaAndSettingsAtOnceOwnerOnly) {
  TempDir dir;
  const auto path = dir / "new.db";
  // The last argument says whether an existing file may be replaced. The version is passed as a
  // setting, and check_version accepts the result further down.
  create_database(path, {{"DB_VERSION", CURRENT_VERSION}, {"user", "alice"}}, false);
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"new.db"});
  SqliteStorage storage(path);
  EXPECT_EQ(schema_names(storage, "table"), ALL_TABLES);
  EXPECT_EQ(schema_names(storage, "index"), ALL_INDEXES);
  EXPECT_EQ(storage.config().get_config_value("user"), "alice");
  EXPECT_NO_THROW(storage.check_version());

  EXPECT_THROW(create_database(path, {{"user", "bob"}}, false), DatabaseFileExistsError);
  // The refused call must not have written its settings either: the old user is still there.
  EXPECT_EQ(SqliteStorage(path).config().get_config_value("user"), "alice");
  // A folder that does not exist: an error, and nothing is made.
  EXPECT_THROW(create_database(dir / "missing" / "x.db", {}, true), VarnholtError);
  // The missing parent folder is not created on the way to the error.
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(CreateDatabase, ReplacesOnlyWithTheCompleteNewFile) {
  TempDir dir;
  const auto path = dir / "varnholt.db";
  {
    // The block closes the old database before leftovers are planted beside it; an open connection
    // could still use or remove such files.
    SqliteStorage old = make_database(path);
    old.config().set_config_value("user", "old");
    old.notes().add_note(make_note("n", "t", "nb"));
  }
  // What a killed run can leave: its temporary database with a journal, and a journal of
  // the old file that SQLite would otherwise play into the new one.
  std::ofstream(path.string() + ".init-tmp") << "half a database";
  std::ofstream(path.string() + ".init-tmp-journal") << "its journal";
  std::ofstream(path.string() + "-journal") << "stale journal";
  std::ofstream(path.string() + "-wal") << "stale wal";

  create_database(path, {{"user", "new"}}, true);
  // Only the database itself remains, so the temporary file, its journal and the side files under
  // the old name are all gone. A journal kept under the final name could be applied to the new
  // file on opening.
  EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"varnholt.db"});
  SqliteStorage storage(path);
  EXPECT_EQ(storage.config().get_config_value("user"), "new");
  // The old note has gone with the old file; the new database was not made by changing a setting
  // in the old one.
  EXPECT_EQ(storage.notes().get_notes_count(), 0);
  EXPECT_EQ(storage.integrity_check(), "ok");

  // Anything that is not a database is replaced too.
  std::filesystem::remove(path);
  std::ofstream(path) << "not a database";
  // Replacing works without a readable old database, so a damaged file can be exchanged in the
  // same way.
  create_database(path, {{"user", "again"}}, true);
  EXPECT_EQ(SqliteStorage(path).config().get_config_value("user"), "again");
}

TEST(SqliteStorage, MissingFileIsAnErrorAndNoFileIsCreated) {
  TempDir dir;
  const auto path = dir / "missing.db";
  try {
    SqliteStorage storage(path);
    FAIL() << "opened a missing file";
  } catch (const DatabaseFileMissingError& e) {
    EXPECT_STREQ(e.what(), "Database file does not exist.");
  }
  // SQLite can create a missing file on opening. Checking the path shows that the error left no
  // empty database behind, which a later run would take for a real one.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_THROW(SqliteStorage{dir.path()}, DatabaseNotAFileError);
}

// A store is no storage: it has no stores of its own.
template <typename Store>
concept HasStores = requires(Store& store) { store.notes(); };
// Evaluated while compiling: if a store gained a notes() of its own, the build would fail rather
// than a test.
static_assert(HasStores<SqliteStorage> && !HasStores<NoteStorage> && !HasStores<ConfigStorage>);

TEST(SqliteStorage, StoresShareTheOneConnection) {
  TempDir dir;
  SqliteStorage storage = make_database(dir / "db");
  // Repeated calls give the same object, so a reference taken once, as many tests below do, stays
  // the storage's own store.
  EXPECT_EQ(&storage.notes(), &storage.notes());
  // One batch covers the writes of every store: they all go through one connection.
  {
    // Leaving the block without commit() rolls back. Both the note and the setting disappear,
    // which could not happen if the two stores wrote through separate connections.
    SqliteTransaction dropped = storage.begin_batch();
    storage.notes().add_note(make_note("g", "t", "nb"));
    storage.config().set_config_value("user", "dropped");
  }
  EXPECT_EQ(storage.notes().get_notes_count(), 0);
  EXPECT_EQ(config_or_missing(storage, "user"), "<missing>");
  // A store works on a database made from an open connection.
  Database database(storage.connection());
  NoteStorage notes(database);
  storage.notes().add_note(make_note("g", "t", "nb"));
  // The store built by hand sees a note written through the other one at once, since both use the
  // same open connection.
  EXPECT_EQ(notes.get_notes_count(), 1);
  // Moving the storage keeps its stores where they are.
  NoteStorage* const stored_notes = &storage.notes();
  SqliteStorage moved = std::move(storage);
  // The address is unchanged after the move, so references to a store taken before it remain
  // usable through the new owner.
  EXPECT_EQ(&moved.notes(), stored_notes);
  EXPECT_EQ(moved.notes().get_notes_count(), 1);
}

// --- settings --------------------------------------------------------------------------

TEST(ConfigStorage, SetsReplacesAndReportsMissingKeys) {
  TempDir dir;
  SqliteStorage storage = make_database(dir / "db");
  storage.config().set_config_value("user", "alice");
  storage.config().set_config_value("user", "bob");
  // A second write under the same name replaces the value instead of adding a row or failing.
  EXPECT_EQ(storage.config().get_config_value("user"), "bob");
  try {
    storage.config().get_config_value("nothing");
    FAIL();
  } catch (const ConfigKeyMissingError& e) {
    EXPECT_STREQ(e.what(), "Config ID nothing not found in database!");
  }
}

// --- notebooks -------------------------------------------------------------------------

TEST(NoteBookStorage, AddsIteratesCountsAndExpunges) {
  TempDir dir;
  SqliteStorage storage = make_database(dir / "db");
  Notebook stacked = make_notebook("nb2", "Two");
  stacked.__set_stack("Stack");
  storage.notebooks().add_notebooks({make_notebook("nb1", "One"), stacked});

  std::vector<Notebook> seen;
  storage.notebooks().iter_notebooks([&](Notebook&& nb) { seen.push_back(nb); });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].guid, "nb1");
  // A notebook without a stack comes back with the field unset, not set to an empty text.
  EXPECT_FALSE(seen[0].__isset.stack);
  EXPECT_EQ(seen[1].stack, "Stack");

  storage.notes().add_note(make_note("n1", "a", "nb1"));
  storage.notes().add_note(make_note("n2", "b", "nb1", false));
  storage.notes().add_notes_for_sync({make_note("n3", "c", "nb1")});
  // Three notes name this notebook, but n2 is inactive and n3 has no record yet, so one is
  // counted.
  EXPECT_EQ(storage.notebooks().get_notebook_notes_count("nb1"), 1);

  storage.notebooks().expunge_notebooks({"nb1"});
  seen.clear();
  storage.notebooks().iter_notebooks([&](Notebook&& nb) { seen.push_back(nb); });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].guid, "nb2");
  // Notes outlive their notebook.
  EXPECT_EQ(storage.notes().get_notes_count(true), 1);
}

TEST(NoteBookStorage, LinkedNotebookUsnStartsAgainAtZero) {
  TempDir dir;
  SqliteStorage storage = make_database(dir / "db");
  NoteBookStorage& notebooks = storage.notebooks();
  LinkedNotebook link;
  link.__set_guid("link1");
  link.__set_shareName("Shared");
  const Notebook target = make_notebook("nbX", "Shared notebook");

  // An unknown link reads as zero instead of raising an error, which is also the value from which
  // a first sync starts.
  EXPECT_EQ(notebooks.get_linked_notebook_usn("link1"), 0);
  notebooks.set_linked_notebook_usn("link1", 5);  // no row: nothing happens
  EXPECT_EQ(notebooks.get_linked_notebook_usn("link1"), 0);

  notebooks.add_linked_notebook(link, target);
  notebooks.set_linked_notebook_usn("link1", 77);
  EXPECT_EQ(notebooks.get_linked_notebook_usn("link1"), 77);
  notebooks.add_linked_notebook(link, target);
  // Adding the same link again replaces its row, and the count falls from 77 back to zero. Code
  // that adds a link a second time must therefore expect its notes to be fetched from the start.
  EXPECT_EQ(notebooks.get_linked_notebook_usn("link1"), 0);

  // The link row and the notebook row are stored separately. Until add_notebooks has stored the
  // target, the lookup by link finds nothing and reports it with its own error type.
  try {
    notebooks.get_notebook_by_linked_guid("link1");
    FAIL() << "no notebook row yet";
  } catch (const LinkedNotebookNotFoundError& e) {
    EXPECT_STREQ(e.what(), "No local notebooks found for linked notebook link1");
  }
  notebooks.add_notebooks({target});
  EXPECT_EQ(notebooks.get_notebook_by_linked_guid("link1").name, "Shared notebook");

  notebooks.expunge_linked_notebooks({"link1"});
  EXPECT_EQ(notebooks.get_linked_notebook_usn("link1"), 0);
}

TEST(NoteBookStorage, ExpungedLinkTakesItsNotebookAndNotesAlong) {
  TempDir dir;
  SqliteStorage storage = make_database(dir / "db");
  NoteBookStorage& notebooks = storage.notebooks();
  // Adds just the link and its target's GUID. Whether the target notebook exists as a row is
  // decided by the separate add_notebooks call, which leaves out "gone".
  const auto link_to = [&](const std::string& link_guid, const std::string& notebook_guid) {
    LinkedNotebook link;
    link.__set_guid(link_guid);
    notebooks.add_linked_notebook(link, make_notebook(notebook_guid, notebook_guid));
  };
  notebooks.add_notebooks({make_notebook("own", "Own"), make_notebook("shared1", "S1"), make_notebook("kept", "K")});
  link_to("link1", "shared1");
  link_to("link2", "gone");  // its notebook row went earlier: its notes still go
  link_to("link3", "kept");
  storage.notes().add_note(make_note("a", "A", "own"));
  storage.notes().add_note(make_note("b", "B", "shared1"));
  storage.notes().add_notes_for_sync({make_note("c", "C", "shared1")});
  storage.notes().add_note(make_note("d", "D", "gone", false));
  storage.notes().add_note(make_note("e", "E", "kept"));

  // For link1 the stored note b and the queued note c go, along with the notebook row; for link2
  // the inactive note d goes though its notebook has no row. The unknown GUID is passed over
  // without an error.
  notebooks.expunge_linked_notebooks_with_notes({"link1", "link2", "unknown"});
  std::set<std::string> left;
  // check_notes reads active and inactive notes of every notebook, which makes it suited to
  // finding what is left. It does not show queued rows, so the queue is checked separately. The
  // callback uses the note unchecked because no record here is corrupt.
  storage.notes().check_notes(false, [&](std::optional<Note>&& note) { left.insert(note->guid); });
  EXPECT_EQ(left, (std::set<std::string>{"a", "e"}));
  EXPECT_TRUE(storage.notes().get_notes_for_sync().empty());
  std::set<std::string> notebook_rows;
  notebooks.iter_notebooks([&](Notebook&& nb) { notebook_rows.insert(nb.guid); });
  EXPECT_EQ(notebook_rows, (std::set<std::string>{"own", "kept"}));
  EXPECT_THROW(notebooks.get_notebook_by_linked_guid("link1"), LinkedNotebookNotFoundError);
  // link3 was not named, so its notebook, its note and the link between them are still in place.
  EXPECT_EQ(notebooks.get_notebook_by_linked_guid("link3").guid, "kept");
}

// --- notes -----------------------------------------------------------------------------

TEST(NoteStorage, NoteWaitingForDownloadIsInvisibleUntilAdded) {
  TempDir dir;
  SqliteStorage storage = make_database(dir / "db");
  NoteStorage& notes = storage.notes();
  storage.notebooks().add_notebooks({make_notebook("nb", "Own"), make_notebook("shared-nb", "Shared")});
  LinkedNotebook link;
  link.__set_guid("link1");
  storage.notebooks().add_linked_notebook(link, make_notebook("shared-nb", "Shared"));

  notes.add_notes_for_sync({make_note("n1", "Own note", "nb"), make_note("n2", "Shared note", "shared-nb")});
  // A waiting note counts neither as active nor as inactive, and neither the notebook nor the
  // trash yields it.
  EXPECT_EQ(notes.get_notes_count(true), 0);
  EXPECT_EQ(notes.get_notes_count(false), 0);
  EXPECT_TRUE(titles_of_notebook(notes, "nb").empty());
  EXPECT_TRUE(titles_of_trash(notes).empty());

  auto waiting = notes.get_notes_for_sync();
  // Sorted here because the test does not rely on an order of the queue.
  std::sort(waiting.begin(), waiting.end(), [](auto& a, auto& b) { return a.guid < b.guid; });
  // The third field names the link through which a note's notebook is shared, and is empty for a
  // note in an own notebook. It is found from the note's notebook GUID, so the link had to be
  // stored beforehand.
  const std::vector<NoteForSync> expected{{"n1", "Own note", std::nullopt}, {"n2", "Shared note", "link1"}};
  EXPECT_EQ(waiting, expected);

  notes.add_note(make_note("n1", "Own note", "nb"));
  EXPECT_EQ(notes.get_notes_count(true), 1);
  EXPECT_EQ(titles_of_notebook(notes, "nb"), std::vector<std::string>{"Own note"});
  // Storing n1 removed it from the queue; n2 is still waiting.
  ASSERT_EQ(notes.get_notes_for_sync().size(), 1u);

  // Scheduling a downloaded note again keeps its record readable until the next download.
  Note changed = make_note("n1", "Own note", "nb");
  // The announcement must carry a newer version than the stored record, or it would not be queued.
  changed.__set_updateSequenceNum(3);
  notes.add_notes_for_sync({changed});
  EXPECT_EQ(notes.get_notes_count(true), 1);
  EXPECT_EQ(notes.get_notes_for_sync().size(), 2u);
}

// The content repeats the version number, so a test can tell from a record which version it holds.
Note versioned_note(const std::string& guid, const std::string& title, const std::string& notebook_guid, int usn) {
  Note note = make_note(guid, title, notebook_guid);
  note.__set_updateSequenceNum(usn);
  note.__set_content("<en-note>version " + std::to_string(usn) + "</en-note>");
  return note;
}

// Keyed by title, so two notes with equal titles in one notebook would leave a single entry.
std::map<std::string, std::string> contents_of_notebook(NoteStorage& notes, const std::string& notebook_guid) {
  std::map<std::string, std::string> contents;
  notes.iter_notes(notebook_guid, [&](Note&& n) { contents[n.title] = n.content; });
  return contents;
}

// Sorted, so that expectations can be written as plain lists.
std::vector<std::string> queued_guids(NoteStorage& notes) {
  std::vector<std::string> guids;
  for (const NoteForSync& note : notes.get_notes_for_sync()) guids.push_back(note.guid);
  std::sort(guids.begin(), guids.end());
  return guids;
}

TEST(NoteStorage, ChangedNoteKeepsItsRecordUntilTheNewVersionIsStored) {
  TempDir dir;
  const auto path = dir / "db";
  SqliteStorage storage = make_database(path);
  NoteStorage& notes = storage.notes();
  notes.add_note(versioned_note("n", "Old title", "nb", 5));

  // The chunk announces version 8, renamed and moved to another notebook.
  notes.add_notes_for_sync({versioned_note("n", "New title", "nb2", 8)});
  EXPECT_EQ(queued_guids(notes), std::vector<std::string>{"n"});
  // The queue already gives the announced title, while the record still holds the old one.
  EXPECT_EQ(notes.get_notes_for_sync().at(0).title, "New title");
  EXPECT_EQ(notes.get_notes_count(true), 1);
  // The stored record is still what every reader sees (filed under the announced notebook).
  EXPECT_EQ(contents_of_notebook(notes, "nb2"),
            (std::map<std::string, std::string>{{"Old title", "<en-note>version 5</en-note>"}}));
  // An ASSERT inside the callback leaves only the callback, and a callback that is not called
  // would check nothing. The counter makes sure it ran exactly once.
  int checked = 0;
  notes.check_notes(false, [&](std::optional<Note>&& note) {
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(note->updateSequenceNum, 5);
    ++checked;
  });
  EXPECT_EQ(checked, 1);

  // Another connection (a later run) finds it queued: the queue is in the file.
  EXPECT_EQ(SqliteStorage(path).notes().get_notes_for_sync().size(), 1u);

  notes.add_note(versioned_note("n", "New title", "nb2", 8));
  // Version 8 was announced and version 8 has arrived, so the queue is empty again.
  EXPECT_TRUE(queued_guids(notes).empty());
  EXPECT_EQ(contents_of_notebook(notes, "nb2"),
            (std::map<std::string, std::string>{{"New title", "<en-note>version 8</en-note>"}}));

  // A chunk applied again after an interruption announces no newer version: nothing queued.
  notes.add_notes_for_sync({versioned_note("n", "Stale title", "nb", 8), versioned_note("n", "Older", "nb", 6)});
  // The stored record has version 8; the announced 8 and 6 are not newer, so neither queues the
  // note. Its row must not change either: the next line still finds it in nb2 and not in the
  // notebook the stale announcement names.
  EXPECT_TRUE(queued_guids(notes).empty());
  EXPECT_EQ(contents_of_notebook(notes, "nb2").count("New title"), 1u);
}

TEST(NoteStorage, OlderVersionNeverReplacesANewerRecord) {
  TempDir dir;
  SqliteStorage storage = make_database(dir / "db");
  NoteStorage& notes = storage.notes();
  notes.add_note(versioned_note("n", "T", "nb", 9));
  {
    LogCapture log(LogLevel::WARNING);
    // Version 7 meets a stored version 9. The write is dropped with a warning and no exception, so
    // a caller learns of it from the log alone.
    notes.add_note(versioned_note("n", "T", "nb", 7));
    EXPECT_EQ(log.count(LogLevel::WARNING,
                        "Note " + log_format_note(versioned_note("n", "T", "nb", 7)) +
                            " was not stored: a newer version of it is stored already"),
              1u);
  }
  EXPECT_EQ(contents_of_notebook(notes, "nb").at("T"), "<en-note>version 9</en-note>");
  // The same version may be stored again.
  Note same = versioned_note("n", "T", "nb", 9);
  same.__set_content("<en-note>again</en-note>");
  // An equal version does replace the record: the comparison refuses lower numbers only.
  notes.add_note(same);
  EXPECT_EQ(contents_of_notebook(notes, "nb").at("T"), "<en-note>again</en-note>");

  // A reply older than the announced version is stored when it is newer than the record,
  // and the note stays queued until the announced version arrives.
  notes.add_notes_for_sync({versioned_note("n", "T", "nb", 12)});
  // Version 10 is above the stored 9, so it is written, but below the announced 12, so the note
  // stays queued. Version 13 then meets the announcement and clears the queue.
  notes.add_note(versioned_note("n", "T", "nb", 10));
  EXPECT_EQ(contents_of_notebook(notes, "nb").at("T"), "<en-note>version 10</en-note>");
  EXPECT_EQ(queued_guids(notes), std::vector<std::string>{"n"});
  notes.add_note(versioned_note("n", "T", "nb", 13));
  EXPECT_TRUE(queued_guids(notes).empty());

  // A new note, and a stub of a note never downloaded, take any version.
  notes.add_notes_for_sync({versioned_note("m", "M", "nb", 20)});
  // With no record there is nothing to compare against except the announced version, which 20
  // meets exactly.
  notes.add_note(versioned_note("m", "M", "nb", 20));
  EXPECT_EQ(contents_of_notebook(notes, "nb").at("M"), "<en-note>version 20</en-note>");
  EXPECT_TRUE(queued_guids(notes).empty());
}

TEST(NoteStorage, RecordComesBackFieldByField) {
  TempDir dir;
  SqliteStorage storage = make_database(dir / "db");
  Note note = make_note("guid-1", "Full note", "nb");
  note.__set_tagNames({"one", "two"});
  note.__set_tagGuids({"t1", "t2"});
  // The length is passed because the hash contains a NUL byte, at which a plain literal would end.
  note.__set_contentHash(std::string("\x01\x02\x00\xff", 4));
  evernote::edam::NoteAttributes attributes;
  attributes.__set_author("Ann");
  attributes.__set_sourceURL("https://example.com/?a=1&b='2'");
  attributes.__set_latitude(52.5);
  note.__set_attributes(attributes);
  evernote::edam::Resource resource;
  resource.__set_guid("res-1");
  resource.__set_mime("image/png");
  evernote::edam::Data data;
  std::string body(70000, '\0');
  // Fills the body with a pattern of 251 different values that then repeats: index 0 gives 0,
  // index 1 gives 138, index 251 gives 0 again. Zero bytes are therefore spread through it, and
  // text handling would cut the data short.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7919 % 251);
  data.__set_body(body);
  data.__set_size(static_cast<int32_t>(body.size()));
  resource.__set_data(data);
  evernote::edam::Data recognition;
  recognition.__set_body("<recoIndex/>");
  resource.__set_recognition(recognition);
  evernote::edam::ResourceAttributes resource_attributes;
  resource_attributes.__set_fileName("picture.png");
  resource.__set_attributes(resource_attributes);
  note.__set_resources({resource});
  storage.notes().add_note(note);

  std::vector<Note> read;
  storage.notes().iter_notes("nb", [&](Note&& n) { read.push_back(std::move(n)); });
  ASSERT_EQ(read.size(), 1u);
  // The generated comparison also looks at whether optional fields are set, so a field that came
  // back set but empty would fail. The recognition data has no size for that reason.
  EXPECT_TRUE(read[0] == note);
  EXPECT_EQ(read[0].resources.at(0).data.body, body);
  EXPECT_EQ(read[0].attributes.sourceURL, "https://example.com/?a=1&b='2'");
}

TEST(NoteStorage, PrecompressedRecordIsStoredAsGiven) {
  TempDir dir;
  const auto path = dir / "db";
  SqliteStorage storage = make_database(path);
  const Note note = make_note("g1", "Made elsewhere", "nb");
  const std::string blob = compress_record(serialize_note(note));
  // With a second argument the store takes the finished record instead of building it. The note
  // itself is still needed for the columns, such as the title and the notebook.
  storage.notes().add_note(note, blob);

  SqliteStatement& q = storage.connection()->prepare("SELECT raw_note FROM notes WHERE guid = 'g1'");
  ASSERT_TRUE(q.step());
  EXPECT_EQ(q.blob("raw_note"), blob);
  // The query is left after one row. Until it is reset its read stays open on the shared
  // connection, and that could stand in the way of later work there.
  q.reset();
  EXPECT_EQ(titles_of_notebook(storage.notes(), "nb"), std::vector<std::string>{"Made elsewhere"});
}

TEST(NoteStorage, NotebookOrderIsByCodePointAndTrashIsCaseInsensitive) {
  TempDir dir;
  SqliteStorage storage = make_database(dir / "db");
  NoteStorage& notes = storage.notes();
  for (const auto& [guid, title] : {std::pair{"1", "apple"}, {"2", "Banana"}, {"3", "cherry"}}) {
    notes.add_note(make_note(guid, title, "nb"));
    // The GUID is the primary key, so the inactive twin needs its own, hence the prefix.
    notes.add_note(make_note(std::string("t") + guid, title, "nb", false));
  }
  // The two listings sort differently: by code point B (66) comes before a (97), while the trash
  // ignores case and puts apple first.
  EXPECT_EQ(titles_of_notebook(notes, "nb"), (std::vector<std::string>{"Banana", "apple", "cherry"}));
  EXPECT_EQ(titles_of_trash(notes), (std::vector<std::string>{"apple", "Banana", "cherry"}));
  // Non-ASCII titles follow ASCII ones in code-point order; other notebooks stay out.
  notes.add_note(make_note("4", "\xc3\x89" "clair", "nb"));
  notes.add_note(make_note("5", "zebra", "other"));
  EXPECT_EQ(titles_of_notebook(notes, "nb"),
            (std::vector<std::string>{"Banana", "apple", "cherry", "\xc3\x89" "clair"}));
}

TEST(NoteStorage, EqualTitlesKeepTheQueryOrder) {
  TempDir dir;
  SqliteStorage storage = make_database(dir / "db");
  // With equal titles the sort has nothing to decide, so it must be stable to keep the order of
  // the query.
  for (const char* guid : {"c", "a", "b"}) storage.notes().add_note(make_note(guid, "Same", "nb"));
  std::vector<std::string> guids;
  storage.notes().iter_notes("nb", [&](Note&& n) { guids.push_back(n.guid); });
  // The unordered query returns them by the index (then row id): insertion order here.
  EXPECT_EQ(guids, (std::vector<std::string>{"c", "a", "b"}));
}

TEST(NoteStorage, ExpungesNotesOneByOne) {
  TempDir dir;
  SqliteStorage storage = make_database(dir / "db");
  NoteStorage& notes = storage.notes();
  for (const char* guid : {"a", "b", "c"}) notes.add_note(make_note(guid, guid, "nb1"));
  notes.add_note(make_note("d", "d", "nb2"));
  notes.expunge_notes({"a", "not-there"});
  // The GUID that does not exist neither stops the deletion nor raises an error, and c and b are
  // untouched.
  EXPECT_EQ(titles_of_notebook(notes, "nb1"), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(titles_of_notebook(notes, "nb2"), std::vector<std::string>{"d"});
}

// Texts that would change an SQL statement if spliced into it are stored as data.
TEST(NoteStorage, HostileTextsAreStoredAndReadBackUnchanged) {
  TempDir dir;
  SqliteStorage storage = make_database(dir / "db");
  const std::vector<std::string> texts{"it's", "a\"b", "x'; DROP TABLE notes; --", "1 OR 1=1",
                                       "semi;colon", "Robert'); DELETE FROM config;--"};
  // Each text serves as GUID, title, notebook, setting name and value at once, so it passes
  // through inserts, filters and lookups.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& text = texts[i];
    storage.notebooks().add_notebooks({make_notebook(text, text)});
    storage.notes().add_note(make_note(text, text, text));
    storage.config().set_config_value(text, text);
    EXPECT_EQ(storage.config().get_config_value(text), text);
    EXPECT_EQ(storage.notebooks().get_notebook_notes_count(text), 1);
    EXPECT_EQ(titles_of_notebook(storage.notes(), text), std::vector<std::string>{text});
  }
  // Had one of the texts been executed as a statement, a table would be missing here.
  EXPECT_EQ(schema_names(storage, "table"), ALL_TABLES);
  std::vector<std::string> names;
  storage.notebooks().iter_notebooks([&](Notebook&& nb) {
    EXPECT_EQ(nb.guid, nb.name);
    names.push_back(nb.name);
  });
  EXPECT_EQ(names, texts);
  storage.notes().expunge_notes(texts);
  EXPECT_EQ(storage.notes().get_notes_count(), 0);
  // The setting that make_database stored is still there, although one of the texts reads as a
  // command to empty that table.
  EXPECT_EQ(storage.config().get_config_value("USN"), "0");
}

// A statement failing in the middle of a batch leaves nothing of the batch behind.
TEST(NoteStorage, FailedBatchIsRolledBackWhole) {
  TempDir dir;
  const auto path = dir / "db";
  SqliteStorage storage = make_database(path);
  storage.notes().add_note(make_note("keep", "kept", "nb"));
  // The triggers make chosen statements fail inside SQLite: inserting a note or notebook with the
  // GUID boom, and deleting the note keep. That gives an error at a known point of a batch.
  storage.connection()->execute_script(
      "CREATE TRIGGER refuse_boom BEFORE INSERT ON notes WHEN NEW.guid = 'boom' BEGIN SELECT RAISE(ABORT, 'boom'); END;"
      "CREATE TRIGGER refuse_nb BEFORE INSERT ON notebooks WHEN NEW.guid = 'boom' BEGIN SELECT RAISE(ABORT, 'x'); END;"
      "CREATE TRIGGER refuse_del BEFORE DELETE ON notes WHEN OLD.guid = 'keep' BEGIN SELECT RAISE(ABORT, 'x'); END;");

  EXPECT_THROW(storage.notes().add_notes_for_sync({make_note("n1", "one", "nb"), make_note("boom", "two", "nb")}),
               DatabaseError);
  // n1 was inserted before boom failed, so an empty queue shows that the first row was taken back
  // too.
  EXPECT_TRUE(storage.notes().get_notes_for_sync().empty());

  EXPECT_THROW(storage.notebooks().add_notebooks({make_notebook("a", "A"), make_notebook("boom", "B")}),
               DatabaseError);
  int notebooks = 0;
  storage.notebooks().iter_notebooks([&](Notebook&&) { ++notebooks; });
  EXPECT_EQ(notebooks, 0);

  storage.notes().add_note(make_note("other", "other", "nb"));
  // The deletion of "other" succeeds first, then "keep" is refused. Both notes are present
  // afterwards.
  EXPECT_THROW(storage.notes().expunge_notes({"other", "keep"}), DatabaseError);
  EXPECT_EQ(titles_of_notebook(storage.notes(), "nb"), (std::vector<std::string>{"kept", "other"}));

  // The connection is still usable after the rollbacks.
  storage.notes().add_note(make_note("n9", "after", "nb"));
  // The two notes from before and the new one. A transaction left open by an earlier failure would
  // have blocked or lost this write.
  EXPECT_EQ(storage.notes().get_notes_count(), 3);
}

// Notes written in one batch become visible together on commit; a store operation that
// fails inside the batch takes back only its own statements, never the others' notes.
TEST(NoteStorage, BatchCommitsItsNotesTogetherAndAFailingWriteAlone) {
  TempDir dir;
  const auto path = dir / "db";
  SqliteStorage storage = make_database(path);
  NoteStorage& notes = storage.notes();
  notes.add_notes_for_sync({make_note("n1", "one", "nb"), make_note("bad", "bad", "nb"), make_note("n2", "two", "nb"),
                            make_note("n3", "three", "nb")});
  // The first trigger listens for updates because a queued note already has its row, and storing
  // it fills in the record. The condition on raw_note limits it to that step.
  storage.connection()->execute_script(
      "CREATE TRIGGER refuse_bad BEFORE UPDATE ON notes WHEN NEW.guid = 'bad' AND NEW.raw_note IS NOT NULL "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
      "CREATE TRIGGER refuse_boom BEFORE INSERT ON notes WHEN NEW.guid = 'boom' BEGIN SELECT RAISE(ABORT, 'x'); END;");
  // A second connection sees committed data only, so it tells what another process would find at
  // each moment.
  SqliteStorage reader(path);

  {
    SqliteTransaction batch = storage.begin_batch();
    notes.add_note(make_note("n1", "one", "nb"));
    // The error reaches the caller, but the batch stays open and usable: n2 is stored after it and
    // committed with n1.
    EXPECT_THROW(notes.add_note(make_note("bad", "bad", "nb")), DatabaseError);
    // Its first statement succeeds, its second fails: the operation goes as a whole.
    EXPECT_THROW(notes.add_notes_for_sync({make_note("x", "x", "nb"), make_note("boom", "boom", "nb")}), DatabaseError);
    notes.add_note(make_note("n2", "two", "nb"));
    // Both successful writes exist on the writing connection at this point and are still hidden
    // from the reader.
    EXPECT_EQ(reader.notes().get_notes_count(), 0);
    // The reader sees the queue as it was before the batch, with n1 and n2 still in it.
    EXPECT_EQ(queued_guids(reader.notes()), (std::vector<std::string>{"bad", "n1", "n2", "n3"}));
    batch.commit();
  }
  EXPECT_EQ(titles_of_notebook(reader.notes(), "nb"), (std::vector<std::string>{"one", "two"}));
  // The failed note remains queued for another attempt. The x of the second failing call is
  // absent, although its own insert had succeeded.
  EXPECT_EQ(queued_guids(reader.notes()), (std::vector<std::string>{"bad", "n3"}));

  {
    SqliteTransaction dropped = storage.begin_batch();
    notes.add_note(make_note("n3", "three", "nb"));
  }
  EXPECT_EQ(reader.notes().get_notes_count(), 2);
  // The dropped batch undid both effects of add_note: the record is gone and n3 is waiting again.
  EXPECT_EQ(queued_guids(reader.notes()), (std::vector<std::string>{"bad", "n3"}));
  // Outside a batch each operation is its own transaction again.
  notes.add_note(make_note("n3", "three", "nb"));
  EXPECT_EQ(queued_guids(reader.notes()), (std::vector<std::string>{"bad"}));
}

// A process killed in the middle of a batch, after SQLite already wrote part of it into
// the file: the next opening rolls it back, the batches committed before stay whole and
// the notes of the killed batch are still waiting for download.
TEST(NoteStorage, KilledBatchIsRolledBackAndItsNotesStayQueued) {
  TempDir dir;
  const auto path = dir / "db";
  std::vector<Note> first;
  std::vector<Note> second;
  std::vector<Note> all;
  // Twelve notes: the first four belong to the batch that is committed, the other eight to the one
  // that is killed.
  for (int i = 0; i < 12; ++i) {
    Note note = make_note("n" + std::to_string(i), "note " + std::to_string(i), "nb");
    // Incompressible content, so that the batch outgrows the page cache below.
    std::minstd_rand random(static_cast<std::uint32_t>(i + 1));
    std::string content;
    // Characters run from "!" to "z", 90 values, and each note gets 64 KiB of them. The generator
    // is seeded from the index, so a run can be repeated exactly.
    for (int j = 0; j < 64 * 1024; ++j) content += static_cast<char>('!' + random() % 90);
    note.__set_content(content);
    (i < 4 ? first : second).push_back(note);
    all.push_back(note);
  }
  // Measured while the file holds just the queued rows, as a base for the growth seen after the
  // kill.
  std::uintmax_t size_before_kill = 0;
  {
    SqliteStorage storage = make_database(path);
    storage.notes().add_notes_for_sync(all);
    size_before_kill = std::filesystem::file_size(path);
  }

  // The storage above is closed first, since an SQLite connection must not be carried over a fork.
  // The child opens its own.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      SqliteStorage storage(path);
      // Eight pages hold far less than one batch. SQLite then has to write changed pages into the
      // file before the commit, after saving the old ones in the journal, which is the state the
      // kill must hit.
      storage.connection()->execute_script("PRAGMA cache_size = 8;");
      {
        SqliteTransaction batch = storage.begin_batch();
        for (const Note& note : first) storage.notes().add_note(note);
        batch.commit();
      }
      SqliteTransaction batch = storage.begin_batch();
      for (const Note& note : second) storage.notes().add_note(note);
      // This signal cannot be caught, so no destructor runs and the open batch is not rolled back
      // by the program. Undoing it is left to the journal.
      raise(SIGKILL);
    } catch (...) {
    }
    // Reached only when something above failed. _exit leaves without destructors or exit handlers,
    // so the child cannot remove the parent's temporary folder or go on running tests.
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child that failed before the kill ends with status 1 instead of a signal, and the later
  // checks would then mean nothing.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // The kill came while the batch was being written into the file.
  EXPECT_TRUE(std::filesystem::exists(path.string() + "-journal"));
  EXPECT_GT(std::filesystem::file_size(path), size_before_kill);

  SqliteStorage storage(path);
  // Opening finds the journal of the dead process and restores the saved pages from it, so the
  // file must be sound again.
  EXPECT_EQ(storage.integrity_check(), "ok");
  std::map<std::string, std::string> stored;
  storage.notes().iter_notes("nb", [&](Note&& note) { stored[note.guid] = note.content; });
  // Four notes exactly: the committed batch is complete and nothing of the killed one is readable.
  ASSERT_EQ(stored.size(), first.size());
  for (const Note& note : first) EXPECT_EQ(stored[note.guid], note.content) << note.guid;
  std::vector<std::string> expected_queue;
  for (const Note& note : second) expected_queue.push_back(note.guid);
  std::sort(expected_queue.begin(), expected_queue.end());
  // The eight notes lost with the batch are queued as before, so a later run fetches them again.
  EXPECT_EQ(queued_guids(storage.notes()), expected_queue);
}

TEST(NoteStorage, DebugRecordsNameEveryWrite) {
  TempDir dir;
  SqliteStorage storage = make_database(dir / "db");
  Notebook stacked = make_notebook("nb", "Books");
  stacked.__set_stack("Shelf");
  LinkedNotebook link;
  link.__set_guid("link");
  link.__set_shareName("Shared");
  Task task;
  task.taskId = "t1";
  Reminder reminder;
  reminder.reminderId = "r1";
  reminder.sourceId = "t1";
  {
    LogCapture log(LogLevel::INFO);
    storage.notebooks().add_notebooks({stacked});
    storage.notes().add_note(make_note("n1", "Note", "nb"));
    // The DEBUG texts are absent under a capture at INFO.
    EXPECT_TRUE(log.messages(LogLevel::DEBUG).empty());
  }
  LogCapture log(LogLevel::DEBUG);
  // The same notebook is written again, now with the capture at DEBUG. A repeated write is logged
  // like a first one.
  storage.notebooks().add_notebooks({stacked});
  storage.notebooks().add_linked_notebook(link, stacked);
  storage.notes().add_notes_for_sync({make_note("n2", "Stub", "nb")});
  storage.notes().add_note(make_note("n1", "Note", "nb", false));
  storage.tasks().add_task(task);
  storage.reminders().add_reminder(reminder);
  // The complete list in order: one line per write, except for a stored note, which gets a second
  // line once it has been added. The task has no parent note, so its id is printed as None, and
  // the inactive note is marked as deleted.
  EXPECT_EQ(log.messages(LogLevel::DEBUG),
            (std::vector<std::string>{"Adding/updating notebook 'Books' [nb], stack 'Shelf'",
                                      "Adding/updating linked notebook 'Shared' [link] -> [nb]",
                                      "Scheduling note for sync 'Stub' [n2], notebook_id [nb]",
                                      "Adding/updating note 'Note' [n1], notebook_id [nb], DELETED",
                                      "Added note [n1]",
                                      "Adding/updating task [t1] note_id [None]",
                                      "Adding/updating reminder [r1] task_id [t1]"}));
}

// --- corrupt records -------------------------------------------------------------------

TEST(NoteStorage, CorruptNoteIsReportedAndLeftOut) {
  TempDir dir;
  const auto path = dir / "db";
  SqliteStorage storage = make_database(path);
  storage.notes().add_note(make_note("good", "Good", "nb"));
  storage.notes().add_note(make_note("bad", "Bad", "nb"));
  storage.notes().add_note(make_note("bad-trash", "Bad too", "nb", false));
  testing::corrupt_note(path, "bad");
  testing::corrupt_note(path, "bad-trash");

  {
    LogCapture log(LogLevel::INFO);
    EXPECT_EQ(titles_of_notebook(storage.notes(), "nb"), std::vector<std::string>{"Good"});
    EXPECT_TRUE(titles_of_trash(storage.notes()).empty());
    // A corrupt record costs one warning and is skipped; iteration goes on with the others. The
    // names in the message come from the row's columns, since the record cannot be read.
    EXPECT_EQ(log.messages(LogLevel::WARNING),
              (std::vector<std::string>{"Note 'Bad' [bad] is corrupt", "Note 'Bad too' [bad-trash] is corrupt"}));
    // At INFO the warning stands alone. The ERROR entry with the details appears at DEBUG, as the
    // next block checks.
    EXPECT_TRUE(log.messages(LogLevel::ERROR).empty());
  }
  {
    LogCapture log(LogLevel::DEBUG);
    titles_of_notebook(storage.notes(), "nb");
    const auto& records = log.records();
    // At DEBUG the failure is logged twice with the same text: first as an error carrying the
    // details of the exception, then directly after it as the usual warning.
    auto error = std::find_if(records.begin(), records.end(), [](auto& r) { return r.level == LogLevel::ERROR; });
    ASSERT_NE(error, records.end());
    EXPECT_EQ(error->message, "Note 'Bad' [bad] is corrupt");
    EXPECT_FALSE(error->details.empty());
    // Checked before the next record is read, which would otherwise lie past the end of the list.
    ASSERT_NE(error + 1, records.end());
    EXPECT_EQ((error + 1)->level, LogLevel::WARNING);
    EXPECT_EQ((error + 1)->message, "Note 'Bad' [bad] is corrupt");
  }
}

TEST(NoteStorage, ListingsNameTheIteratedNotesWhoseRecordsAreReadLater) {
  TempDir dir;
  const auto path = dir / "db";
  SqliteStorage storage = make_database(path);
  NoteStorage& notes = storage.notes();
  // Notes 1 and 3 share a title, so the order of equal titles is compared as well, and the last
  // title sorts after the ASCII ones.
  for (const auto& [guid, title] : {std::pair{"1", "b"}, {"2", "A"}, {"3", "b"}, {"4", "\xc3\x89"}}) {
    notes.add_note(make_note(guid, title, "nb"));
    notes.add_note(make_note(std::string("t") + guid, title, "nb", false));
  }
  Note big = make_note("5", "big", "nb");
  big.__set_tagNames({"x"});
  evernote::edam::Data data;
  std::string body(600 * 1024, '\0');
  // Gives the body 600 KiB of varying bytes. A record of this size has to come back complete from
  // a read that happens long after the listing.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
  data.__set_body(body);
  evernote::edam::Resource resource;
  resource.__set_data(data);
  big.__set_resources({resource});
  notes.add_note(big);

  const auto guids_of = [](const std::vector<StoredNoteRef>& refs) {
    std::vector<std::string> guids;
    for (const auto& ref : refs) guids.push_back(ref.guid);
    return guids;
  };
  std::vector<std::string> iterated;
  notes.iter_notes("nb", [&](Note&& n) { iterated.push_back(n.guid); });
  const std::vector<StoredNoteRef> listed = notes.list_notes("nb");
  // list_notes returns references without the records, in the same order in which iter_notes hands
  // out the notes. Code may therefore list first and read later without changing the result.
  EXPECT_EQ(guids_of(listed), iterated);
  iterated.clear();
  notes.iter_notes_trash([&](Note&& n) { iterated.push_back(n.guid); });
  EXPECT_EQ(guids_of(notes.list_notes_trash()), iterated);

  const auto big_ref = std::find_if(listed.begin(), listed.end(), [](const auto& ref) { return ref.guid == "5"; });
  ASSERT_NE(big_ref, listed.end());
  EXPECT_EQ(big_ref->title, "big");
  const auto record = notes.read_note_record(*big_ref);
  ASSERT_TRUE(record);
  // The record returned is ready for decode_note and gives back the whole note, attachment
  // included.
  EXPECT_TRUE(decode_note(*record) == big);
  // Without the flag the tag names are absent, not empty, so a caller can tell "not read" from "no
  // tags".
  for (const bool with_tags : {false, true}) {
    const auto header = notes.read_note_header(*big_ref, with_tags);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->guid, "5");
    EXPECT_EQ(header->title, "big");
    EXPECT_EQ(header->created, big.created);
    EXPECT_EQ(header->updated, big.updated);
    EXPECT_EQ(header->notebookGuid, "nb");
    EXPECT_EQ(header->tagNames, with_tags ? std::optional<std::vector<std::string>>({"x"}) : std::nullopt);
  }

  // Gone since the listing, its row taken by another note: nothing to read.
  notes.expunge_notes({"5"});
  notes.add_note(make_note("6", "newer", "nb"));
  const auto relisted = notes.list_notes("nb");
  const auto newer = std::find_if(relisted.begin(), relisted.end(), [](const auto& ref) { return ref.guid == "6"; });
  ASSERT_NE(newer, relisted.end());
  // The deleted note had the highest row id, so SQLite gives the same id to the next one. The old
  // reference now points at another note's row.
  EXPECT_EQ(newer->row_id, big_ref->row_id);
  // Both reads compare the GUID as well as the row id and return nothing. Going by the row id
  // alone, they would hand out note 6 under the name of note 5.
  EXPECT_FALSE(notes.read_note_record(*big_ref));
  EXPECT_FALSE(notes.read_note_header(*big_ref, false));
  // Corrupt: a decode error, reported by the caller.
  testing::corrupt_note(path, "1");
  // Listing does not decode, so the corrupt note is still named. The titles sort as A, b, b, newer
  // and the non-ASCII one, which puts note 1 at index 1.
  const StoredNoteRef corrupt = notes.list_notes("nb").at(1);
  ASSERT_EQ(corrupt.guid, "1");
  // Keeps the exception alive after the catch block, because report_corrupt_note takes it as an
  // argument and needs it for the details of the error entry.
  std::exception_ptr failure;
  try {
    notes.read_note_header(corrupt, false);
  } catch (const RecordDecodeError&) {
    failure = std::current_exception();
  }
  ASSERT_TRUE(failure);
  LogCapture log(LogLevel::DEBUG);
  report_corrupt_note(corrupt.title, corrupt.guid, failure);
  EXPECT_EQ(log.messages(LogLevel::WARNING), std::vector<std::string>{"Note 'b' [1] is corrupt"});
  // The same pair of messages that iter_notes produces, so a caller that reads records itself can
  // report a failure in the same way.
  EXPECT_EQ(log.messages(LogLevel::ERROR), std::vector<std::string>{"Note 'b' [1] is corrupt"});
}

TEST(NoteStorage, CheckNotesYieldsOneEntryPerRowAndMarksCorruptOnes) {
  TempDir dir;
  const auto path = dir / "db";
  SqliteStorage storage = make_database(path);
  NoteStorage& notes = storage.notes();
  notes.add_note(make_note("a", "A", "nb"));
  notes.add_note(make_note("b", "B", "nb", false));
  notes.add_note(make_note("c", "C", "nb"));
  notes.add_notes_for_sync({make_note("waiting", "W", "nb")});
  testing::corrupt_note(path, "b");

  std::vector<std::string> entries;
  const auto collect = [&](std::optional<Note>&& note) { entries.push_back(note ? note->guid : "<corrupt>"); };
  notes.check_notes(false, collect);
  // One entry for each row with a record, in row order; an empty optional stands for the corrupt
  // one and the queued note is left out.
  EXPECT_EQ(entries, (std::vector<std::string>{"a", "<corrupt>", "c"}));
  // With marking switched off the row is untouched, and the corrupt note still counts as inactive.
  EXPECT_EQ(notes.get_notes_count(false), 1);

  entries.clear();
  LogCapture log(LogLevel::INFO);
  // The entries given to the callback are the same as before. The difference is the effect on the
  // row, which goes back to the queue.
  notes.check_notes(true, collect);
  EXPECT_EQ(entries, (std::vector<std::string>{"a", "<corrupt>", "c"}));
  EXPECT_EQ(log.count(LogLevel::INFO, "Marking 'B' [b] note for re-download"), 1u);
  // Marking takes the record away, so b no longer counts, while the two sound notes still do.
  EXPECT_EQ(notes.get_notes_count(false), 0);
  EXPECT_EQ(notes.get_notes_count(true), 2);
  auto waiting = notes.get_notes_for_sync();
  EXPECT_EQ(waiting.size(), 2u);
  // The marked note takes whatever version the next download brings.
  Note redownloaded = make_note("b", "B", "nb", false);
  // A low version on purpose: after marking there is no stored version left that could refuse it,
  // although an intact record might have.
  redownloaded.__set_updateSequenceNum(1);
  notes.add_note(redownloaded);
  EXPECT_EQ(notes.get_notes_count(false), 1);
  EXPECT_EQ(notes.get_notes_for_sync().size(), 1u);
  testing::corrupt_note(path, "b");
  notes.check_notes(true, [](std::optional<Note>&&) {});

  // The mark was committed at once: another connection sees it.
  SqliteStorage other(path);
  // The queue holds the waiting note and b, seen through a connection that took no part in
  // marking.
  EXPECT_EQ(other.notes().get_notes_for_sync().size(), 2u);
  entries.clear();
  other.notes().check_notes(true, collect);
  // b has no record now and is passed over, so a second check does not report it as corrupt again.
  EXPECT_EQ(entries, (std::vector<std::string>{"a", "c"}));
}

// --- tasks and reminders ---------------------------------------------------------------

TEST(TasksStorage, StoresIteratesExpungesAndSkipsCorruptTasks) {
  TempDir dir;
  const auto path = dir / "db";
  SqliteStorage storage = make_database(path);
  Task t1{.taskId = "t1", .parentId = "note1"};
  t1.label = "Buy milk \xe2\x9c\x93";
  Task t2{.taskId = "t2", .parentId = "note1"};
  Task t3{.taskId = "t3", .parentId = "note2"};
  storage.tasks().add_tasks({t1, t2, t3});

  std::vector<Task> read;
  storage.tasks().iter_tasks("note1", [&](Task&& t) { read.push_back(t); });
  // Tasks are selected by their parent note, so t3 is left out, and they compare equal field by
  // field, including the non-ASCII label.
  EXPECT_EQ(read, (std::vector<Task>{t1, t2}));

  // A stored JSON with a key that is no field name counts as corrupt.
  const std::string bad = compress_record(R"({"taskId": "t2", "parentId": "note1", "bogus": 1})");
  SqliteStatement& update = storage.connection()->prepare("UPDATE tasks SET raw_task = ? WHERE guid = 't2'");
  // Values are bound, not written into the statement. The blob is compressed like a normal record,
  // so it unpacks properly and fails only when the JSON is turned into a task.
  update.bind_blob(1, bad).execute();
  LogCapture log(LogLevel::INFO);
  read.clear();
  storage.tasks().iter_tasks("note1", [&](Task&& t) { read.push_back(t); });
  EXPECT_EQ(read, std::vector<Task>{t1});
  // Unlike for a note, the message gives the id alone, since a task row has no title to quote.
  EXPECT_EQ(log.messages(LogLevel::WARNING), std::vector<std::string>{"Task [t2] is corrupt"});

  // Deletion goes by GUID and does not decode, so the corrupt task can be removed too.
  storage.tasks().expunge_tasks({"t1", "t2"});
  read.clear();
  storage.tasks().iter_tasks("note1", [&](Task&& t) { read.push_back(t); });
  EXPECT_TRUE(read.empty());
}

TEST(RemindersStorage, StoresIteratesExpungesAndSkipsCorruptReminders) {
  TempDir dir;
  const auto path = dir / "db";
  SqliteStorage storage = make_database(path);
  Reminder r1{.reminderId = "r1", .sourceId = "t1"};
  // The time does not fit into 32 bits, so it would come back changed if the value were narrowed
  // on the way.
  r1.reminderDate = 1700000000000;
  Reminder r2{.reminderId = "r2", .sourceId = "t1"};
  storage.reminders().add_reminders({r1, r2});

  std::vector<Reminder> read;
  storage.reminders().iter_reminders("t1", [&](Reminder&& r) { read.push_back(r); });
  EXPECT_EQ(read, (std::vector<Reminder>{r1, r2}));

  // The blob is cut off too early to hold a reminder, so decoding fails while the row stays in
  // place. Writing it through run_sql bypasses the store's own encoding.
  run_sql(path, "UPDATE reminders SET raw_reminder = X'FD377A585A00' WHERE guid = 'r1'");
  LogCapture log(LogLevel::INFO);
  read.clear();
  storage.reminders().iter_reminders("t1", [&](Reminder&& r) { read.push_back(r); });
  EXPECT_EQ(read, std::vector<Reminder>{r2});
  EXPECT_EQ(log.messages(LogLevel::WARNING), std::vector<std::string>{"Reminder [r1] is corrupt"});

  storage.reminders().expunge_reminders({"r1", "r2"});
  read.clear();
  storage.reminders().iter_reminders("t1", [&](Reminder&& r) { read.push_back(r); });
  EXPECT_TRUE(read.empty());
}

// --- versions and upgrades -------------------------------------------------------------

// A database as the first schema left it: no DB_VERSION, no linked notebooks, tasks or
// reminders, and none of the later indexes.
void make_version_0(const std::filesystem::path& path) {
  // The note's single byte is no readable record, which does not matter here because this upgrade
  // drops the notes unread. The table "extra" is foreign to the schema and shows what the upgrade
  // leaves alone.
  run_sql(path,
          "CREATE TABLE notebooks(guid TEXT PRIMARY KEY, name TEXT, stack TEXT);"
          "CREATE TABLE notes(guid TEXT PRIMARY KEY, title TEXT, notebook_guid TEXT, is_active BOOLEAN, raw_note BLOB);"
          "CREATE TABLE config(name TEXT PRIMARY KEY, value TEXT);"
          "CREATE TABLE extra(x TEXT);"
          "INSERT INTO extra VALUES ('kept');"
          "INSERT INTO notebooks VALUES ('nb', 'Old', NULL);"
          "INSERT INTO notes VALUES ('n', 'Old note', 'nb', 1, X'00');"
          "INSERT INTO config VALUES ('USN', '1234'), ('auth_token', 'S=s1:U=1'), ('user', 'alice');");
}

// A database of version 5: everything but the task and reminder tables.
void make_version_5(const std::filesystem::path& path) {
  // The notebook and the update count give the upgrade something to preserve. The indexes up to
  // this version exist already, so the later steps have to add only what is missing.
  run_sql(path,
          "CREATE TABLE notebooks(guid TEXT PRIMARY KEY, name TEXT, stack TEXT);"
          "CREATE TABLE notebooks_linked(guid TEXT PRIMARY KEY, notebook_guid TEXT, usn INT DEFAULT 0);"
          "CREATE TABLE notes(guid TEXT PRIMARY KEY, title TEXT, notebook_guid TEXT, is_active BOOLEAN, raw_note BLOB);"
          "CREATE TABLE config(name TEXT PRIMARY KEY, value TEXT);"
          "CREATE INDEX idx_notes ON notes(notebook_guid, is_active);"
          "CREATE INDEX idx_notes_title ON notes(title COLLATE NOCASE);"
          "CREATE INDEX idx_notebooks_linked ON notebooks_linked(guid, notebook_guid);"
          "CREATE INDEX idx_notes_raw_null ON notes(guid) WHERE raw_note IS NULL;"
          "INSERT INTO notebooks VALUES ('nb', 'Kept', NULL);"
          "INSERT INTO config VALUES ('DB_VERSION', '5'), ('USN', '99');");
}

TEST(CheckVersion, VersionZeroDropsNotesAndNotebooksAndRequiresResync) {
  TempDir dir;
  const auto path = dir / "old.db";
  make_version_0(path);
  {
    SqliteStorage storage(path);
    LogCapture log(LogLevel::INFO);
    // The exception does not mean that the upgrade failed. It comes after the new schema has been
    // stored and tells the caller that the content must be fetched again.
    EXPECT_THROW(storage.check_version(), DatabaseResyncRequiredError);
    EXPECT_EQ(log.messages(LogLevel::INFO),
              std::vector<std::string>{"Upgrading database version from 0 to " + CURRENT_VERSION + "..."});
  }
  SqliteStorage storage(path);
  // Read through a newly opened storage, so these values are in the file and not just in the
  // connection that threw.
  EXPECT_EQ(storage.config().get_config_value("DB_VERSION"), CURRENT_VERSION);
  // An update count of zero makes the next sync start from the beginning. The stored count of 1234
  // would have skipped the notes that were just dropped.
  EXPECT_EQ(storage.config().get_config_value("USN"), "0");
  // Account settings survive, so a full sync can follow without signing in again.
  EXPECT_EQ(storage.config().get_config_value("auth_token"), "S=s1:U=1");
  EXPECT_EQ(storage.config().get_config_value("user"), "alice");
  EXPECT_EQ(storage.config().get_config_value("last_connection_tasks"), "0");
  auto tables = ALL_TABLES;
  tables.insert("extra");
  EXPECT_EQ(schema_names(storage, "table"), tables);
  EXPECT_EQ(schema_names(storage, "index"), ALL_INDEXES);
  int notebooks = 0;
  storage.notebooks().iter_notebooks([&](Notebook&&) { ++notebooks; });
  EXPECT_EQ(notebooks, 0);
  EXPECT_TRUE(storage.notes().get_notes_for_sync().empty());
  SqliteStatement& extra = storage.connection()->prepare("SELECT x FROM extra");
  ASSERT_TRUE(extra.step());
  EXPECT_EQ(extra.text("x"), "kept");
  extra.reset();

  // The next open finds the current version and changes nothing.
  LogCapture log(LogLevel::DEBUG);
  EXPECT_NO_THROW(storage.check_version());
  // A current database passes without a single message, even at DEBUG, so calling check_version on
  // every start is cheap.
  EXPECT_TRUE(log.records().empty());
}

// A missing DB_VERSION row counts as version 0; the full resync that follows must also
// fetch the linked notebooks' notes again, so their update counts start over too.
TEST(CheckVersion, MissingVersionRowResetsLinkedNotebookUpdateCounts) {
  TempDir dir;
  const auto path = dir / "lost-version.db";
  {
    SqliteStorage storage = make_database(path);
    storage.config().set_config_value("USN", "500");
    LinkedNotebook link;
    // Two links with different counts, so a reset that reached just one row would be noticed.
    for (const char* guid : {"link1", "link2"}) {
      link.__set_guid(guid);
      storage.notebooks().add_linked_notebook(link, make_notebook(std::string("nb-") + guid, guid));
    }
    storage.notebooks().set_linked_notebook_usn("link1", 77);
    storage.notebooks().set_linked_notebook_usn("link2", 12);
  }
  // Run after the block has closed the storage, so the change comes from outside as it would with
  // another program.
  run_sql(path, "DELETE FROM config WHERE name = 'DB_VERSION';");
  SqliteStorage storage(path);
  EXPECT_THROW(storage.check_version(), DatabaseResyncRequiredError);
  EXPECT_EQ(storage.config().get_config_value("USN"), "0");
  // The main count and the counts of the links are kept in different tables, and both must be
  // zero. A link left at 77 would ask for later changes only.
  EXPECT_EQ(storage.notebooks().get_linked_notebook_usn("link1"), 0);
  EXPECT_EQ(storage.notebooks().get_linked_notebook_usn("link2"), 0);
  EXPECT_EQ(storage.config().get_config_value("DB_VERSION"), CURRENT_VERSION);
}

TEST(CheckVersion, VersionFiveAddsTaskTablesWithoutResync) {
  TempDir dir;
  const auto path = dir / "v5.db";
  make_version_5(path);
  SqliteStorage storage(path);
  EXPECT_NO_THROW(storage.check_version());
  EXPECT_EQ(schema_names(storage, "table"), ALL_TABLES);
  EXPECT_EQ(schema_names(storage, "index"), ALL_INDEXES);
  EXPECT_EQ(storage.config().get_config_value("DB_VERSION"), CURRENT_VERSION);
  // Nothing was dropped in this upgrade, so the update count stays and the next sync carries on
  // from 99.
  EXPECT_EQ(storage.config().get_config_value("USN"), "99");
  // The setting that goes with the new task tables starts at zero.
  EXPECT_EQ(storage.config().get_config_value("last_connection_tasks"), "0");
  int notebooks = 0;
  storage.notebooks().iter_notebooks([&](Notebook&&) { ++notebooks; });
  EXPECT_EQ(notebooks, 1);
}

TEST(CheckVersion, NewerVersionIsRefusedUnchangedAndGarbageFails) {
  TempDir dir;
  const auto path = dir / "v8.db";
  {
    SqliteStorage storage = make_database(path);
    // Computed from the constant, so the case stays "one too new" when the current version is
    // raised.
    const std::string newer = std::to_string(config::CURRENT_DB_VERSION + 1);
    storage.config().set_config_value("DB_VERSION", newer);
    storage.notes().add_note(make_note("n", "t", "nb"));
    try {
      storage.check_version();
      FAIL() << "a newer database was accepted";
    } catch (const DatabaseTooNewError& e) {
      EXPECT_EQ(e.version, config::CURRENT_DB_VERSION + 1);
      EXPECT_EQ(std::string(e.what()), "Database version " + newer + " was created by a newer version of Varnholt");
    }
    // The direct call refuses as well, so the protection does not depend on going through
    // check_version.
    EXPECT_THROW(storage.upgrade_db(config::CURRENT_DB_VERSION + 1), DatabaseTooNewError);
    // Neither refusal wrote anything: the version and the note are as before, and the newer
    // program can still use the file.
    EXPECT_EQ(storage.config().get_config_value("DB_VERSION"), newer);
    EXPECT_EQ(storage.notes().get_notes_count(), 1);

    storage.config().set_config_value("DB_VERSION", "six");
    // Text that is no number is an error of its own, not version zero. Taken as zero it would have
    // dropped the note that is counted next.
    EXPECT_THROW(storage.check_version(), VarnholtError);
    EXPECT_EQ(storage.notes().get_notes_count(), 1);
  }
  // A database without the settings table fails on the first query and is not altered.
  const auto bare = dir / "bare.db";
  run_sql(bare, "CREATE TABLE notes(guid TEXT);");
  SqliteStorage storage(bare);
  // A missing settings table is different from a missing version row: the first is an SQL error,
  // the second counts as version zero.
  EXPECT_THROW(storage.check_version(), DatabaseError);
  EXPECT_EQ(schema_names(storage, "table"), std::set<std::string>{"notes"});
}

TEST(UpgradeDb, EveryStepFromEachOldVersionEndsInTheCurrentSchema) {
  // Every pass starts from a fresh folder and enters the chain of upgrade steps at a different
  // place, so a step that relied on an earlier one having just run would fail here.
  for (int version : {1, 2, 3, 4}) {
    TempDir dir;
    const auto path = dir / "old.db";
    run_sql(path,
            "CREATE TABLE notebooks(guid TEXT PRIMARY KEY, name TEXT, stack TEXT);"
            "CREATE TABLE notes(guid TEXT PRIMARY KEY, title TEXT, notebook_guid TEXT, is_active BOOLEAN, "
            "raw_note BLOB);"
            "CREATE TABLE config(name TEXT PRIMARY KEY, value TEXT);"
            "CREATE INDEX idx_notes ON notes(notebook_guid, is_active);"
            "INSERT INTO notes VALUES ('n', 't', 'nb', 1, X'00');"
            "INSERT INTO config VALUES ('DB_VERSION', '" + std::to_string(version) + "');");
    // What each later version had added already.
    if (version >= 3) run_sql(path, "CREATE INDEX idx_notes_title ON notes(title COLLATE NOCASE);");
    // A step must meet the schema it expects. Leaving these objects out for version 4 would
    // describe a database that did not exist in that form.
    if (version >= 4) {
      run_sql(path,
              "CREATE TABLE notebooks_linked(guid TEXT PRIMARY KEY, notebook_guid TEXT, usn INT DEFAULT 0);"
              "CREATE INDEX idx_notebooks_linked ON notebooks_linked(guid, notebook_guid);");
    }
    SqliteStorage storage(path);
    // From version 1 onward the upgrade does not demand a full sync; that is reserved for version
    // zero.
    EXPECT_NO_THROW(storage.check_version()) << version;
    EXPECT_EQ(schema_names(storage, "table"), ALL_TABLES) << version;
    EXPECT_EQ(schema_names(storage, "index"), ALL_INDEXES) << version;
    // The note is counted without being decoded, so its placeholder byte is good enough to show
    // that the row survived.
    EXPECT_EQ(storage.notes().get_notes_count(), 1) << version;
  }
}

// tests/fixtures/database_v6.db was written by the release before version 7: init-db and
// one sync of a small fake account (5 notes, a linked notebook with 1 note), in which the
// note "Summary 5" failed to download and waits in the queue.
TEST(UpgradeDb, DatabaseOfThePreviousReleaseKeepsEveryNoteWithoutResync) {
  TempDir dir;
  const auto path = dir / "v6.db";
  // The upgrade writes to the file, so it works on a copy and the fixture stays at its old version
  // for the next run.
  std::filesystem::copy_file(std::filesystem::path(VARNHOLT_TEST_SOURCE_DIR) / "tests/fixtures/database_v6.db", path);
  std::map<std::string, std::string> before;
  {
    SqliteStorage storage(path);
    ASSERT_EQ(storage.config().get_config_value("DB_VERSION"), "6");
    // Reads the old schema before check_version has run, to have contents to compare with. A
    // corrupt record would give an empty optional, so this relies on the fixture being readable.
    storage.notes().check_notes(false, [&](std::optional<Note>&& note) { before[note->guid] = note->content; });
  }
  // Six notes in total, less the one that waits without a record.
  ASSERT_EQ(before.size(), 5u);

  SqliteStorage storage(path);
  {
    LogCapture log(LogLevel::INFO);
    EXPECT_NO_THROW(storage.check_version());
    EXPECT_EQ(log.messages(LogLevel::INFO),
              std::vector<std::string>{"Upgrading database version from 6 to " + CURRENT_VERSION + "..."});
  }
  EXPECT_EQ(storage.config().get_config_value("DB_VERSION"), CURRENT_VERSION);
  EXPECT_EQ(storage.config().get_config_value("USN"), "14");
  std::map<std::string, std::string> after;
  storage.notes().check_notes(false, [&](std::optional<Note>&& note) { after[note->guid] = note->content; });
  // Compares GUIDs and contents together, so a lost, added or altered note would fail.
  EXPECT_EQ(after, before);
  const std::vector<NoteForSync> waiting = storage.notes().get_notes_for_sync();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].title, "Summary 5");
  EXPECT_EQ(schema_names(storage, "index"), ALL_INDEXES);
  EXPECT_EQ(storage.integrity_check(), "ok");

  // A note of the old file changed on the service keeps its record while it waits.
  const std::string guid = before.begin()->first;
  Note changed;
  changed.__set_guid(guid);
  changed.__set_title("Changed");
  // One above the stored count of 14, and so newer than the notes in the file.
  changed.__set_updateSequenceNum(15);
  storage.notes().add_notes_for_sync({changed});
  EXPECT_EQ(storage.notes().get_notes_for_sync().size(), 2u);
  std::size_t readable = 0;
  storage.notes().check_notes(false, [&](std::optional<Note>&& note) { readable += note.has_value(); });
  // The changed note is queued and its old record still decodes, so all five remain readable
  // during the wait.
  EXPECT_EQ(readable, 5u);
}

// A version 7 database that an older program renumbered to 6 and then wrote to in its own
// way: the upgrade runs again and queues what that program left without a record.
TEST(UpgradeDb, VersionStepRunsAgainAfterAnOlderProgramRenumbered) {
  TempDir dir;
  const auto path = dir / "relabelled.db";
  {
    SqliteStorage storage = make_database(path);
    storage.notes().add_note(versioned_note("kept", "Kept", "nb", 4));
  }
  // The insert names no raw_note, so the row has an empty record, which is how the older program
  // marked a note to be downloaded. The tables and indexes of the newer schema are already there,
  // so the upgrade step must cope with finding them.
  run_sql(path,
          "UPDATE config SET value = '6' WHERE name = 'DB_VERSION';"
          "REPLACE INTO notes(guid, title, notebook_guid) VALUES ('stub', 'Stub', 'nb');");
  SqliteStorage storage(path);
  EXPECT_NO_THROW(storage.check_version());
  EXPECT_EQ(storage.config().get_config_value("DB_VERSION"), CURRENT_VERSION);
  // The row without a record is queued, while the note that has one is not fetched again.
  EXPECT_EQ(queued_guids(storage.notes()), std::vector<std::string>{"stub"});
  EXPECT_EQ(storage.notes().get_notes_count(), 1);
  EXPECT_EQ(schema_names(storage, "index"), ALL_INDEXES);
}

TEST(IntegrityCheck, SoundDatabaseReportsOk) {
  TempDir dir;
  SqliteStorage storage = make_database(dir / "db");
  storage.notes().add_note(make_note("n", "t", "nb"));
  // SQLite answers its integrity check with the single word "ok"; the storage passes that text on
  // unchanged.
  EXPECT_EQ(storage.integrity_check(), "ok");
}

}  // namespace
}  // namespace varnholt
