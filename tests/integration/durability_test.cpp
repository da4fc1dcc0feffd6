// What kills, failing downloads and a second run leave in the database, end to end: a
// changed note keeps its last good copy until the new version is stored, one sync runs per
// database, a forced init-db replaces the old file only with a complete new one, and an
// expunged linked notebook goes together with its notes, and a replaced or expunged note
// is kept in the history exactly once. Kills land at exact system calls
// through strace's fault injection, so no test hook lives in the program.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/storage_fixtures.h"
#include "fake_content.h"
#include "fake_service_process.h"
#include "run_command.h"
#include "varnholt/common/config.h"
#include "varnholt/storage/note_storage.h"

namespace varnholt {
namespace {

namespace edam = evernote::edam;
namespace fs = std::filesystem;
using fake::FakeServiceConfig;
using fake::FakeServiceProcess;
using fake::FaultKind;
using fake::make_fault;
using nlohmann::json;
using testing::CommandOptions;
using testing::CommandResult;
using testing::log_lines;
using testing::run_command;
using testing::TempDir;
using Lines = std::vector<std::string>;

// The exit status of a run that strace's injected SIGKILL ended.
constexpr int KILLED = 128 + 9;
// More calls than any of these runs makes: a loop over kill points that gets here is broken.
constexpr int MAX_KILL_POINT = 400;

bool contains(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string enml(const std::string& text) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<!DOCTYPE en-note SYSTEM \"http://xml.evernote.com/pub/enml2.dtd\"><en-note><div>" +
         text + "</div></en-note>";
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

FakeServiceConfig small_account(int linked_notebooks) {
  FakeServiceConfig config;
  config.size.notes = 6;
  config.size.linked_notebooks = linked_notebooks;
  config.size.linked_notes = 3;
  config.size.tasks = 0;
  return config;
}

class DurabilityTest : public ::testing::Test {
 protected:
  explicit DurabilityTest(FakeServiceConfig config = small_account(0)) : service(std::move(config)) {
    database = dir / "sync.db";
    const CommandResult init = varnholt({"init-db", "--database", database.string(), "--token", service.token()});
    EXPECT_EQ(init.exit_status, 0) << init.stderr_text;
  }

  CommandResult varnholt(const std::vector<std::string>& args) {
    return run_command(with_program(args), options());
  }
  // Runs varnholt under strace, which kills it (SIGKILL) at the `n`th call of `syscall`
  // in any of its threads. A run that makes fewer calls ends normally.
  CommandResult varnholt_killed_at(const std::string& syscall, int n, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/strace", "-f",          "-qq", "-o", "/dev/null", "-e", "trace=" + syscall,
                                  "-e",              "inject=" + syscall + ":signal=KILL:when=" + std::to_string(n)};
    const std::vector<std::string> program = with_program(args);
    argv.insert(argv.end(), program.begin(), program.end());
    return run_command(argv, options());
  }
  // Runs sync to its end and returns its log lines.
  Lines sync() {
    const CommandResult result = varnholt({"sync", "--database", database.string()});
    EXPECT_EQ(result.exit_status, 0) << result.stderr_text;
    return log_lines(result.stderr_text);
  }
  // Every ENEX file that a fresh export writes, concatenated.
  std::string export_enex() {
    static int runs = 0;
    const fs::path output = dir / ("export-" + std::to_string(++runs));
    const CommandResult result = varnholt({"export", "--database", database.string(), output.string()});
    EXPECT_EQ(result.exit_status, 0) << result.stderr_text;
    std::string text;
    for (const auto& entry : fs::recursive_directory_iterator(output)) {
      if (entry.path().extension() == ".enex") text += read_file(entry.path());
    }
    fs::remove_all(output);
    return text;
  }

  // The database file as it is now, to come back to before each kill.
  fs::path save_copy(const std::string& name) {
    const fs::path copy = dir / name;
    fs::copy_file(database, copy, fs::copy_options::overwrite_existing);
    return copy;
  }
  // Puts a saved copy back, dropping whatever a killed run left beside the file.
  void restore(const fs::path& copy) {
    for (const char* suffix : {"-journal", ".init-tmp", ".init-tmp-journal"}) fs::remove(database.string() + suffix);
    fs::copy_file(copy, database, fs::copy_options::overwrite_existing);
  }

  SqliteStorage storage() { return SqliteStorage(database); }
  std::string config(const char* name) { return storage().config().get_config_value(name); }
  std::int64_t stored_notes() {
    SqliteStorage db = storage();
    return db.notes().get_notes_count(true) + db.notes().get_notes_count(false);
  }
  bool is_queued(const std::string& guid) {
    for (const NoteForSync& note : storage().notes().get_notes_for_sync()) {
      if (note.guid == guid) return true;
    }
    return false;
  }
  // Rows of a notebook, downloaded or waiting.
  std::int64_t note_rows_of_notebook(const std::string& notebook_guid) {
    SqliteStorage db = storage();
    SqliteStatement& query = db.connection()->prepare("SELECT COUNT(*) AS n FROM notes WHERE notebook_guid = ?");
    query.bind(1, notebook_guid).step();
    return query.integer("n");
  }
  // An active note of the account's own notebooks: (guid, title).
  std::pair<std::string, std::string> some_active_note() {
    const json account = service.account();
    for (const auto& note : account["notes"]) {
      if (note["active"].get<bool>()) return {note["guid"], note["title"]};
    }
    ADD_FAILURE() << "no active note";
    return {};
  }

  TempDir dir;
  FakeServiceProcess service;
  fs::path database;

 private:
  CommandOptions options() const {
    CommandOptions options;
    options.set_env = {{"VARNHOLT_SERVICE_URL", service.url()}};
    options.timeout = std::chrono::minutes(3);
    return options;
  }
  static std::vector<std::string> with_program(const std::vector<std::string>& args) {
    std::vector<std::string> argv{VARNHOLT_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
};

// A changed note whose download always fails: export, manage list and manage check still
// see its previous version after the sync, also when that sync is killed at any of its
// durable writes; the download stays pending and the next sync fetches it once it can.
TEST_F(DurabilityTest, ChangedNoteKeepsItsLastGoodCopyUntilTheNewOneIsStored) {
  const auto [guid, title] = some_active_note();
  service.update_note(guid, {{"content", enml("first version")}});
  sync();
  const std::int64_t notes = stored_notes();
  const std::string usn_before = config("USN");
  service.update_note(guid, {{"content", enml("second version")}});
  auto failing = make_fault(FaultKind::user_exception, "getNote", -1);
  failing.error_code = 2;  // BAD_DATA_FORMAT: counted by the download's own attempts
  service.inject_fault(failing);
  const fs::path before = save_copy("before-change.db");

  for (int n = 1;; ++n) {
    ASSERT_LT(n, MAX_KILL_POINT);
    restore(before);
    const CommandResult run = varnholt_killed_at("fdatasync", n, {"sync", "--database", database.string()});
    SCOPED_TRACE("killed at fdatasync " + std::to_string(n) + ": " + run.stderr_text);
    const std::string enex = export_enex();
    EXPECT_NE(enex.find("first version"), std::string::npos);
    EXPECT_EQ(enex.find("second version"), std::string::npos);
    EXPECT_EQ(stored_notes(), notes);
    const CommandResult list = varnholt({"manage", "list", "--all", "--database", database.string()});
    EXPECT_TRUE(contains(log_lines(list.stderr_text), "INFO: - '" + title + "'")) << list.stderr_text;
    const CommandResult check = varnholt({"manage", "check", "--database", database.string()});
    EXPECT_EQ(check.exit_status, 0) << check.stderr_text;
    // Either the change is not applied yet (the next sync reads it again) or it waits.
    EXPECT_TRUE(is_queued(guid) || config("USN") == usn_before);
    if (run.exit_status != KILLED) {
      EXPECT_EQ(run.exit_status, 3);  // the skipped note leaves the backup incomplete
      EXPECT_TRUE(is_queued(guid));
      break;
    }
  }

  service.clear_faults();
  const Lines lines = sync();
  EXPECT_TRUE(contains(lines, "INFO: 1 note(s) to download...")) << ::testing::PrintToString(lines);
  const std::string enex = export_enex();
  EXPECT_NE(enex.find("second version"), std::string::npos);
  EXPECT_EQ(enex.find("first version"), std::string::npos);
  EXPECT_FALSE(is_queued(guid));
  EXPECT_EQ(stored_notes(), notes);
}

// A second sync started while the first waits for a late reply waits for it, then stores
// the newest version; the older reply never overwrites it.
TEST_F(DurabilityTest, SecondSyncWaitsAndTheNewestVersionStays) {
  const auto [guid, title] = some_active_note();
  sync();
  service.update_note(guid, {{"content", enml("second version")}});
  auto late = make_fault(FaultKind::late_reply, "getNote", 1);
  late.delay_ms = 4000;
  service.inject_fault(late);

  CommandResult first;
  std::thread first_run([&] { first = varnholt({"sync", "--database", database.string()}); });
  // The first sync has asked for the note once the fault is used up.
  for (int i = 0; i < 600 && !service.control("GET", "/__control/faults").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(service.control("GET", "/__control/faults").empty());
  // The fault is taken just before the reply is made; give that a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  service.update_note(guid, {{"content", enml("third version")}});
  const CommandResult second = varnholt({"sync", "--database", database.string()});
  first_run.join();

  EXPECT_EQ(first.exit_status, 0) << first.stderr_text;
  EXPECT_EQ(second.exit_status, 0) << second.stderr_text;
  EXPECT_TRUE(contains(log_lines(second.stderr_text),
                       "WARNING: Database sync.db is in use by another sync, waiting up to 60 seconds for it to "
                       "end..."))
      << second.stderr_text;
  const std::string enex = export_enex();
  EXPECT_NE(enex.find("third version"), std::string::npos);
  EXPECT_EQ(enex.find("second version"), std::string::npos);
  const Lines again = sync();
  EXPECT_TRUE(contains(again, "INFO: User notebooks are up to date, nothing to sync!"));
  EXPECT_TRUE(contains(again, "INFO: 0 note(s) to download..."));
}

// What the database holds of one note: its current text (empty when it has no record)
// and the texts of its kept versions with why each left.
struct NoteState {
  std::string current;
  std::vector<std::pair<std::string, std::string>> kept;  // text, reason
};

std::string marker_in(const std::string& content) {
  for (const char* marker : {"old text", "new text"}) {
    if (content.find(marker) != std::string::npos) return marker;
  }
  return "other";
}

NoteState note_state(SqliteStorage& storage, const std::string& guid) {
  NoteState state;
  storage.notes().check_notes(false, [&](std::optional<edam::Note>&& note) {
    if (note && note->guid == guid) state.current = marker_in(note->content);
  });
  for (const NoteVersion& version : storage.history().note_versions(guid)) {
    state.kept.emplace_back(marker_in(decode_version(*storage.history().read_version(version.id)).content),
                            version.reason);
  }
  return state;
}

// A sync that keeps replaced and expunged notes in the history, killed at each of its
// durable writes: every note is either as it was or in the history with its replacement
// stored, never lost and never kept twice, also after the next sync completes it.
TEST_F(DurabilityTest, KilledSyncKeepsEachReplacedNoteOnceOrNotAtAll) {
  const json account = service.account();
  std::vector<std::string> changed, expunged;
  for (const auto& note : account["notes"]) {
    if (!note["active"].get<bool>()) continue;
    (changed.size() < 2 ? changed : expunged).push_back(note["guid"]);
    if (expunged.size() == 1) break;
  }
  ASSERT_EQ(changed.size(), 2u);
  ASSERT_EQ(expunged.size(), 1u);
  for (const auto& guid : {changed[0], changed[1], expunged[0]}) {
    service.update_note(guid, {{"content", enml("old text")}});
  }
  sync();
  for (const auto& guid : changed) service.update_note(guid, {{"content", enml("new text")}});
  service.expunge_note(expunged[0]);
  const fs::path before = save_copy("before-history.db");

  const auto expect_sound = [&](bool complete) {
    SqliteStorage db = storage();
    for (const std::string& guid : changed) {
      const NoteState state = note_state(db, guid);
      using Kept = std::vector<std::pair<std::string, std::string>>;
      const bool as_it_was = state.current == "old text" && state.kept.empty();
      const bool replaced = state.current == "new text" && state.kept == Kept{{"old text", "changed"}};
      EXPECT_TRUE(complete ? replaced : as_it_was || replaced)
          << guid << ": " << state.current << ", " << state.kept.size() << " kept";
    }
    const NoteState gone = note_state(db, expunged[0]);
    const bool still_there = gone.current == "old text" && gone.kept.empty();
    const bool kept = gone.current.empty() && gone.kept == std::vector<std::pair<std::string, std::string>>{
                                                              {"old text", "expunged"}};
    EXPECT_TRUE(complete ? kept : still_there || kept) << gone.current << ", " << gone.kept.size() << " kept";
  };

  int kills = 0;
  for (int n = 1;; ++n) {
    ASSERT_LT(n, MAX_KILL_POINT);
    restore(before);
    const CommandResult run = varnholt_killed_at("fdatasync", n, {"sync", "--database", database.string()});
    SCOPED_TRACE("killed at fdatasync " + std::to_string(n) + ": " + run.stderr_text);
    expect_sound(false);
    sync();
    expect_sound(true);
    if (run.exit_status != KILLED) {
      EXPECT_EQ(run.exit_status, 0);
      break;
    }
    ++kills;
  }
  EXPECT_GT(kills, 2);
}

// init-db --force killed at any step after the login leaves the old database intact and
// usable, or the complete new one; never neither, never half of one.
TEST_F(DurabilityTest, KilledForcedInitDbLeavesTheOldDatabaseOrTheCompleteNewOne) {
  sync();
  const std::int64_t old_notes = stored_notes();
  ASSERT_GT(old_notes, 0);
  const std::string old_usn = config("USN");
  const fs::path old_copy = save_copy("old.db");
  const std::string token = service.token();
  const std::vector<std::string> init{"init-db", "--database", database.string(), "--force", "--token", token};

  for (const std::string syscall : {"rename", "unlink", "fdatasync", "fsync", "pwrite64"}) {
    int kills = 0;
    for (int n = 1;; ++n) {
      ASSERT_LT(n, MAX_KILL_POINT);
      restore(old_copy);
      const CommandResult run = varnholt_killed_at(syscall, n, init);
      SCOPED_TRACE(syscall + " " + std::to_string(n) + ": " + run.stderr_text);
      if (stored_notes() > 0) {
        EXPECT_EQ(stored_notes(), old_notes);
        EXPECT_EQ(config("USN"), old_usn);
        const CommandResult check = varnholt({"manage", "check", "--database", database.string()});
        EXPECT_EQ(check.exit_status, 0) << check.stderr_text;
      } else {
        SqliteStorage fresh = storage();
        EXPECT_EQ(fresh.config().get_config_value("DB_VERSION"), std::to_string(config::CURRENT_DB_VERSION));
        EXPECT_EQ(fresh.config().get_config_value("USN"), "0");
        EXPECT_EQ(fresh.config().get_config_value("auth_token"), token);
        EXPECT_EQ(fresh.config().get_config_value("user"), "testuser");
        EXPECT_EQ(fresh.config().get_config_value("backend"), "evernote");
        EXPECT_EQ(fresh.config().get_config_value("last_connection_tasks"), "0");
        EXPECT_EQ(fresh.integrity_check(), "ok");
      }
      if (run.exit_status != KILLED) {
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(stored_notes(), 0);
        break;
      }
      ++kills;
      // The rename is the one step that puts the new file in place.
      if (syscall == "rename" && n == 1) {
        EXPECT_EQ(stored_notes(), old_notes);
      }
    }
    EXPECT_GT(kills, 0) << syscall;
  }
  // A run after a killed one clears what that left beside the database.
  restore(old_copy);
  std::ofstream(database.string() + ".init-tmp") << "left by a killed run";
  EXPECT_EQ(varnholt(init).exit_status, 0);
  EXPECT_FALSE(fs::exists(database.string() + ".init-tmp"));
  // The new database fills up again from the account.
  sync();
  EXPECT_EQ(stored_notes(), old_notes);
}

class LinkedDurabilityTest : public DurabilityTest {
 protected:
  LinkedDurabilityTest() : DurabilityTest(small_account(1)) {}
};

// An expunged linked notebook killed at any durable write of its sync: after the next sync
// neither its notebook nor any of its notes is left.
TEST_F(LinkedDurabilityTest, KilledLinkedNotebookExpungeLeavesNoOrphans) {
  sync();
  const json link = service.account()["linked_notebooks"].at(0);
  const std::string notebook_guid = link["notebook_guid"];
  ASSERT_GT(note_rows_of_notebook(notebook_guid), 0);
  const fs::path linked = save_copy("linked.db");
  service.expunge_linked_notebook(link["guid"]);

  for (int n = 1;; ++n) {
    ASSERT_LT(n, MAX_KILL_POINT);
    restore(linked);
    const CommandResult run = varnholt_killed_at("fdatasync", n, {"sync", "--database", database.string()});
    SCOPED_TRACE("killed at fdatasync " + std::to_string(n) + ": " + run.stderr_text);
    if (run.exit_status == KILLED) sync();
    EXPECT_EQ(note_rows_of_notebook(notebook_guid), 0);
    std::int64_t notebook_rows = 0;
    storage().notebooks().iter_notebooks([&](edam::Notebook&& nb) { notebook_rows += nb.guid == notebook_guid; });
    EXPECT_EQ(notebook_rows, 0);
    if (run.exit_status != KILLED) {
      EXPECT_EQ(run.exit_status, 0);
      break;
    }
  }
}

FakeServiceConfig account_of_many_notes() {
  FakeServiceConfig config = small_account(0);
  config.size.notes = 12;
  config.size.attachment_bytes = 4096;
  return config;
}

class BatchDurabilityTest : public DurabilityTest {
 protected:
  BatchDurabilityTest() : DurabilityTest(account_of_many_notes()) {}

  // Every stored note, by GUID, decoded.
  std::map<std::string, edam::Note> stored_records() {
    SqliteStorage db = storage();
    std::map<std::string, edam::Note> records;
    const auto keep = [&](edam::Note&& note) { records[note.guid] = std::move(note); };
    std::vector<std::string> notebooks;
    db.notebooks().iter_notebooks([&](edam::Notebook&& nb) { notebooks.push_back(nb.guid); });
    for (const std::string& notebook : notebooks) db.notes().iter_notes(notebook, keep);
    db.notes().iter_notes_trash(keep);
    return records;
  }
  // The database holds every note of the account, whole and current, and waits for none.
  void expect_complete_backup(const json& account) {
    const std::map<std::string, edam::Note> records = stored_records();
    EXPECT_EQ(records.size(), account["notes"].size());
    for (const auto& expected : account["notes"]) {
      const auto found = records.find(expected["guid"].get<std::string>());
      if (found == records.end()) {
        ADD_FAILURE() << "missing " << expected["guid"];
        continue;
      }
      const edam::Note& note = found->second;
      EXPECT_EQ(note.title, expected["title"].get<std::string>());
      EXPECT_EQ(note.content, expected["content"].get<std::string>());
      EXPECT_EQ(note.active, expected["active"].get<bool>());
      EXPECT_EQ(note.updateSequenceNum, expected["usn"].get<int>());
      ASSERT_EQ(note.resources.size(), expected["resources"].size()) << note.guid;
      for (std::size_t i = 0; i < note.resources.size(); ++i) {
        const edam::Data& data = note.resources[i].data;
        EXPECT_EQ(data.body.size(), expected["resources"][i]["size"].get<std::size_t>()) << note.guid;
        EXPECT_EQ(fake::to_hex(fake::md5(data.body)), expected["resources"][i]["hash"].get<std::string>())
            << note.guid;
      }
    }
    EXPECT_TRUE(storage().notes().get_notes_for_sync().empty());
    EXPECT_EQ(config("USN"), std::to_string(account["update_count"].get<std::int64_t>()));
  }
};

// The first sync of an account killed at its disk flushes and at its file writes, in the
// middle of the batches of downloaded notes among them: the database stays sound, and the
// next sync ends with every note present and correct.
TEST_F(BatchDurabilityTest, SyncKilledInTheMiddleOfABatchIsCompletedByTheNextSync) {
  const json account = service.account("", true);
  ASSERT_EQ(account["notes"].size(), 13u);  // with the one in the trash
  const fs::path empty = save_copy("empty.db");
  // Strides prime to the four flushes of a commit and to the writes of one note, so the
  // kills land at every step of a commit and all through the writing of batches.
  for (const auto& [syscall, stride] : {std::pair<std::string, int>{"fdatasync", 3}, {"pwrite64", 11}}) {
    int kills = 0;
    for (int n = 1;; n += stride) {
      ASSERT_LT(n, MAX_KILL_POINT * stride);
      restore(empty);
      const CommandResult run = varnholt_killed_at(syscall, n, {"sync", "--database", database.string()});
      SCOPED_TRACE("killed at " + syscall + " " + std::to_string(n) + ": " + run.stderr_text);
      EXPECT_EQ(storage().integrity_check(), "ok");
      if (run.exit_status != KILLED) {
        EXPECT_EQ(run.exit_status, 0);
        expect_complete_backup(account);
        break;
      }
      ++kills;
      sync();
      expect_complete_backup(account);
    }
    EXPECT_GT(kills, 0) << syscall;
  }
}

// tests/fixtures/database_v6.db was written by the release before the current schema:
// init-db and one sync of this account, in which one note failed to download.
TEST(PreviousRelease, DatabaseUpgradesInPlaceKeepingEveryNoteWithoutResync) {
  FakeServiceConfig config;
  config.size.notes = 4;
  config.size.attachment_bytes = 256;
  config.size.linked_notes = 1;
  config.size.tasks = 0;
  FakeServiceProcess service(config);
  TempDir dir;
  const fs::path database = dir / "v6.db";
  fs::copy_file(fs::path(VARNHOLT_TEST_SOURCE_DIR) / "tests/fixtures/database_v6.db", database);
  const std::int64_t notes = SqliteStorage(database).notes().get_notes_count(true);
  ASSERT_EQ(notes, 5);

  CommandOptions options;
  options.set_env = {{"VARNHOLT_SERVICE_URL", service.url()}};
  const CommandResult result =
      testing::run_varnholt({"sync", "--database", database.string(), "--token", service.token()}, options);
  ASSERT_EQ(result.exit_status, 0) << result.stderr_text;
  const Lines lines = log_lines(result.stderr_text);
  EXPECT_TRUE(contains(lines, "INFO: Upgrading database version from 6 to " +
                                  std::to_string(config::CURRENT_DB_VERSION) + "..."))
      << result.stderr_text;
  EXPECT_TRUE(contains(lines, "INFO: User notebooks are up to date, nothing to sync!"));
  // Only the note that the old release could not download (a trashed one) is fetched.
  EXPECT_TRUE(contains(lines, "INFO: 1 note(s) to download..."));
  SqliteStorage storage(database);
  EXPECT_EQ(storage.notes().get_notes_count(true) + storage.notes().get_notes_count(false), notes + 1);
  EXPECT_EQ(storage.config().get_config_value("DB_VERSION"), std::to_string(config::CURRENT_DB_VERSION));
  EXPECT_EQ(storage.config().get_config_value("USN"), "14");
}

}  // namespace
}  // namespace varnholt
