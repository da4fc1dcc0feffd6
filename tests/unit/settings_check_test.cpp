// The values the page saves and sends are checked before anything is saved: a table of
// good and bad ones, through the bridge's save and its schedule.
#include "varnholt/desktop/settings_check.h"

#include <gtest/gtest.h>

#include "../support/desktop_home.h"
#include "../support/fake_clock.h"
#include "../support/file_fixtures.h"
#include "../support/scoped_env.h"
#include "varnholt/desktop/api.h"
#include "varnholt/desktop/user_config.h"

namespace varnholt {
namespace {

using namespace std::chrono;

const TimePoint SETTINGS_CHECK_START = sys_days{year{2025} / 3 / 1} + hours{10} + minutes{17};

// The runner takes the queues and the bridge takes the runner, so they are declared in that order;
// reordering them would hand over objects that are not built yet.
class SettingsCheckTest : public ::testing::Test {
 protected:
  SettingsCheckTest() : runner(queues), api(runner, std::make_shared<testing::FakeClock>(SETTINGS_CHECK_START)) {}

  testing::DesktopHome home;
  PageQueues queues;
  TaskRunner runner;
  Api api;
};

// Written to the settings file before each case. After a refusal the file must still hold exactly
// this text.
const Json SAVED{{"backend", "evernote"}, {"network_retry_count", 5}, {"sync_options", {{"max_download_workers", 4}}}};

// Sends each value through the same bridge call the page uses. Number ranges are tried at or just
// past their edges: port 65535 is saved and 65536 refused. Errors show a wrongly typed value as
// JSON, so text has double quotes there, and the interval errors are the scheduler's own. A key
// that the check does not know, such as pageKey, is no reason to refuse.
TEST_F(SettingsCheckTest, ABadValueIsRefusedWithItsMessageAndNothingIsSaved) {
  struct Case {
    Json config;
    std::string error;  // empty: saved
  };
  const std::vector<Case> cases = {
      {Json{{"network_retry_count", 1}}, ""},
      {Json{{"network_retry_count", 1000}}, ""},
      {Json{{"network_retry_count", 0}}, "Option 'network_retry_count' must be a whole number from 1 to 1000, not 0"},
      {Json{{"network_retry_count", "five"}}, "Option 'network_retry_count' must be a whole number, not \"five\""},
      {Json{{"oauth_port", 65535}}, ""},
      {Json{{"oauth_port", 65536}}, "Option 'oauth_port' must be a whole number from 1 to 65535, not 65536"},
      {Json{{"oauth_port", 2.5}}, "Option 'oauth_port' must be a whole number, not 2.5"},
      {Json{{"sync_options", {{"max_chunk_results", 256}, {"download_cache_memory_limit", 1}}}}, ""},
      {Json{{"sync_options", {{"max_chunk_results", 257}}}},
       "Option 'max_chunk_results' must be a whole number from 1 to 256, not 257"},
      {Json{{"sync_options", {{"max_download_workers", -1}}}},
       "Option 'max_download_workers' must be a whole number from 1 to 256, not -1"},
      {Json{{"sync_options", {{"download_cache_memory_limit", 65537}}}},
       "Option 'download_cache_memory_limit' must be a whole number from 1 to 65536, not 65537"},
      {Json{{"backend", "china"}}, ""},
      {Json{{"backend", "china:sandbox"}}, "Option 'backend' must be one of the offered services, not 'china:sandbox'"},
      {Json{{"export", {{"markdown_style", "gfm"}, {"export_md", true}}}}, ""},
      {Json{{"export", {{"markdown_style", "fancy"}}}}, "Option 'markdown_style' must be basic or gfm, not 'fancy'"},
      {Json{{"scheduler", {{"interval", "30m"}}}}, ""},
      {Json{{"scheduler", {{"interval", " DAILY "}}}}, ""},
      {Json{{"scheduler", {{"interval", "30 8 * * 1-5"}}}}, ""},
      {Json{{"scheduler", {{"interval", "every minute"}}}},
       "Invalid interval 'every minute': A crontab expression has 5 fields, not 2: 'every minute'"},
      {Json{{"scheduler", {{"interval", "0h"}}}}, "Invalid interval '0h': the count must be from 1 to 87600"},
      {Json{{"scheduler", {{"interval", "61 * * * *"}}}},
       "Invalid interval '61 * * * *': Invalid minute field '61': 61 is outside 0 to 59"},
      {Json{{"scheduler", {{"enabled", false}}}}, ""},
      {Json{{"pageKey", "anything"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.dump());
    // Written afresh each time, because an accepted case changes the file and would otherwise
    // decide what the next one starts from.
    testing::write_text(user_config_path(), SAVED.dump(2));
    Json sent = c.config;
    sent["database"] = "other.db";  // a good value beside the bad one is not saved either
    // The bridge takes a method name and an array of arguments, so the settings object is wrapped
    // as the only element.
    const Json result = api.call("save_user_config", Json::array({sent}));
    if (c.error.empty()) {
      EXPECT_EQ(result, (Json{{"ok", true}}));
      // The extra key serves both branches: here it has to arrive in the file, which shows that an
      // accepted save was really written.
      EXPECT_EQ(read_user_config()["database"], "other.db");
    } else {
      EXPECT_EQ(result, (Json{{"ok", false}, {"error", c.error}}));
      // Compares the raw text instead of the parsed values, so even a rewrite with the same
      // content in another layout would be noticed.
      EXPECT_EQ(testing::read_text(user_config_path()), SAVED.dump(2));
    }
  }
}

// The same value is refused in the table above, where this variable is not set by the test. With
// it set, saving succeeds and reading gives the value back unchanged, so both directions follow
// the same offer.
TEST_F(SettingsCheckTest, TheTestServerIsASavedBackendOnlyWhenOffered) {
  const testing::ScopedEnv test_servers("VARNHOLT_TEST_SERVERS", "1");
  EXPECT_EQ(api.call("save_user_config", Json::array({Json{{"backend", "china:sandbox"}}})), (Json{{"ok", true}}));
  EXPECT_EQ(read_backend(Json{{"backend", "china:sandbox"}}), "china:sandbox");
}

// An empty object stands for settings in which nothing was chosen yet. Each default also lies
// within the range that saving accepts, such as 50 within 1 to 256 for the chunk size, so a page
// that sends the defaults back is not refused.
TEST_F(SettingsCheckTest, NumberSettingsHaveTheirDefaultsWhenMissing) {
  EXPECT_EQ(read_number_setting(Json::object(), MAX_CHUNK_RESULTS_SETTING), 50);
  EXPECT_EQ(read_number_setting(Json::object(), MAX_DOWNLOAD_WORKERS_SETTING), 4);
  EXPECT_EQ(read_number_setting(Json::object(), NETWORK_RETRY_COUNT_SETTING), 5);
  EXPECT_EQ(read_number_setting(Json::object(), OAUTH_PORT_SETTING), 10500);
  EXPECT_EQ(read_number_setting(Json::object(), DOWNLOAD_CACHE_MEMORY_LIMIT_SETTING), 256);
  EXPECT_EQ(read_backend(Json::object()), "evernote");
}

}  // namespace
}  // namespace varnholt
