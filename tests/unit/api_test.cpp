// The bridge object without a window, against the fake service.
#include "varnholt/desktop/api.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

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

class ApiTest : public ::testing::Test {
 protected:
  explicit ApiTest(FakeServiceConfig config = {})
      : service(config),
        service_url("VARNHOLT_SERVICE_URL", service.url().c_str()),
        ca_bundle("VARNHOLT_CA_BUNDLE", service.ca_file().empty() ? nullptr : service.ca_file().c_str()),
        runner(queues),
        api(runner) {}

  // The page's log lines seen so far, once one starts with `prefix` (or 60 s passed).
  Lines wait_for_line(const std::string& prefix) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    const auto arrived = [&] {
      return std::any_of(seen.begin(), seen.end(), [&](const std::string& line) { return line.starts_with(prefix); });
    };
    while (!arrived() && std::chrono::steady_clock::now() < deadline) {
      for (auto& line : queues.log.take_all()) seen.push_back(std::move(line));
      std::this_thread::sleep_for(10ms);
    }
    return seen;
  }

  // Runs a task operation to its end; fails the test unless it completed.
  void run_task(const std::string& operation, const Json& opts, const std::string& task_name) {
    seen.clear();
    ASSERT_EQ(api.call(operation, Json::array({opts})), (Json{{"ok", true}}));
    const Lines lines = wait_for_line("--- " + task_name + " completed ---");
    ASSERT_NE(std::find(lines.begin(), lines.end(), "--- " + task_name + " completed ---"), lines.end())
        << ::testing::PrintToString(lines);
  }

  void init_database(const std::string& database = "varnholt.db") {
    run_task("init_db", Json{{"token", service.token()}, {"database", database}}, "init-db");
  }

  FakeServiceProcess service;
  DesktopHome home;
  ScopedEnv service_url;
  ScopedEnv ca_bundle;
  PageQueues queues;
  TaskRunner runner;
  Api api;
  Lines seen;
};

TEST_F(ApiTest, OperationsThePageSeesInOrder) {
  EXPECT_EQ(Api::operation_names(), (std::vector<std::string>{"open_external_url", "open_folder", "get_user_config",
                                                              "save_user_config", "get_stats", "authorize", "init_db",
                                                              "sync", "export", "enable_scheduler", "disable_scheduler",
                                                              "get_scheduler_status", "run_sync_now"}));
  EXPECT_THROW(api.call("persist_ssl_mode", Json::array({true})), std::invalid_argument);
  EXPECT_THROW(api.call("open_folder", Json::array({42})), std::invalid_argument);
  EXPECT_THROW(api.call("get_stats", Json::array({"not an object"})), std::invalid_argument);
}

TEST_F(ApiTest, InitDbSyncExportAndStats) {
  init_database();
  EXPECT_TRUE(fs::exists(home.data_dir() / "varnholt.db"));
  run_task("sync", Json::object(), "sync");

  const Json stats = api.call("get_stats", Json::array({Json::object()}));
  const Json account = service.account();
  std::size_t active = 0, trashed = 0;
  for (const auto& note : account["notes"]) (note.value("active", true) ? active : trashed)++;
  for (const auto& link : account["linked_notebooks"]) {
    const Json owner = service.account(link["username"].get<std::string>());
    for (const auto& note : owner["notes"]) {
      if (note["notebook_guid"] == link["notebook_guid"]) (note.value("active", true) ? active : trashed)++;
    }
  }
  EXPECT_EQ(stats["ok"], true);
  EXPECT_EQ(stats["notes_count"].get<std::size_t>(), active);
  EXPECT_EQ(stats["trash_count"].get<std::size_t>(), trashed);
  EXPECT_EQ(stats["notebooks_count"].get<std::size_t>(),
            account["notebooks"].size() + account["linked_notebooks"].size());

  run_task("export", Json{{"output_path", "backup"}, {"export_md", true}}, "export");
  const fs::path backup = home.data_dir() / "backup";
  EXPECT_TRUE(fs::is_directory(backup));
  std::size_t enex_files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(backup)) enex_files += entry.path().extension() == ".enex";
  EXPECT_GT(enex_files, 0u);
  EXPECT_TRUE(fs::is_directory(home.data_dir() / "backup_md"));
  EXPECT_EQ(read_user_config()["outputDir"], backup.string());
}

TEST_F(ApiTest, SyncWithoutOptionsUsesTheDesktopDefaults) {
  init_database();
  service.inject_fault(fake::make_fault(fake::FaultKind::connection_reset, "getSyncState", 1));
  LogCapture log(LogLevel::DEBUG);
  run_task("sync", Json::object(), "sync");

  for (const auto& request : service.requests_for("getFilteredSyncChunk")) {
    EXPECT_EQ(request.args.at("maxEntries"), 50) << request.args.dump();
  }
  const Lines messages = log.all_messages();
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
  run_task("sync", Json{{"token", fresh}, {"token_one_off", "S=s1:U=3e9:broken"}}, "sync");
}

TEST_F(ApiTest, ATaskWithAnOptionThatIsNoIntegerEndsWithACriticalLine) {
  LogCapture log;
  ASSERT_EQ(api.call("sync", Json::array({Json{{"max_chunk_results", "abc"}}})), (Json{{"ok", true}}));
  const std::string critical = "CRITICAL [sync]: OptionValueError: Option 'max_chunk_results' must be a whole number, not \"abc\"";
  const Lines lines = wait_for_line(critical);
  EXPECT_EQ(lines, (Lines{"--- sync started ---", critical}));
  EXPECT_TRUE(log.has(LogLevel::ERROR, "Unhandled error"));
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(ApiTest, AFailingCommandEndsItsTaskWithTheCommandsMessage) {
  ASSERT_EQ(api.call("sync", Json::array({Json{{"database", "missing.db"}}})), (Json{{"ok", true}}));
  const std::string critical = "CRITICAL [sync]: Database file " + (home.data_dir() / "missing.db").string() +
                               " does not exist. Initialize database first!";
  const Lines lines = wait_for_line(critical);
  EXPECT_EQ(lines.back(), critical);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "--- sync completed ---"), 0);
}

TEST_F(ApiTest, InitDbRefusesAnExistingDatabaseWithoutForce) {
  init_database();
  seen.clear();
  ASSERT_EQ(api.call("init_db", Json::array({Json{{"token", service.token()}}})), (Json{{"ok", true}}));
  const Lines lines = wait_for_line("CRITICAL [init-db]: ");
  EXPECT_TRUE(lines.back().starts_with("CRITICAL [init-db]: ")) << ::testing::PrintToString(lines);
  seen.clear();
  run_task("init_db", Json{{"token", service.token()}, {"force", true}}, "init-db");
}

TEST_F(ApiTest, TwoTasksAtOnceKeepTheirProgressApartAndLoseNothing) {
  init_database("first.db");
  run_task("sync", Json{{"database", "first.db"}}, "sync");
  init_database("second.db");
  seen.clear();
  queues.progress.take_all();

  ASSERT_EQ(api.call("sync", Json::array({Json{{"database", "second.db"}}})), (Json{{"ok", true}}));
  ASSERT_EQ(api.call("export", Json::array({Json{{"database", "first.db"}, {"output_path", "out"}}})),
            (Json{{"ok", true}}));
  wait_for_line("--- sync completed ---");
  const Lines lines = wait_for_line("--- export completed ---");
  SCOPED_TRACE(::testing::PrintToString(lines));
  for (const char* task : {"sync", "export"}) {
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("--- ") + task + " started ---"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("--- ") + task + " completed ---"), 1);
  }
  std::map<std::string, std::set<long long>> totals;
  std::map<std::string, bool> finished;
  for (const auto& event : queues.progress.take_all()) {
    totals[event.task].insert(event.total);
    if (event.current == event.total) finished[event.task] = true;
  }
  EXPECT_EQ(totals.size(), 2u) << "events of other tasks than sync and export";
  EXPECT_TRUE(finished["sync"]);
  EXPECT_TRUE(finished["export"]);
  // The export walks the notebooks of the first database; the sync counts notes and USNs.
  const std::size_t notebooks = api.call("get_stats", Json::array({Json{{"database", "first.db"}}}))["notebooks_count"];
  EXPECT_TRUE(totals["export"].count(static_cast<long long>(notebooks))) << ::testing::PrintToString(totals["export"]);
}

TEST_F(ApiTest, GetStatsOfAMissingDatabaseFails) {
  try {
    api.call("get_stats", Json::array({Json{{"database", "nothing-here.db"}}}));
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "Database file does not exist.");
  }
  testing::write_text(home.data_dir() / "text.db", std::string(4096, 'x'));
  EXPECT_THROW(api.call("get_stats", Json::array({Json{{"database", "text.db"}}})), std::exception);
}

// --- configuration ------------------------------------------------------------------

TEST_F(ApiTest, GetUserConfigDropsAStoredToken) {
  testing::write_text(user_config_path(), "{\"token\": \"S=s1:secret\", \"outputDir\": \"/x\"}");
  LogCapture log;
  EXPECT_EQ(api.call("get_user_config", Json::array()), (Json{{"ok", true}, {"config", {{"outputDir", "/x"}}}}));
  EXPECT_EQ(testing::read_text(user_config_path()), "{\n  \"outputDir\": \"/x\"\n}");
  EXPECT_TRUE(log.has(LogLevel::INFO, "get_user_config called"));
}

TEST_F(ApiTest, GetUserConfigOfABrokenFileIsEmpty) {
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
  api.call("save_user_config", Json::array({nullptr}));
  EXPECT_EQ(testing::read_text(user_config_path()), "{\n  \"outputDir\": \"/y\"\n}");
  EXPECT_THROW(api.call("save_user_config", Json::array({Json::array({1})})), std::invalid_argument);
}

TEST_F(ApiTest, SaveUserConfigFailsWhenTheFileCannotBeWritten) {
  fs::create_directories(user_config_path() / "in-the-way");
  EXPECT_THROW(api.call("save_user_config", Json::array({Json{{"a", 1}}})), fs::filesystem_error);
}

// --- launchers ----------------------------------------------------------------------

class ApiLauncherTest : public ApiTest {
 protected:
  ApiLauncherTest() : path("PATH", (bin().string() + ":" + std::getenv("PATH")).c_str()) {}

  fs::path bin() const { return home.root() / "bin"; }
  // A scripted xdg-open that records its arguments and exits with `status`.
  void write_opener(int status) {
    fs::create_directories(bin());
    const fs::path opener = bin() / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << (home.root() / "opener.args").string()
                          << ".tmp' && mv '" << (home.root() / "opener.args").string() << ".tmp' '"
                          << (home.root() / "opener.args").string() << "'\nexit " << status << "\n";
    ::chmod(opener.c_str(), 0755);
  }
  std::string opener_args() {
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
  EXPECT_EQ(opener_args(), "1\n" + folder.string() + "\n");
}

TEST_F(ApiLauncherTest, OpenFolderReportsAFailingOpener) {
  write_opener(3);
  LogCapture log;
  const Json result = api.call("open_folder", Json::array({"~/Exports"}));
  EXPECT_EQ(result, (Json{{"ok", false}, {"error", "xdg-open exited with status 3"}}));
  EXPECT_TRUE(log.has(LogLevel::ERROR, "Failed to open folder"));
  EXPECT_TRUE(fs::is_directory(home.home() / "Exports"));
}

TEST_F(ApiLauncherTest, OpenExternalUrlHandsWebAddressesToTheBrowser) {
  write_opener(0);
  EXPECT_EQ(api.call("open_external_url", Json::array({"https://example.org/help?a=1&b=2"})), (Json{{"ok", true}}));
  EXPECT_EQ(opener_args(), "1\nhttps://example.org/help?a=1&b=2\n");
}

TEST_F(ApiLauncherTest, OpenExternalUrlRefusesOtherSchemes) {
  write_opener(0);
  LogCapture log;
  for (const char* url : {"file:///etc/passwd", "--help", "javascript:alert(1)"}) {
    const Json result = api.call("open_external_url", Json::array({url}));
    EXPECT_EQ(result["ok"], false) << url;
    EXPECT_EQ(result["error"], std::string("Only http and https addresses can be opened: ") + url);
  }
  EXPECT_EQ(log.count(LogLevel::ERROR, "Failed to open external URL"), 3u);
  EXPECT_FALSE(fs::exists(home.root() / "opener.args"));
}

// --- login --------------------------------------------------------------------------

// A scripted browser follows the authorization page, which the fake service approves.
class ApiLoginTest : public ApiLauncherTest {
 protected:
  ApiLoginTest() : non_tty("VARNHOLT_ALLOW_NON_TTY_AUTH", "1"), oauth_port(testing::free_port()) {
    fs::create_directories(bin());
    const fs::path browser = bin() / "xdg-open";
    std::ofstream(browser) << "#!/bin/sh\ncurl -s -L -o /dev/null \"$1\"\n";
    ::chmod(browser.c_str(), 0755);
  }
  Json login_options(Json extra = Json::object()) const {
    Json opts{{"api_data", API_DATA}, {"oauth_port", oauth_port}};
    for (const auto& [key, value] : extra.items()) opts[key] = value;
    return opts;
  }

  ScopedEnv non_tty;
  int oauth_port;
};

TEST_F(ApiLoginTest, AuthorizeWithoutDatabaseKeepsTheTokenNowhere) {
  EXPECT_EQ(api.call("authorize", Json::array({login_options()})), (Json{{"ok", true}}));
  const Lines lines = queues.log.take_all();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO: token acquired; run Init DB to create database."), lines.end())
      << ::testing::PrintToString(lines);
  EXPECT_FALSE(fs::exists(home.data_dir() / "varnholt.db"));
  EXPECT_EQ(service.requests_for("oauth_access_token").size(), 1u);
  if (fs::exists(user_config_path())) {
    EXPECT_EQ(testing::read_text(user_config_path()).find("S=s1"), std::string::npos);
  }

  // A later init_db without token logs in again.
  run_task("init_db", login_options(), "init-db");
  EXPECT_EQ(service.requests_for("oauth_access_token").size(), 2u);
  EXPECT_TRUE(fs::exists(home.data_dir() / "varnholt.db"));
}

TEST_F(ApiLoginTest, AuthorizeRefreshesTheTokenOfAnExistingDatabase) {
  init_database();
  queues.log.take_all();
  EXPECT_EQ(api.call("authorize", Json::array({login_options()})), (Json{{"ok", true}}));
  const Lines lines = queues.log.take_all();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO: token refreshed in DB: " + (home.data_dir() / "varnholt.db").string()),
            lines.end())
      << ::testing::PrintToString(lines);
}

// The login works but the file refuses the new token: the page hears so instead of a
// plain "Signed in.", and the log says why.
TEST_F(ApiLoginTest, AuthorizeReportsATokenTheDatabaseDidNotTake) {
  const fs::path database = home.data_dir() / "varnholt.db";
  std::ofstream(database) << "not a database";
  LogCapture logs(LogLevel::WARNING);
  const Json result = api.call("authorize", Json::array({login_options()}));
  EXPECT_EQ(result.value("ok", false), true);
  EXPECT_TRUE(result.value("warning", "").starts_with("Signed in, but the backup file keeps its old login: "))
      << result.dump();
  const std::string expected = "The new login was not stored in " + database.string() + ": ";
  const std::vector<LogRecord> records = logs.records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const LogRecord& record) {
    return record.level == LogLevel::WARNING && record.message.starts_with(expected);
  }));
}

TEST_F(ApiLoginTest, AuthorizeFailsWithTheLoginsError) {
  service.control("POST", "/__control/login", Json{{"oauth_decline", true}});
  try {
    api.call("authorize", Json::array({login_options()}));
    FAIL() << "no error";
  } catch (const ProgramTerminatedError& e) {
    EXPECT_FALSE(std::string(e.what()).empty());
  }
  EXPECT_THROW(api.call("authorize", Json::array({login_options(Json{{"oauth_port", "abc"}})})), OptionValueError);
}

// --- trust-store fallback -----------------------------------------------------------

class ApiTlsTest : public ApiTest {
 protected:
  ApiTlsTest() : ApiTest(trusted_tls()) {}
  static FakeServiceConfig trusted_tls() {
    FakeServiceConfig config;
    config.tls = fake::Tls::trusted;
    return config;
  }
};

TEST_F(ApiTlsTest, ASyncThatTheSystemStoreRefusesFallsBackToTheBundleAndRemembersIt) {
  run_task("init_db", Json{{"token", service.token()}, {"use_system_ssl_ca", false}}, "init-db");
  LogCapture log;
  run_task("sync", Json::object(), "sync");  // the system store does not know the test CA
  EXPECT_EQ(log.messages(LogLevel::WARNING),
            (Lines{"SSL certificate verification failed during sync with system/default CA mode. Retrying once "
                   "with bundled CA mode."}));
  EXPECT_TRUE(log.has(LogLevel::INFO, "SSL fallback succeeded during sync. Saved 'Use system SSL CA' = False for future runs."));
  EXPECT_EQ(read_user_config()["use_system_ssl_ca"], false);
}

}  // namespace
}  // namespace varnholt
