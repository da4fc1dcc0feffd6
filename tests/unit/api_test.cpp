// The bridge object without a window, against the fake service.
#include "varnholt/desktop/api.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>
#include <variant>

#include "../fake_service/fake_service_process.h"
#include "../support/desktop_home.h"
#include "../support/file_fixtures.h"
#include "../support/local_ports.h"
#include "../support/log_capture.h"
#include "varnholt/desktop/user_config.h"
#include "varnholt/service/network_errors.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake::FakeServiceConfig;
using fake::FakeServiceProcess;
using testing::DesktopHome;
using testing::LogCapture;
using testing::ScopedEnv;
using Lines = std::vector<std::string>;

const std::string API_DATA = "varnholt-test:varnholt-test-secret";

// Fixture that runs the bridge object against a fake service on this machine. Tasks started
// through `api` report through `queues`; wait_for_task moves what arrives there into `seen`,
// `progress` and `finished`, which the tests then check.
class ApiTest : public ::testing::Test {
 protected:
  // Points the two environment variables at the fake service before `api` is built. A service
  // without a CA file gives a null pointer here, not an empty string. ApiTlsTest passes its own
  // config.
  explicit ApiTest(FakeServiceConfig config = {})
      : service(config),
        service_url("VARNHOLT_SERVICE_URL", service.url().c_str()),
        ca_bundle("VARNHOLT_CA_BUNDLE", service.ca_file().empty() ? nullptr : service.ca_file().c_str()),
        runner(queues),
        api(runner) {}

  // Takes what reached the page until the task `id` has finished (or 60 s passed); its
  // last event.
  TaskEvent wait_for_task(std::uint64_t id) {
    // The limit is one for the whole wait, not for each round, so a hanging task costs a test
    // about a minute.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Events first: a task's line goes out before its event, so the lines taken after an
      // event include the ones that came before it.
      for (auto& item : queues.events.take_all()) {
        if (auto* bar = std::get_if<ProgressEvent>(&item)) progress.push_back(*bar);
        // Events of other phases are dropped here; taking them from the queue has already removed
        // them.
        if (auto* task = std::get_if<TaskEvent>(&item); task && task->phase == TaskPhase::FINISHED) {
          finished.push_back(*task);
        }
      }
      for (auto& line : queues.log.take_all()) seen.push_back(std::move(line));
      // Looks through all tasks finished so far, not only those of this round: a task may have
      // ended while another one was being waited for, and its event would not come a second time.
      for (const TaskEvent& task : finished) {
        if (task.id == id) return task;
      }
      std::this_thread::sleep_for(10ms);
    }
    // Does not stop the test. The caller gets a default event, and its own check of the status
    // then runs on that.
    ADD_FAILURE() << "task " << id << " did not finish";
    return {};
  }

  // Starts a task through `operation`; its id.
  std::uint64_t start_task(const std::string& operation, const Json& opts) {
    // Operations take their arguments as one JSON array, so the options object is wrapped as its
    // single element.
    const Json started = api.call(operation, Json::array({opts}));
    EXPECT_EQ(started["ok"], true) << started.dump();
    // A refused start carries no task id. The default of 0 avoids an exception, so the failure
    // recorded above is what gets reported.
    return started.value("task_id", std::uint64_t{0});
  }

  // Runs a task operation to its end; fails the test unless it completed.
  void run_task(const std::string& operation, const Json& opts) {
    // From here `seen` collects the lines of this run. `progress` and `finished` are not cleared
    // and keep growing over the whole test.
    seen.clear();
    const TaskEvent last = wait_for_task(start_task(operation, opts));
    // ASSERT leaves only this helper: the calling test goes on after a failed run, so later
    // failures may just follow from this one.
    ASSERT_EQ(last.status, TaskStatus::COMPLETED) << last.message << ::testing::PrintToString(seen);
  }

  // Runs a task operation that fails; its last event.
  TaskEvent run_failing_task(const std::string& operation, const Json& opts) {
    seen.clear();
    const TaskEvent last = wait_for_task(start_task(operation, opts));
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(last.status, TaskStatus::FAILED);
    return last;
  }

  // Passes the service's own token, so no browser login is needed. The relative name ends up in
  // the data folder, and the default is the name that sync and export use when no database is
  // given.
  void init_database(const std::string& database = "varnholt.db") {
    run_task("init_db", Json{{"token", service.token()}, {"database", database}});
  }

  // The order of the fields matters. They are built from top to bottom: the service must exist
  // before its address goes into the environment, and the queues before the runner. They are
  // destroyed in reverse, so `api` and `runner` go while the queues, the environment and the
  // service still exist.
  FakeServiceProcess service;
  DesktopHome home;
  ScopedEnv service_url;
  ScopedEnv ca_bundle;
  PageQueues queues;
  TaskRunner runner;
  Api api;
  Lines seen;
  std::vector<ProgressEvent> progress;
  // Never cleared, so wait_for_task can be called for a task that ended during an earlier wait.
  std::vector<TaskEvent> finished;
};

// Compares the whole list, so adding, removing or moving an operation means changing this test
// too.
TEST_F(ApiTest, OperationsThePageSeesInOrder) {
  EXPECT_EQ(Api::operation_names(), (std::vector<std::string>{"open_external_url", "open_folder", "get_user_config",
                                                              "save_user_config", "get_stats", "set_history",
                                                              "authorize", "init_db",
                                                              "sync", "export", "enable_scheduler", "disable_scheduler",
                                                              "get_scheduler_status", "run_sync_now", "cancel_task",
                                                              "get_app_info"}));
  // A name that is not an operation is the exception to the rule below: it throws instead of
  // giving an answer.
  EXPECT_THROW(api.call("persist_ssl_mode", Json::array({true})), std::invalid_argument);
  // Every failure of an operation is one answer: ok false and the error.
  EXPECT_EQ(api.call("open_folder", Json::array({42})), (Json{{"ok", false}, {"error", "open_folder needs a text argument"}}));
  EXPECT_EQ(api.call("get_stats", Json::array({"not an object"})),
            (Json{{"ok", false}, {"error", "The options must be a JSON object"}}));
  EXPECT_EQ(api.call("cancel_task", Json::array({"seven"})),
            (Json{{"ok", false}, {"error", "cancel_task needs the id of a task"}}));
  // No task was started in this test, so 7 is a well-formed id that matches nothing. That is no
  // error: the call succeeds and says that nothing was cancelled.
  EXPECT_EQ(api.call("cancel_task", Json::array({7})), (Json{{"ok", true}, {"cancelled", false}}));
}

// Works out the expected counts from the account of the fake service, not from the database, so a
// note lost by the sync shows up as a difference.
TEST_F(ApiTest, InitDbSyncExportAndStats) {
  init_database();
  EXPECT_TRUE(fs::exists(home.data_dir() / "varnholt.db"));
  run_task("sync", Json::object());

  const Json stats = api.call("get_stats", Json::array({Json::object()}));
  const Json account = service.account();
  std::size_t active = 0, trashed = 0;
  // A note without the `active` field counts as active.
  for (const auto& note : account["notes"]) (note.value("active", true) ? active : trashed)++;
  // The notes of a linked notebook are in its owner's account. That account may hold other
  // notebooks, so only notes with the linked notebook's guid are counted.
  for (const auto& link : account["linked_notebooks"]) {
    const Json owner = service.account(link["username"].get<std::string>());
    for (const auto& note : owner["notes"]) {
      if (note["notebook_guid"] == link["notebook_guid"]) (note.value("active", true) ? active : trashed)++;
    }
  }
  EXPECT_EQ(stats["ok"], true);
  EXPECT_EQ(stats["notes_count"].get<std::size_t>(), active);
  EXPECT_EQ(stats["trash_count"].get<std::size_t>(), trashed);
  // Linked notebooks count like the account's own.
  EXPECT_EQ(stats["notebooks_count"].get<std::size_t>(),
            account["notebooks"].size() + account["linked_notebooks"].size());

  run_task("export", Json{{"output_path", "backup"}, {"export_md", true}});
  const fs::path backup = home.data_dir() / "backup";
  EXPECT_TRUE(fs::is_directory(backup));
  std::size_t enex_files = 0;
  // The comparison adds 1 for an .enex file and 0 for anything else.
  for (const auto& entry : fs::recursive_directory_iterator(backup)) enex_files += entry.path().extension() == ".enex";
  EXPECT_GT(enex_files, 0u);
  // Markdown goes into a sibling folder, the output name with "_md" added, not into the output
  // folder.
  EXPECT_TRUE(fs::is_directory(home.data_dir() / "backup_md"));
  // The relative "backup" was given, but the full path is saved.
  EXPECT_EQ(read_user_config()["outputDir"], backup.string());
}

TEST_F(ApiTest, SyncWithoutOptionsUsesTheDesktopDefaults) {
  init_database();
  // The reset makes the sync log its retry line, which is how the test can see the limit of 6
  // attempts. The sync must still complete.
  service.inject_fault(fake::make_fault(fake::FaultKind::connection_reset, "getSyncState", 1));
  LogCapture log(LogLevel::DEBUG);
  run_task("sync", Json::object());

  // The chunk size can be seen only in what was asked of the service, so it is read from the
  // recorded requests.
  for (const auto& request : service.requests_for("getFilteredSyncChunk")) {
    EXPECT_EQ(request.args.at("maxEntries"), 50) << request.args.dump();
  }
  const Lines messages = log.all_messages();
  // Compares only the start of a message, since the network error continues with its own text.
  const auto logged = [&messages](const std::string& start) {
    return std::any_of(messages.begin(), messages.end(), [&start](const std::string& m) { return m.starts_with(start); });
  };
  EXPECT_TRUE(logged("Sync worker threads: 4"));
  EXPECT_TRUE(logged("Network error on attempt 1 of 6:")) << ::testing::PrintToString(messages);
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.ends_with("[LIMIT 256 MB]"); }));
}

TEST_F(ApiTest, SyncPrefersTokenOverTheOneOffToken) {
  init_database();
  const std::string fresh = service.token();
  // Completion is the proof: run_task fails the test if the sync had relied on the broken one-off
  // token.
  run_task("sync", Json{{"token", fresh}, {"token_one_off", "S=s1:U=3e9:broken"}});
}

// Options are checked before a task starts: a bad one starts nothing.
TEST_F(ApiTest, ATaskWithABadOptionIsRefusedBeforeItStarts) {
  // Each row holds an operation, options with one fault and the exact text of the refusal. The
  // last row is different: both options are valid alone, but not together.
  const struct {
    const char* operation;
    Json opts;
    std::string error;
  } cases[] = {
      {"sync", Json{{"max_chunk_results", "abc"}}, "Option 'max_chunk_results' must be a whole number, not \"abc\""},
      {"sync", Json{{"max_download_workers", 0}}, "Option 'max_download_workers' must be a whole number from 1 to 256, not 0"},
      {"init_db", Json{{"oauth_port", 70000}}, "Option 'oauth_port' must be a whole number from 1 to 65535, not 70000"},
      {"authorize", Json{{"backend", "china:sandbox"}},
       "Option 'backend' must be one of the offered services, not 'china:sandbox'"},
      {"export", Json{{"markdown_style", "fancy"}}, "Option 'markdown_style' must be basic or gfm, not 'fancy'"},
      {"export", Json{{"as_of", "31.05.2024"}}, "Option 'as_of' must be a date as YYYY-MM-DD, not '31.05.2024'"},
      {"export", Json{{"as_of", "2024-05-31"}, {"include_deleted", true}},
       "A past date and the notes deleted in Evernote cannot be exported together: the notes as they were on that "
       "day include those deleted since."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api.call(c.operation, Json::array({c.opts})), (Json{{"ok", false}, {"error", c.error}})) << c.operation;
  }
  // No task ran earlier in this test, so an event, an active task or a request to the service
  // could only come from one of the refused calls.
  EXPECT_TRUE(queues.events.take_all().empty());
  EXPECT_TRUE(runner.active().empty());
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(ApiTest, AFailingCommandEndsItsTaskWithTheWindowsWords) {
  // No database was created, so the sync finds no file under this name.
  const TaskEvent last = run_failing_task("sync", Json{{"database", "missing.db"}});
  const std::string message = "There is no backup file here yet: sign in, then press “Create backup file”.";
  EXPECT_EQ(last.message, message);
  // The last line of the task repeats the message of its event. This relies on wait_for_task
  // taking the lines after the events.
  EXPECT_EQ(seen.back(), "CRITICAL [sync]: " + message);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "--- sync completed ---"), 0);
}

TEST_F(ApiTest, InitDbRefusesAnExistingDatabaseWithoutForce) {
  init_database();
  const TaskEvent last = run_failing_task("init_db", Json{{"token", service.token()}});
  EXPECT_EQ(last.message,
            "A backup file exists already at this place. Tick “Replace an existing file” to replace it, or choose "
            "another name.");
  // The same call with `force` succeeds while the file is still there.
  run_task("init_db", Json{{"token", service.token()}, {"force", true}});
}

// The desktop's export and the automatic one update their folder in place, whatever the
// saved overwrite: a repeated export never grows the folder.
TEST_F(ApiTest, ARepeatedExportUpdatesTheFolderInPlace) {
  init_database();
  run_task("sync", Json::object());
  // `overwrite` and `only_modified` are both false, so neither option explains why the folder
  // stays the same.
  const Json opts{{"output_path", "backup"}, {"export_md", true}, {"markdown_style", "gfm"},
                  {"markdown_front_matter", true}, {"overwrite", false}, {"only_modified", false}};
  run_task("export", opts);
  const auto first = testing::list_files(home.data_dir() / "backup");
  const auto pages = testing::list_files(home.data_dir() / "backup_md");
  // Without these two checks, empty folders would compare as equal further down and prove nothing.
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(pages.empty());
  // Makes three exports in all. A file written under a new name on a repeat would lengthen the
  // list of files.
  for (int run = 0; run < 2; ++run) run_task("export", opts);
  EXPECT_EQ(testing::list_files(home.data_dir() / "backup"), first);
  EXPECT_EQ(testing::list_files(home.data_dir() / "backup_md"), pages);
  // Markdown as chosen: front matter on top.
  std::string page;
  // Keeps the last Markdown file of the list; which page it is does not matter, as front matter is
  // expected on each.
  for (const auto& name : pages) {
    if (name.ends_with(".md")) page = name;
  }
  ASSERT_FALSE(page.empty());
  EXPECT_TRUE(testing::read_text(home.data_dir() / "backup_md" / page).starts_with("---\n")) << page;
}

// The counts show the notes kept after the service deleted them and the history's size;
// the history is switched by a task, and exports write the deleted notes or a past day.
TEST_F(ApiTest, HistoryCountsSwitchAndExports) {
  init_database();
  run_task("sync", Json::object());
  const Json before = api.call("get_stats", Json::array({Json::object()}));
  // The starting point: one sync has filled the database, but nothing has been deleted or changed
  // since, so the history is empty although it is on.
  EXPECT_EQ(before["deleted_count"], 0);
  EXPECT_EQ(before["history_enabled"], true);
  EXPECT_EQ(before["history_versions"], 0);
  EXPECT_EQ(before["history_bytes"], 0);

  const std::string gone = service.account()["notes"].at(0)["guid"];
  // Removes the note from the service for good, not into its trash. The next sync has to notice
  // this and keep the note locally.
  service.expunge_note(gone);
  run_task("sync", Json::object());
  const Json after = api.call("get_stats", Json::array({Json::object()}));
  EXPECT_EQ(after["deleted_count"], 1);
  EXPECT_EQ(after["history_versions"], 1);
  EXPECT_GT(after["history_bytes"].get<std::int64_t>(), 0);
  // The expunged note leaves the active or the trashed notes, whichever held it. Comparing the
  // sums makes the check hold in both cases: with 10 notes and 2 in the trash before, 11 must
  // remain.
  EXPECT_EQ(after["notes_count"].get<std::int64_t>() + after["trash_count"].get<std::int64_t>() + 1,
            before["notes_count"].get<std::int64_t>() + before["trash_count"].get<std::int64_t>());

  run_task("set_history", Json{{"enabled", false}});
  EXPECT_EQ(api.call("get_stats", Json::array({Json::object()}))["history_enabled"], false);
  // Without `enabled` the task turns the history on. It was turned off just above, so the change
  // is visible.
  run_task("set_history", Json::object());
  EXPECT_EQ(api.call("get_stats", Json::array({Json::object()}))["history_enabled"], true);

  run_task("export", Json{{"output_path", "kept"}, {"include_deleted", true}});
  EXPECT_TRUE(fs::exists(home.data_dir() / "kept" / "Deleted in the service.enex"));
  // An ordinary export moves the saved folder, which is what the check after the past-day export
  // compares with.
  EXPECT_EQ(read_user_config()["outputDir"], (home.data_dir() / "kept").string());
  // A past day goes where it is asked to, and leaves the folder of automatic exports alone.
  run_task("export", Json{{"output_path", "past"}, {"as_of", "2023-12-31"}});
  EXPECT_FALSE(testing::list_files(home.data_dir() / "past").empty());
  EXPECT_EQ(read_user_config()["outputDir"], (home.data_dir() / "kept").string());
}

// Runs a sync and an export side by side on separate databases and checks that lines and progress
// events can still be told apart by task.
TEST_F(ApiTest, TwoTasksAtOnceKeepTheirProgressApartAndLoseNothing) {
  init_database("first.db");
  run_task("sync", Json{{"database", "first.db"}});
  init_database("second.db");
  seen.clear();
  // The setup tasks left progress events behind, which run_task does not clear. They would mix
  // with the totals counted below.
  progress.clear();

  const auto sync = start_task("sync", Json{{"database", "second.db"}});
  const auto export_id = start_task("export", Json{{"database", "first.db"}, {"output_path", "out"}});
  EXPECT_EQ(wait_for_task(sync).status, TaskStatus::COMPLETED);
  // The export may well have ended during the wait for the sync; its event is then already in
  // `finished`.
  EXPECT_EQ(wait_for_task(export_id).status, TaskStatus::COMPLETED);
  const Lines& lines = seen;
  SCOPED_TRACE(::testing::PrintToString(lines));
  for (const char* task : {"sync", "export"}) {
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("--- ") + task + " started ---"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("--- ") + task + " completed ---"), 1);
  }
  // The totals each task reported, by task name. It is a set because one task may count several
  // things in turn, each with its own total.
  std::map<std::string, std::set<long long>> totals;
  // Hides the fixture's field of the same name from here on. A task that never reached its total
  // has no entry and reads as false.
  std::map<std::string, bool> finished;
  for (const auto& event : progress) {
    totals[event.task].insert(event.total);
    if (event.current == event.total) finished[event.task] = true;
  }
  EXPECT_EQ(totals.size(), 2u) << "events of other tasks than sync and export";
  EXPECT_TRUE(finished["sync"]);
  EXPECT_TRUE(finished["export"]);
  // The export walks the notebooks of the first database; the sync counts notes and USNs.
  const std::size_t notebooks = api.call("get_stats", Json::array({Json{{"database", "first.db"}}}))["notebooks_count"];
  // The number of notebooks must be among the export's totals; other totals beside it are allowed.
  EXPECT_TRUE(totals["export"].count(static_cast<long long>(notebooks))) << ::testing::PrintToString(totals["export"]);
}

TEST_F(ApiTest, GetStatsOfAMissingDatabaseFails) {
  EXPECT_EQ(api.call("get_stats", Json::array({Json{{"database", "nothing-here.db"}}})),
            (Json{{"ok", false}, {"error", "There is no backup file here yet: sign in, then press “Create backup file”."}}));
  // The file exists and is long enough for a SQLite header but has none, so the answer must differ
  // from the one for a missing file.
  testing::write_text(home.data_dir() / "text.db", std::string(4096, 'x'));
  const Json result = api.call("get_stats", Json::array({Json{{"database", "text.db"}}}));
  EXPECT_EQ(result["ok"], false);
  EXPECT_TRUE(result["error"].get<std::string>().starts_with("This file is not a Varnholt backup file")) << result.dump();
}

// The China-region test server is for those who ask for it.
TEST_F(ApiTest, TheTestServerIsOfferedOnlyWhenTheEnvironmentAsks) {
  EXPECT_EQ(api.call("get_app_info", Json::array()), (Json{{"ok", true}, {"backends", {"evernote", "china"}}}));
  // Set after `api` was built, so the second answer shows that the variable is read at each call
  // and not just once at the start.
  ScopedEnv test_servers("VARNHOLT_TEST_SERVERS", "1");
  EXPECT_EQ(api.call("get_app_info", Json::array()),
            (Json{{"ok", true}, {"backends", {"evernote", "china", "china:sandbox"}}}));
}

// --- configuration ------------------------------------------------------------------

TEST_F(ApiTest, GetUserConfigDropsAStoredToken) {
  testing::write_text(user_config_path(), "{\"token\": \"S=s1:secret\", \"outputDir\": \"/x\"}");
  LogCapture log;
  EXPECT_EQ(api.call("get_user_config", Json::array()), (Json{{"ok", true}, {"config", {{"outputDir", "/x"}}}}));
  // Reading also rewrites the file: the token is gone from the disk, not just from the answer.
  EXPECT_EQ(testing::read_text(user_config_path()), "{\n  \"outputDir\": \"/x\"\n}");
  EXPECT_TRUE(log.has(LogLevel::INFO, "get_user_config called"));
}

TEST_F(ApiTest, GetUserConfigOfABrokenFileIsEmpty) {
  // The first text is not JSON at all; the second is valid JSON but not an object. Both read as an
  // empty configuration.
  for (const std::string content : {"not json", "[1, 2]"}) {
    testing::write_text(user_config_path(), content);
    EXPECT_EQ(api.call("get_user_config", Json::array()), (Json{{"ok", true}, {"config", Json::object()}}));
  }
}

TEST_F(ApiTest, SaveUserConfigMergesShallowlyAndNeverStoresAToken) {
  testing::write_text(user_config_path(),
                      "{\"token\": \"old\", \"scheduler\": {\"enabled\": true, \"interval\": \"6h\", "
                      "\"last_sync_time\": \"2025-01-01T10:00:00+01:00\"}, \"outputDir\": \"/x\", \"pageKey\": 1}");
  LogCapture log;
  EXPECT_EQ(api.call("save_user_config",
                     Json::array({Json{{"scheduler", {{"enabled", false}}}, {"token", "new"}, {"export", {{"notebooks_filter", "Küche, Reisen"}}}}})),
            (Json{{"ok", true}}));
  // Merging goes one level deep. The sent `scheduler` replaces the stored one whole, so `interval`
  // and `last_sync_time` are gone, while `outputDir` and `pageKey` stay because they were not
  // sent. Stored keys keep their order, new ones follow, and neither the old nor the new token is
  // written.
  EXPECT_EQ(testing::read_text(user_config_path()),
            "{\n"
            "  \"scheduler\": {\n"
            "    \"enabled\": false\n"
            "  },\n"
            "  \"outputDir\": \"/x\",\n"
            "  \"pageKey\": 1,\n"
            "  \"export\": {\n"
            "    \"notebooks_filter\": \"Küche, Reisen\"\n"
            "  }\n"
            "}");
  EXPECT_TRUE(log.has(LogLevel::INFO, "save_user_config called"));
}

TEST_F(ApiTest, SaveUserConfigOverABrokenFileWritesWhatThePageSent) {
  testing::write_text(user_config_path(), "{ broken");
  api.call("save_user_config", Json::array({Json{{"outputDir", "/y"}}}));
  EXPECT_EQ(testing::read_text(user_config_path()), "{\n  \"outputDir\": \"/y\"\n}");
  // Null counts as nothing to save and leaves the file as it was, whereas the array below is
  // refused with an error.
  api.call("save_user_config", Json::array({nullptr}));
  EXPECT_EQ(testing::read_text(user_config_path()), "{\n  \"outputDir\": \"/y\"\n}");
  EXPECT_EQ(api.call("save_user_config", Json::array({Json::array({1})})),
            (Json{{"ok", false}, {"error", "The configuration must be a JSON object"}}));
}

TEST_F(ApiTest, SaveUserConfigFailsWhenTheFileCannotBeWritten) {
  // Puts a folder with something in it at the path of the configuration file. It can neither be
  // opened for writing nor be replaced by renaming a file over it.
  fs::create_directories(user_config_path() / "in-the-way");
  const Json result = api.call("save_user_config", Json::array({Json{{"a", 1}}}));
  EXPECT_EQ(result["ok"], false);
  EXPECT_TRUE(result["error"].get<std::string>().starts_with("A file or folder cannot be used: ")) << result.dump();
}

// --- launchers ----------------------------------------------------------------------

class ApiLauncherTest : public ApiTest {
 protected:
  // Puts the test's folder first in PATH, so its xdg-open is found before an installed one. The
  // rest of PATH stays, as the scripts need tools such as mv and curl. The folder itself need not
  // exist yet.
  ApiLauncherTest() : path("PATH", (bin().string() + ":" + std::getenv("PATH")).c_str()) {}

  fs::path bin() const { return home.root() / "bin"; }
  // A scripted xdg-open that records its arguments and exits with `status`.
  void write_opener(int status) {
    fs::create_directories(bin());
    const fs::path opener = bin() / "xdg-open";
    // The script writes the number of arguments and the first argument, one per line, to a
    // temporary file and then renames it. So opener.args appears complete or not at all, and a
    // reader that waits for it never gets half of it. The stream closes at the end of this
    // statement, before the script can be run.
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << (home.root() / "opener.args").string()
                          << ".tmp' && mv '" << (home.root() / "opener.args").string() << ".tmp' '"
                          << (home.root() / "opener.args").string() << "'\nexit " << status << "\n";
    ::chmod(opener.c_str(), 0755);
  }
  std::string opener_args() {
    // Waits up to 5 seconds, since the opener may still be running when the call has returned.
    for (int i = 0; i < 500 && !fs::exists(home.root() / "opener.args"); ++i) std::this_thread::sleep_for(10ms);
    return testing::read_text(home.root() / "opener.args");
  }

  ScopedEnv path;
};

TEST_F(ApiLauncherTest, OpenFolderCreatesARelativeFolderInTheDataFolder) {
  write_opener(0);
  const Json result = api.call("open_folder", Json::array({"exports/2025"}));
  const fs::path folder = home.data_dir() / "exports" / "2025";
  EXPECT_EQ(result, (Json{{"ok", true}, {"path", folder.string()}}));
  EXPECT_TRUE(fs::is_directory(folder));
  // The leading 1 is the number of arguments: the path arrived as a single one.
  EXPECT_EQ(opener_args(), "1\n" + folder.string() + "\n");
}

TEST_F(ApiLauncherTest, OpenFolderReportsAFailingOpener) {
  write_opener(3);
  LogCapture log;
  const Json result = api.call("open_folder", Json::array({"~/Exports"}));
  EXPECT_EQ(result, (Json{{"ok", false}, {"error", "xdg-open exited with status 3"}}));
  EXPECT_TRUE(log.has(LogLevel::ERROR, "Failed to open folder"));
  // The folder is created before the opener runs, so it exists although opening it failed. "~"
  // stands for the home folder, not for a folder of that name in the data folder.
  EXPECT_TRUE(fs::is_directory(home.home() / "Exports"));
}

TEST_F(ApiLauncherTest, OpenExternalUrlHandsWebAddressesToTheBrowser) {
  write_opener(0);
  EXPECT_EQ(api.call("open_external_url", Json::array({"https://example.org/help?a=1&b=2"})), (Json{{"ok", true}}));
  // The address contains "&", which a shell would treat as the end of a command. Arriving whole as
  // one argument shows that it is passed on unchanged.
  EXPECT_EQ(opener_args(), "1\nhttps://example.org/help?a=1&b=2\n");
}

TEST_F(ApiLauncherTest, OpenExternalUrlRefusesOtherSchemes) {
  write_opener(0);
  LogCapture log;
  // "--help" has no scheme at all and would reach xdg-open as an option.
  for (const char* url : {"file:///etc/passwd", "--help", "javascript:alert(1)"}) {
    const Json result = api.call("open_external_url", Json::array({url}));
    EXPECT_EQ(result["ok"], false) << url;
    EXPECT_EQ(result["error"], std::string("Only http and https addresses can be opened: ") + url);
  }
  EXPECT_EQ(log.count(LogLevel::ERROR, "Failed to open external URL"), 3u);
  // The opener would have left this file, so its absence shows that none of the three calls ran
  // it.
  EXPECT_FALSE(fs::exists(home.root() / "opener.args"));
}

// --- login --------------------------------------------------------------------------

// A scripted browser follows the authorization page, which the fake service approves.
class ApiLoginTest : public ApiLauncherTest {
 protected:
  // Takes a free port for the login's callback and installs an xdg-open that plays the person at
  // the browser. A test that needs another opener calls write_opener, which overwrites the script.
  ApiLoginTest() : non_tty("VARNHOLT_ALLOW_NON_TTY_AUTH", "1"), oauth_port(testing::free_port()) {
    fs::create_directories(bin());
    const fs::path browser = bin() / "xdg-open";
    // With -L curl follows the redirects, as a browser would, from the authorization page back to
    // the waiting login.
    std::ofstream(browser) << "#!/bin/sh\ncurl -s -L -o /dev/null \"$1\"\n";
    ::chmod(browser.c_str(), 0755);
  }
  Json login_options(Json extra = Json::object()) const {
    Json opts{{"api_data", API_DATA}, {"oauth_port", oauth_port}};
    // The extra options go in last and so replace the defaults, which lets a test pass an unusable
    // port.
    for (const auto& [key, value] : extra.items()) opts[key] = value;
    return opts;
  }

  ScopedEnv non_tty;
  int oauth_port;
};

TEST_F(ApiLoginTest, AuthorizeWithoutDatabaseKeepsTheTokenNowhere) {
  run_task("authorize", login_options());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "INFO: token acquired; run Init DB to create database."), seen.end())
      << ::testing::PrintToString(seen);
  EXPECT_FALSE(fs::exists(home.data_dir() / "varnholt.db"));
  EXPECT_EQ(service.requests_for("oauth_access_token").size(), 1u);
  // The login may leave no configuration file at all. If there is one, it must not contain the
  // start of a token.
  if (fs::exists(user_config_path())) {
    EXPECT_EQ(testing::read_text(user_config_path()).find("S=s1"), std::string::npos);
  }

  // A later init_db without token logs in again.
  run_task("init_db", login_options());
  // A second token request means that init_db had nothing stored to use, which confirms that the
  // first token was not kept.
  EXPECT_EQ(service.requests_for("oauth_access_token").size(), 2u);
  EXPECT_TRUE(fs::exists(home.data_dir() / "varnholt.db"));
}

TEST_F(ApiLoginTest, AuthorizeRefreshesTheTokenOfAnExistingDatabase) {
  init_database();
  run_task("authorize", login_options());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "INFO: token refreshed in DB: " + (home.data_dir() / "varnholt.db").string()),
            seen.end())
      << ::testing::PrintToString(seen);
}

// The login works but the file refuses the new token: the window says so instead of a
// plain "Signed in.".
TEST_F(ApiLoginTest, AuthorizeReportsATokenTheDatabaseDidNotTake) {
  // A text file at the default database path: the login itself goes through, and only storing the
  // token can fail.
  std::ofstream(home.data_dir() / "varnholt.db") << "not a database";
  const TaskEvent last = run_failing_task("authorize", login_options());
  EXPECT_TRUE(last.message.starts_with("You are signed in, but the backup file keeps its old sign-in: ")) << last.message;
}

TEST_F(ApiLoginTest, AuthorizeFailsWithTheLoginsError) {
  service.control("POST", "/__control/login", Json{{"oauth_decline", true}});
  EXPECT_EQ(run_failing_task("authorize", login_options()).message, "Authorization declined!");
  // A bad port is refused by the call itself, so no task starts, unlike the declined login above,
  // which fails within its task.
  EXPECT_EQ(api.call("authorize", Json::array({login_options(Json{{"oauth_port", "abc"}})}))["ok"], false);
}

// The browser sign-in waits for the person; Cancel ends the wait.
TEST_F(ApiLoginTest, CancelEndsTheWaitForTheBrowserSignIn) {
  write_opener(0);  // opens nothing: nobody signs in
  const auto id = start_task("authorize", login_options());
  // Waits until the opener has run, so the cancel arrives once the login has got as far as the
  // browser and not before.
  for (int i = 0; i < 500 && !fs::exists(home.root() / "opener.args"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(api.call("cancel_task", Json::array({id})), (Json{{"ok", true}, {"cancelled", true}}));
  EXPECT_EQ(wait_for_task(id).status, TaskStatus::CANCELLED);
  // No token was requested, so the task ended without completing a login.
  EXPECT_TRUE(service.requests_for("oauth_access_token").empty());
}

// --- trust-store fallback -----------------------------------------------------------

class ApiTlsTest : public ApiTest {
 protected:
  // The config is made by a static function because it is needed before the base class, and so
  // this object, is built.
  ApiTlsTest() : ApiTest(trusted_tls()) {}
  static FakeServiceConfig trusted_tls() {
    FakeServiceConfig config;
    config.tls = fake::Tls::trusted;
    return config;
  }
};

TEST_F(ApiTlsTest, ASyncThatTheSystemStoreRefusesFallsBackToTheBundleAndRemembersIt) {
  // Creates the database with the system store turned off, so the setup itself does not trigger
  // the fallback.
  run_task("init_db", Json{{"token", service.token()}, {"use_system_ssl_ca", false}});
  LogCapture log;
  run_task("sync", Json::object());  // the system store does not know the test CA
  // Compares all warnings, so a second retry or any other warning fails the test.
  EXPECT_EQ(log.messages(LogLevel::WARNING),
            (Lines{"SSL certificate verification failed during sync with system/default CA mode. Retrying once "
                   "with bundled CA mode."}));
  EXPECT_TRUE(log.has(LogLevel::INFO, "SSL fallback succeeded during sync. Saved 'Use system SSL CA' = False for future runs."));
  // The choice is saved under the name of the option, so later runs can start with the bundle.
  EXPECT_EQ(read_user_config()["use_system_ssl_ca"], false);
}

}  // namespace
}  // namespace varnholt
