// `varnholt sync` end to end against the fake service: incremental runs, expunges,
// linked notebooks, the one-run token, tasks, network faults and crash safety.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../support/storage_fixtures.h"
#include "fake_service_process.h"
#include "run_command.h"
#include "varnholt/storage/note_storage.h"

namespace varnholt {
namespace {

namespace edam = evernote::edam;
using fake::FakeServiceConfig;
using fake::FakeServiceProcess;
using fake::FaultKind;
using fake::make_fault;
using nlohmann::json;
using testing::CommandOptions;
using testing::CommandResult;
using testing::log_lines;
using testing::run_varnholt;
using testing::TempDir;
using Lines = std::vector<std::string>;

bool contains(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool contains_prefix(const Lines& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

const std::string ZERO_SUMMARY =
    "INFO: Sync summary: notes_queued=0, updated_or_added_notebooks=0, updated_or_added_notes=0, "
    "updated_or_added_tasks=0, updated_or_added_reminders=0, expunged_notebooks=0, expunged_linked_notebooks=0, "
    "expunged_notes=0, expunged_tasks=0, expunged_reminders=0, skipped_notes=0";

FakeServiceConfig config_of(int notes, int linked_notebooks = 1, int linked_notes = 2) {
  FakeServiceConfig config;
  config.size.notes = notes;
  config.size.linked_notebooks = linked_notebooks;
  config.size.linked_notes = linked_notes;
  return config;
}

class SyncTest : public ::testing::Test {
 protected:
  explicit SyncTest(FakeServiceConfig config = config_of(10)) : service(std::move(config)) {
    database = (dir.path() / "sync.db").string();
    const CommandResult init = varnholt({"init-db", "--database", database, "--token", service.token()});
    EXPECT_EQ(init.exit_status, 0) << init.stderr_text;
  }

  CommandResult varnholt(std::vector<std::string> args, std::chrono::milliseconds timeout = std::chrono::minutes(3)) {
    CommandOptions options;
    options.set_env = {{"VARNHOLT_SERVICE_URL", service.url()}};
    options.timeout = timeout;
    return run_varnholt(args, options);
  }
  // Runs sync with extra options; returns its log lines ("LEVEL: message").
  Lines sync(std::vector<std::string> extra = {}, int expected_status = 0) {
    std::vector<std::string> args{"sync", "--database", database};
    args.insert(args.end(), extra.begin(), extra.end());
    const CommandResult result = varnholt(args);
    EXPECT_EQ(result.exit_status, expected_status) << result.stderr_text;
    return log_lines(result.stderr_text);
  }

  SqliteStorage storage() { return SqliteStorage(database); }
  std::string config(const char* name) { return storage().config().get_config_value(name); }
  // Every downloaded note of the database by GUID.
  std::map<std::string, edam::Note> stored_notes() {
    std::map<std::string, edam::Note> notes;
    storage().notes().check_notes(false, [&](std::optional<edam::Note>&& note) {
      ASSERT_TRUE(note.has_value());
      notes[note->guid] = std::move(*note);
    });
    return notes;
  }
  // Downloaded notes, counted without decoding (safe while a sync writes).
  std::int64_t notes_written() {
    try {
      auto db = storage();
      return db.notes().get_notes_count(true) + db.notes().get_notes_count(false);
    } catch (const std::exception&) {
      return 0;  // the database is busy for a moment
    }
  }
  std::map<std::string, std::string> stored_notebook_stacks() {
    std::map<std::string, std::string> stacks;
    storage().notebooks().iter_notebooks([&](edam::Notebook&& nb) { stacks[nb.guid] = nb.stack; });
    return stacks;
  }
  std::int64_t notes_of_notebook(const std::string& notebook_guid) {
    std::int64_t count = 0;
    storage().notes().check_notes(false, [&](std::optional<edam::Note>&& note) {
      if (note && note->notebookGuid == notebook_guid) ++count;
    });
    return count;
  }
  // Every note of the account, the linked notebooks' notes included.
  std::map<std::string, json> account_notes(bool with_content = false) {
    std::map<std::string, json> notes;
    const json account = service.account("", with_content);
    for (const auto& note : account["notes"]) notes[note["guid"]] = note;
    for (const auto& link : account["linked_notebooks"]) {
      const json shared = service.account(link["username"].get<std::string>(), with_content);
      for (const auto& note : shared["notes"]) {
        if (note["notebook_guid"] == link["notebook_guid"]) notes[note["guid"]] = note;
      }
    }
    return notes;
  }

  TempDir dir;
  FakeServiceProcess service;
  std::string database;
};

TEST_F(SyncTest, SecondSyncHasNothingToDo) {
  const Lines first = sync();
  EXPECT_TRUE(contains(first, "INFO: Synchronization completed!"));
  EXPECT_TRUE(contains_prefix(first, "INFO: Sync config: database="));
  EXPECT_TRUE(contains(first, "INFO: " + std::to_string(account_notes().size()) + " note(s) to download..."));
  EXPECT_EQ(stored_notes().size(), account_notes().size());
  EXPECT_EQ(config("USN"), std::to_string(service.account()["update_count"].get<int>()));

  const Lines second = sync();
  EXPECT_TRUE(contains(second, "INFO: User notebooks are up to date, nothing to sync!"));
  EXPECT_TRUE(contains(second, "INFO: 0 note(s) to download..."));
  EXPECT_TRUE(contains(second, ZERO_SUMMARY));
  EXPECT_FALSE(contains_prefix(second, "INFO: Updated or added"));
  EXPECT_FALSE(contains_prefix(second, "INFO: Expunged"));
}

// A database whose DB_VERSION row is gone is upgraded as from version 0: notes and
// notebooks are dropped and the next sync fetches the whole account again, the linked
// notebooks' notes included.
TEST_F(SyncTest, ResyncAfterALostVersionRowFetchesLinkedNotebooksToo) {
  sync();
  ASSERT_EQ(stored_notes().size(), account_notes().size());
  testing::run_sql(database, "DELETE FROM config WHERE name = 'DB_VERSION';");
  const Lines upgrade = sync({}, 1);
  EXPECT_TRUE(contains(upgrade, "CRITICAL: The database version has been updated. Full resync is required."));
  EXPECT_TRUE(stored_notes().empty());

  sync();
  std::set<std::string> stored;
  for (const auto& [guid, note] : stored_notes()) stored.insert(guid);
  std::set<std::string> expected;
  for (const auto& [guid, note] : account_notes()) expected.insert(guid);
  EXPECT_EQ(stored, expected);
  const json link = service.account()["linked_notebooks"].at(0);
  EXPECT_GT(notes_of_notebook(link["notebook_guid"]), 0);
}

TEST_F(SyncTest, NoteFailingFiveTimesIsSkippedThenFetchedByNextRun) {
  auto fault = make_fault(FaultKind::user_exception, "getNote", 5);
  fault.error_code = 2;  // BAD_DATA_FORMAT: no transport retry, counted by the worker
  service.inject_fault(fault);
  // An incomplete backup: exit status 3, the skipped note counted as such.
  const Lines first = sync({"--max-download-workers", "1"}, 3);
  const std::regex failed("ERROR: Failed to download note \\[(.+)\\] after 5 attempts!");
  const auto failed_line = std::find_if(first.begin(), first.end(),
                                        [&](const std::string& l) { return std::regex_match(l, failed); });
  ASSERT_NE(failed_line, first.end());
  std::smatch match;
  std::regex_match(*failed_line, match, failed);
  const std::string guid = match[1];
  const auto notes = account_notes();
  const std::string title = notes.at(guid)["title"];
  EXPECT_TRUE(
      contains(first, "WARNING: Note '" + title + "' will be skipped for this run and retried during the next sync."));
  EXPECT_EQ(stored_notes().size(), notes.size() - 1);
  EXPECT_FALSE(stored_notes().count(guid));
  EXPECT_TRUE(contains(first, "INFO: Updated or added notes: " + std::to_string(notes.size() - 1)));
  EXPECT_TRUE(contains_prefix(first, "INFO: Sync summary: notes_queued=" + std::to_string(notes.size())));
  EXPECT_NE(std::find_if(first.begin(), first.end(), [](const std::string& l) {
              return l.starts_with("INFO: Sync summary:") && l.ends_with(", skipped_notes=1");
            }),
            first.end());
  EXPECT_EQ(first.back(),
            "WARNING: 1 note(s) could not be downloaded and were skipped; the next sync retries them.");

  const Lines second = sync();
  EXPECT_TRUE(contains(second, "INFO: User notebooks are up to date, nothing to sync!"));
  EXPECT_TRUE(contains(second, "INFO: 1 note(s) to download..."));
  EXPECT_TRUE(stored_notes().count(guid));
}

TEST_F(SyncTest, ExpungedNotebookRowKeepsItsNotes) {
  sync();
  const json account = service.account();
  std::string notebook_guid;
  for (const auto& note : account["notes"]) {
    if (note["active"].get<bool>()) notebook_guid = note["notebook_guid"];
  }
  const std::int64_t notes_before = notes_of_notebook(notebook_guid);
  ASSERT_GT(notes_before, 0);
  service.expunge_notebook(notebook_guid, "keep");
  const Lines lines = sync();
  EXPECT_TRUE(contains(lines, "INFO: Expunged notebooks: 1"));
  EXPECT_FALSE(stored_notebook_stacks().count(notebook_guid));
  EXPECT_EQ(notes_of_notebook(notebook_guid), notes_before);
}

TEST_F(SyncTest, LinkedNotebookTakesTheLinksStackAndLeavesWithItsNotes) {
  sync();
  const json link = service.account()["linked_notebooks"].at(0);
  const std::string notebook_guid = link["notebook_guid"];
  const json owner = service.account(link["username"].get<std::string>());
  for (const auto& nb : owner["notebooks"]) {
    if (nb["guid"] == notebook_guid) {
      ASSERT_NE(nb["stack"], link["stack"]);  // the owner files it elsewhere
    }
  }
  EXPECT_EQ(stored_notebook_stacks().at(notebook_guid), link["stack"].get<std::string>());
  EXPECT_GT(notes_of_notebook(notebook_guid), 0);

  service.expunge_linked_notebook(link["guid"]);
  const Lines lines = sync();
  EXPECT_TRUE(contains(lines, "INFO: Expunged linked notebooks: 1"));
  EXPECT_FALSE(stored_notebook_stacks().count(notebook_guid));
  EXPECT_EQ(notes_of_notebook(notebook_guid), 0);
}

TEST_F(SyncTest, OneRunTokenOfAnotherUserChangesNothing) {
  service.control("POST", "/__control/users", {{"username", "intruder"}});
  const std::string stored_token = config("auth_token");
  const Lines lines = sync({"--token", service.token("intruder")}, 1);
  EXPECT_TRUE(contains(lines,
                       "CRITICAL: Current user of this database is testuser, not intruder! Each user must use a "
                       "different database file."));
  EXPECT_TRUE(contains(lines, "INFO: Sync config: database=" + database +
                                  ", max_chunk_results=200, max_download_workers=5, download_cache_memory_limit=256, "
                                  "network_retry_count=50, use_system_ssl_ca=False, include_tasks=False, "
                                  "token_override=True"));
  EXPECT_EQ(config("auth_token"), stored_token);
  EXPECT_EQ(config("USN"), "0");
  EXPECT_TRUE(stored_notes().empty());
}

TEST_F(SyncTest, OneRunTokenOfTheSameUserIsNeverStored) {
  const std::string stored_token = config("auth_token");
  const std::string one_run = service.token();
  ASSERT_NE(one_run, stored_token);
  sync({"--token", one_run});
  EXPECT_EQ(config("auth_token"), stored_token);
  EXPECT_EQ(stored_notes().size(), account_notes().size());
}

TEST_F(SyncTest, TasksAdvanceLastConnection) {
  const Lines lines = sync({"--include-tasks"});
  EXPECT_TRUE(contains(lines, "INFO: Retrieving JWT token..."));
  EXPECT_TRUE(contains(lines, "INFO: Syncing tasks..."));
  std::int64_t newest = 0;
  std::size_t tasks = 0;
  const json account = service.account();
  for (const auto& item : account["task_items"]) {
    newest = std::max(newest, item["updated"].get<std::int64_t>());
    if (item["instance"]["ref"]["type"] == 15) ++tasks;
  }
  ASSERT_GT(tasks, 0u);
  EXPECT_EQ(config("last_connection_tasks"), std::to_string(newest + 1));
  EXPECT_TRUE(contains(lines, "INFO: Updated or added tasks: " + std::to_string(tasks)));
}

TEST_F(SyncTest, ConnectionResetsDuringChunksAndDownloadsAreRetried) {
  service.inject_fault(make_fault(FaultKind::connection_reset, "getFilteredSyncChunk", 1));
  service.inject_fault(make_fault(FaultKind::connection_reset, "getNote", 2));
  sync({"--max-chunk-results", "5"});
  EXPECT_EQ(stored_notes().size(), account_notes().size());
  std::size_t reset = 0;
  for (const auto& request : service.requests()) reset += request.faults.size();
  EXPECT_EQ(reset, 3u);
}

// A reply that answers another question is a failed call: a note reply must carry the
// GUID asked for, a sync chunk only USNs of its range, and a note reply's lists must fit
// a note. Nothing is stored under another key, and the run says it is incomplete.
TEST_F(SyncTest, RepliesThatAnswerAnotherQuestionFailTheCallAndStoreNothing) {
  const std::size_t notes = account_notes().size();
  service.inject_fault(make_fault(FaultKind::usn_out_of_range, "getFilteredSyncChunk", 1));
  const Lines chunk = sync({}, 1);
  EXPECT_TRUE(contains(chunk, "CRITICAL: Network error: Invalid sync chunk after USN 0: note [00000000-0000-0000-0000-00000000beef] "
                              "has USN 1000000, outside 1 to 5")) << chunk.back();
  EXPECT_EQ(notes_written(), 0);
  EXPECT_EQ(config("USN"), "0");

  struct Case {
    FaultKind kind;
    std::string parameter;
    std::string error;
  };
  const Case note_cases[] = {
      {FaultKind::wrong_guid, "00000000-0000-0000-0000-000000000bad", "it holds note [00000000-0000-0000-0000-000000000bad]"},
      {FaultKind::wrong_guid, "", "it holds note []"},
      {FaultKind::empty_records, "", "elements taking more than 16 MB of memory"},
  };
  for (const Case& c : note_cases) {
    auto fault = make_fault(c.kind, "getNote", -1);
    fault.parameter = c.parameter;
    fault.reply_kib = 2048;
    service.inject_fault(fault);
    const CommandResult result = varnholt({"-v", "sync", "--database", database, "--max-download-workers", "2"});
    service.clear_faults();
    EXPECT_EQ(result.exit_status, 3) << c.error;
    const Lines lines = log_lines(result.stderr_text);
    EXPECT_TRUE(contains_prefix(lines, "INFO: Sync summary: notes_queued=" + std::to_string(notes))) << c.error;
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(c.error) != std::string::npos;
    })) << c.error;
    EXPECT_EQ(notes_written(), 0) << c.error;
  }

  sync();
  EXPECT_EQ(stored_notes().size(), notes);
  EXPECT_EQ(stored_notes().count(""), 0u);
}

// A damaged number among the database's settings ends the sync with one clear line, which
// -q keeps; nothing else is touched.
TEST_F(SyncTest, ADamagedUsnSettingEndsTheSyncWithACriticalLineEvenWhenQuiet) {
  storage().config().set_config_value("USN", "abc");
  const CommandResult result = varnholt({"-q", "sync", "--database", database});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(log_lines(result.stderr_text),
            Lines{"CRITICAL: The database's setting 'USN' holds 'abc' where a whole number belongs: the database was "
                  "changed outside Varnholt or is damaged."});
  EXPECT_EQ(config("USN"), "abc");
  EXPECT_EQ(notes_written(), 0);
}

// A service that cannot be reached ends the sync within a minute or two, not after 50
// retries with waits of up to a minute: one CRITICAL line names the host, the port and
// the error, and with -q it is all the sync prints.
TEST_F(SyncTest, AnUnreachableServiceEndsTheSyncWithOneCriticalLine) {
  struct Run {
    std::string url;
    bool quiet;
    std::string critical;
  };
  std::vector<Run> runs;
  for (const bool quiet : {false, true}) {
    runs.push_back({"http://127.0.0.1:1", quiet, "CRITICAL: Network error: Cannot reach 127.0.0.1:1: "});
    runs.push_back({"http://no-such-host.invalid:8080", quiet,
                    "CRITICAL: Network error: Cannot reach no-such-host.invalid:8080: "});
  }
  // All at once, each on a copy of the database: the refused ones wait out the patience.
  std::vector<std::future<CommandResult>> results;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const std::string copy = (dir.path() / ("copy" + std::to_string(i) + ".db")).string();
    std::filesystem::copy_file(database, copy);
    std::vector<std::string> args{"sync", "--database", copy};
    if (runs[i].quiet) args.insert(args.begin(), "-q");
    CommandOptions options;
    options.set_env = {{"VARNHOLT_SERVICE_URL", runs[i].url}};
    options.timeout = std::chrono::minutes(2);  // a guard against the old hour of retries
    results.push_back(std::async(std::launch::async, [args, options] { return run_varnholt(args, options); }));
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const CommandResult result = results[i].get();
    const std::string name = runs[i].url + (runs[i].quiet ? " -q" : "");
    EXPECT_FALSE(result.timed_out) << name;
    EXPECT_EQ(result.exit_status, 1) << name << result.stderr_text;
    const Lines lines = log_lines(result.stderr_text);
    ASSERT_FALSE(lines.empty()) << name;
    EXPECT_TRUE(lines.back().starts_with(runs[i].critical)) << name << ": " << lines.back();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("CRITICAL"); }),
              1)
        << name << result.stderr_text;
    if (runs[i].quiet) EXPECT_EQ(lines.size(), 1u) << name << result.stderr_text;
  }
}

// The service closes every connection after 7 requests and every one left idle for a
// second. The second download slice starts only when the first is written, and the first
// waits for one note held back 2.5 seconds: meanwhile the other workers' connections sit
// idle and are closed. Every note is stored and asked for once, and no attempt failed:
// each closed connection was replaced before a request went out on it.
class KeptConnectionSyncTest : public SyncTest {
 protected:
  static FakeServiceConfig closing_service() {
    FakeServiceConfig config = config_of(1005, 0, 0);
    config.size.attachments_per_note = 0;
    config.extra_args = {"--keep-alive-max", "7", "--keep-alive-timeout", "1"};
    return config;
  }
  KeptConnectionSyncTest() : SyncTest(closing_service()) {}
};

TEST_F(KeptConnectionSyncTest, ConnectionsTheServiceClosesAreReplacedWithoutFailedAttempts) {
  auto held_back = make_fault(FaultKind::slow_reply, "getNote", 1);
  held_back.skip = 996;
  held_back.delay_ms = 2500;
  service.inject_fault(held_back);
  service.clear_requests();
  const Lines lines = sync();
  EXPECT_FALSE(contains_prefix(lines, "WARNING")) << "a failed attempt or a skipped note";
  EXPECT_FALSE(contains_prefix(lines, "ERROR"));

  const auto notes = account_notes();
  EXPECT_EQ(stored_notes().size(), notes.size());
  std::map<std::string, int> asked;
  for (const auto& request : service.requests_for("getNote")) ++asked[request.args["guid"].get<std::string>()];
  EXPECT_EQ(asked.size(), notes.size());
  EXPECT_TRUE(std::all_of(asked.begin(), asked.end(), [](const auto& entry) { return entry.second == 1; }));

  // Kept connections: at most 7 requests each, so a few more than requests / 7 in all.
  const auto requests = service.requests();
  std::map<int, int> per_connection;
  for (const auto& request : requests) ++per_connection[request.client_port];
  EXPECT_LE(per_connection.size(), requests.size() / 7 + 20);
  // After the held-back reply, no request went out on a connection that had sat idle.
  const auto slow = std::find_if(requests.begin(), requests.end(),
                                 [](const auto& request) { return !request.faults.empty(); });
  ASSERT_NE(slow, requests.end());
  std::set<int> before;
  for (auto it = requests.begin(); it != slow; ++it) before.insert(it->client_port);
  before.erase(slow->client_port);
  int after = 0;
  for (auto it = std::next(slow); it != requests.end(); ++it) {
    if (it->operation != "getNote") continue;
    ++after;
    EXPECT_FALSE(before.count(it->client_port)) << "request " << it->seq << " on an idle connection";
  }
  EXPECT_GE(after, 5);
}

// The engine's connection sits idle while the notes download: the one download thread
// carries on over it, so the whole sync, the linked notebook's calls included, runs on
// one connection.
TEST_F(SyncTest, TheDownloadsCarryOnOverTheEnginesConnection) {
  service.clear_requests();
  sync({"--max-download-workers", "1"});
  EXPECT_EQ(stored_notes().size(), account_notes().size());
  const auto requests = service.requests();
  std::set<int> connections;
  for (const auto& request : requests) connections.insert(request.client_port);
  EXPECT_EQ(connections.size(), 1u) << requests.size() << " requests";
  EXPECT_EQ(service.requests_for("getNote").size(), account_notes().size());
}

class SyncRateLimitTest : public SyncTest {
 protected:
  SyncRateLimitTest() : SyncTest(config_of(30, 0, 0)) {}
};

TEST_F(SyncRateLimitTest, RateLimitAbortsAndKeepsWrittenNotes) {
  auto fault = make_fault(FaultKind::rate_limit, "getNote", -1);
  fault.skip = 3;
  fault.rate_limit_seconds = 125;
  service.inject_fault(fault);
  const Lines lines = sync({"--max-download-workers", "1"}, 1);
  EXPECT_TRUE(contains(lines, "WARNING: Aborting, please wait..."));
  EXPECT_TRUE(contains(lines, "CRITICAL: Rate limit reached. Restart program in 02:05."));
  EXPECT_EQ(stored_notes().size(), 3u);
  // The call in flight when the limit came may still go out; the queued ones never do.
  EXPECT_LE(service.requests_for("getNote").size(), 5u);
  EXPECT_GE(account_notes().size(), 30u);
}

// A token that the service rejects during the download ends the sync like the rate
// limit: orderly abort, the written notes stay, the authentication message, status 1.
TEST_F(SyncRateLimitTest, RejectedTokenDuringDownloadStopsTheSync) {
  auto fault = make_fault(FaultKind::expired_token, "getNote", -1);
  fault.skip = 3;
  service.inject_fault(fault);
  for (const bool quiet : {false, true}) {
    std::vector<std::string> args{"sync", "--database", database, "--max-download-workers", "1"};
    if (quiet) args.insert(args.begin(), "-q");
    const CommandResult result = varnholt(args);
    EXPECT_EQ(result.exit_status, 1) << result.stderr_text;
    const Lines lines = log_lines(result.stderr_text);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "CRITICAL: Authentication token expired or revoked! Run 'varnholt reauth' to log in again.");
    EXPECT_FALSE(contains(lines, "INFO: Synchronization completed!"));
    if (quiet) {
      EXPECT_EQ(lines.size(), 1u) << result.stderr_text;
    } else {
      EXPECT_TRUE(contains(lines, "WARNING: Aborting, please wait..."));
      EXPECT_FALSE(contains_prefix(lines, "ERROR: Failed to download note"));
    }
  }
  EXPECT_EQ(stored_notes().size(), 3u);
  // No note was tried five times: the first rejection stopped the run.
  EXPECT_LE(service.requests_for("getNote").size(), 3u + 2u * 2u);
}

class SyncCrashTest : public SyncTest {
 protected:
  SyncCrashTest() : SyncTest(config_of(300, 1, 20)) {}
};

TEST_F(SyncCrashTest, KilledSyncsResumeToTheFullAccount) {
  auto slow_notes = make_fault(FaultKind::slow_reply, "getNote", -1);
  slow_notes.delay_ms = 15;
  service.inject_fault(slow_notes);
  auto slow_chunks = make_fault(FaultKind::slow_reply, "getFilteredSyncChunk", -1);
  slow_chunks.delay_ms = 60;
  service.inject_fault(slow_chunks);

  int kills = 0;
  for (const int kill_after_ms : {400, 900, 1500, 2200}) {
    const CommandResult killed = varnholt({"sync", "--database", database, "--max-chunk-results", "20"},
                                          std::chrono::milliseconds(kill_after_ms));
    EXPECT_TRUE(killed.timed_out || killed.exit_status == 0) << killed.stderr_text;
    kills += killed.timed_out ? 1 : 0;
  }
  EXPECT_GE(kills, 2);
  service.clear_faults();
  sync();

  const CommandResult check = varnholt({"manage", "check", "--database", database});
  EXPECT_EQ(check.exit_status, 0) << check.stderr_text;
  const auto expected = account_notes(true);
  const auto stored = stored_notes();
  ASSERT_EQ(stored.size(), expected.size());
  std::size_t rows = 0;
  storage().notes().check_notes(false, [&](std::optional<edam::Note>&&) { ++rows; });
  EXPECT_EQ(rows, expected.size());
  for (const auto& [guid, note] : expected) {
    const auto found = stored.find(guid);
    ASSERT_NE(found, stored.end()) << guid;
    EXPECT_EQ(found->second.content, note["content"].get<std::string>()) << guid;
    EXPECT_EQ(found->second.resources.size(), note["resources"].size()) << guid;
    for (std::size_t i = 0; i < found->second.resources.size(); ++i) {
      EXPECT_EQ(found->second.resources[i].data.body.size(), note["resources"][i]["size"].get<std::size_t>());
    }
  }
}

extern "C" char** environ;

// Ctrl+C during the download: the workers are joined, the process ends by the signal,
// and what was written stays valid for the next run.
TEST_F(SyncCrashTest, CtrlCDuringDownloadEndsCleanly) {
  auto slow_notes = make_fault(FaultKind::slow_reply, "getNote", -1);
  slow_notes.delay_ms = 40;
  service.inject_fault(slow_notes);

  std::vector<std::string> env_text{"VARNHOLT_SERVICE_URL=" + service.url()};
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> args_text{VARNHOLT_BIN, "-q", "sync", "--database", database};
  std::vector<char*> args;
  for (auto& a : args_text) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, VARNHOLT_BIN, nullptr, nullptr, args.data(), env.data()), 0);
  // Wait until some notes are written, then interrupt.
  for (int i = 0; i < 300 && notes_written() < 20; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GE(notes_written(), 20);
  kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  const auto partial = stored_notes().size();
  EXPECT_GE(partial, 20u);
  EXPECT_LT(partial, account_notes().size());

  service.clear_faults();
  sync();
  EXPECT_EQ(stored_notes().size(), account_notes().size());
  EXPECT_EQ(varnholt({"manage", "check", "--database", database}).exit_status, 0);
}

}  // namespace
}  // namespace varnholt
