// The desktop's automatic backup end to end against the fake service: a saved schedule
// whose run fell due while the application was closed is caught up at start, syncs the
// account, exports it and records the run in the user configuration.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "../support/desktop_home.h"
#include "../support/file_fixtures.h"
#include "../support/scoped_env.h"
#include "fake_service_process.h"
#include "run_command.h"
#include "varnholt/desktop/api.h"
#include "varnholt/schedule/local_time.h"
#include "varnholt/desktop/user_config.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using fake::FakeServiceProcess;
using testing::CommandOptions;
using testing::DesktopHome;
using testing::ScopedEnv;

TEST(DesktopScheduleTest, AMissedRunIsCaughtUpAtStartWithSyncExportAndRecord) {
  FakeServiceProcess service;
  DesktopHome home;
  ScopedEnv service_url("VARNHOLT_SERVICE_URL", service.url().c_str());
  const fs::path database = home.data_dir() / "varnholt.db";
  CommandOptions options;
  options.set_env = {{"VARNHOLT_SERVICE_URL", service.url()}};
  const auto init = testing::run_varnholt({"init-db", "--database", database.string(), "--token", service.token()}, options);
  ASSERT_EQ(init.exit_status, 0) << init.stderr_text;

  const TimePoint started = system_clock::now();
  const std::string due = format_local_datetime(started - hours{1});
  testing::write_text(user_config_path(),
                      Json{{"export", {{"export_html", true}}},
                           {"scheduler",
                            {{"enabled", true},
                             {"interval", "6h"},
                             {"auto_export", true},
                             {"database", "varnholt.db"},
                             {"next_run_time", due},
                             {"last_sync_time", format_local_datetime(started - hours{25})},
                             {"last_sync_success", false}}}}
                          .dump(2));

  PageQueues queues;
  TaskRunner runner(queues);
  Api api(runner);
  api.scheduler->job_runner().wait_until_idle();

  // The account is in the database.
  const Json stats = api.call("get_stats", Json::array({Json::object()}));
  const auto account = service.account();
  std::size_t active = 0;
  for (const auto& note : account["notes"]) active += note.value("active", true);
  for (const auto& link : account["linked_notebooks"]) {
    const auto owner = service.account(link["username"].get<std::string>());
    for (const auto& note : owner["notes"]) {
      active += note["notebook_guid"] == link["notebook_guid"] && note.value("active", true);
    }
  }
  EXPECT_GT(active, 0u);
  EXPECT_EQ(stats["notes_count"].get<std::size_t>(), active);

  // The export with the saved settings went to the data folder's "output".
  std::size_t enex_files = 0;
  for (const auto& file : testing::list_files(home.data_dir() / "output")) enex_files += file.ends_with(".enex");
  EXPECT_GT(enex_files, 0u);
  EXPECT_TRUE(fs::is_regular_file(home.data_dir() / "output_html" / "index.html"))
      << ::testing::PrintToString(testing::files_in(home.data_dir() / "output_html"));

  // The run is recorded, with the next automatic run one interval after the start.
  const Json saved = read_user_config()["scheduler"];
  EXPECT_EQ(saved["last_sync_success"], true);
  EXPECT_EQ(saved["last_sync_message"], "Manual sync completed successfully");
  const auto last = parse_config_datetime(saved["last_sync_time"]);
  ASSERT_TRUE(last.has_value()) << saved.dump();
  EXPECT_GE(*last, floor<seconds>(started));
  const auto next = parse_config_datetime(saved["next_run_time"]);
  ASSERT_TRUE(next.has_value()) << saved.dump();
  EXPECT_GE(*next, floor<seconds>(started) + hours{6});
  EXPECT_LE(*next, *last + hours{6});
  EXPECT_EQ(saved["enabled"], true);
  EXPECT_EQ(saved["interval"], "6h");

  const auto lines = queues.log.take_all();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[Scheduler] Manual sync completed successfully"), lines.end())
      << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace varnholt
