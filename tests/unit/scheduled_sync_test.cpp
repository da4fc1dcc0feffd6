// The desktop's scheduled sync through the bridge object: the schedule restored at start
// with its catch-up run, the scheduler operations of the page, the record of each run and
// the automatic export. Time is a fake clock; runs are awaited, never slept for.
#include "varnholt/schedule/scheduled_sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <set>
#include <thread>
#include <variant>
#include <vector>

#include "../fake_service/fake_service_process.h"
#include "../support/desktop_home.h"
#include "../support/fake_clock.h"
#include "../support/file_fixtures.h"
#include "../support/log_capture.h"
#include "../support/run_gate.h"
#include "varnholt/app/commands.h"
#include "varnholt/desktop/api.h"
#include "varnholt/desktop/user_config.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::DesktopHome;
using testing::FakeClock;
using testing::LogCapture;
using testing::RunGate;
using Lines = std::vector<std::string>;

// 10:17 UTC, 11:17 local time at UTC+1.
const TimePoint START = sys_days{year{2025} / 3 / 1} + hours{10} + minutes{17};
// The fixed difference from UTC that the fake clock and the expected texts share. Because of it a
// daily run at 02:00 local time falls at 01:00 UTC, and START reads 2025-03-01T11:17:00+01:00.
const seconds OFFSET = hours{1};

// Builds expected times in the form the scheduler saves and reports, so that tests can compare the
// texts directly. One hour before START, for example, gives 2025-03-01T10:17:00+01:00.
std::string local(TimePoint at) { return format_local_iso8601(at, OFFSET); }

bool contains(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// An Api on a fake clock in a data folder of its own. The Api is made by start(), after
// the test has written the configuration that it restores.
class ScheduledSyncTest : public ::testing::Test {
 protected:
  // The clock must exist before start(), which hands it to the Api. It stands at START until a
  // test advances it, so expected times can be worked out exactly.
  ScheduledSyncTest() : clock(std::make_shared<FakeClock>(START, OFFSET)), runner(queues) {}
  // A run still under way uses the clock, the queues and the data folder, so it has to end before
  // these members are destroyed. A test that never called start(), or has reset the Api, has
  // nothing to wait for.
  ~ScheduledSyncTest() override {
    if (api) settle();
  }

  // Replaces the whole configuration file with the given text, which need not be valid JSON. Tests
  // of broken files depend on that. The overload below is for well-formed settings.
  void save_config(const std::string& text) { testing::write_text(user_config_path(), text); }
  void save_config(const Json& config) { save_config(config.dump(2)); }
  // The Api restores the saved schedule while it is constructed, so save_config() has to come
  // first. On a second call the new Api would be built before the old one is destroyed, which is
  // why tests with several cases reset api at the end of each.
  Api& start() {
    api = std::make_unique<Api>(runner, clock);
    return *api;
  }
  // Goes through the same entry point as the page. The arguments are a positional array, so an
  // options object has to be wrapped in one, as in [{"interval": "1h"}]. Needs start() first,
  // because api is null until then.
  Json call(const std::string& operation, Json args = Json::array()) { return api->call(operation, args); }
  // Waits until every due run has ended and reported.
  void settle() { api->scheduler->job_runner().wait_until_idle(); }
  // Reads the file again on each call, so it shows what was really saved and not what the
  // scheduler holds in memory. A missing section gives an empty object, on which contains() simply
  // answers false.
  Json saved_schedule() { return read_user_config().value("scheduler", Json::object()); }
  // Taking the lines empties the queue, so they are gathered in seen. A later call then still
  // returns the lines that an earlier one took out.
  Lines page_lines() {
    for (auto& line : queues.log.take_all()) seen.push_back(std::move(line));
    return seen;
  }
  fs::path data(const std::string& name) const { return home.data_dir() / name; }
  // The failure of a run on a database that does not exist, in the window's words.
  static constexpr const char* MISSING_DATABASE_FAILURE =
      "Manual sync failed: There is no backup file here yet: sign in, then press “Create backup file”.";

  // The order of the members matters. The data folder comes first and so outlives everything that
  // works in it, the queues exist before the runner that is built on them, and the Api is
  // destroyed before the runner and the queues it uses.
  DesktopHome home;
  std::shared_ptr<FakeClock> clock;
  PageQueues queues;
  TaskRunner runner;
  std::unique_ptr<Api> api;
  Lines seen;
};

// --- start-up --------------------------------------------------------------------------

TEST_F(ScheduledSyncTest, StartUpCatchesUpOnceOnlyWhenARunWasDueAndNoneFinishedSince) {
  struct Case {
    const char* name;
    Json next_run_time;
    Json last_sync_time;
    bool catch_up;
  };
  // One hour before START, 10:17 local time. This is the time that the log message below must
  // name, also for the case that stores the same moment as 09:17 in UTC.
  const Json DUE = local(START - hours{1});
  // A catch-up needs a due time that is readable text and lies in the past, and no run recorded at
  // or after it. A missing or unreadable last run counts as no run, while one at exactly the due
  // time counts as done. An unreadable due time starts nothing.
  const std::vector<Case> cases = {
      {"due an hour ago, last run a day before", DUE, local(START - hours{25}), true},
      {"due an hour ago, never run", DUE, nullptr, true},
      {"due an hour ago, last run time unreadable", DUE, "soon", true},
      {"due time written in UTC", "2025-03-01T09:17:00Z", local(START - hours{25}), true},
      {"last run after the due time", DUE, local(START - minutes{30}), false},
      {"last run exactly at the due time", DUE, DUE, false},
      {"due in an hour", local(START + hours{1}), local(START - hours{25}), false},
      {"no due time", nullptr, nullptr, false},
      {"due time unreadable", "yesterday", nullptr, false},
      {"due time a number", 1740820620, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    save_config(Json{{"scheduler",
                      {{"enabled", true},
                       {"interval", "6h"},
                       {"next_run_time", c.next_run_time},
                       {"last_sync_time", c.last_sync_time}}}});
    // Must be in place before start(), since the restore and the catch-up already log while the
    // Api is being made.
    LogCapture logs;
    start();
    settle();
    EXPECT_EQ(logs.count(LogLevel::INFO, "Scheduler startup catch-up: missed run at 2025-03-01T10:17:00+01:00, "
                                         "triggering sync now"),
              c.catch_up ? 1u : 0u);
    // The catch-up goes through the manual path, so its log lines and its saved message say
    // "manual" although nobody pressed a button.
    EXPECT_EQ(logs.count(LogLevel::INFO, "Starting manual sync..."), c.catch_up ? 1u : 0u);
    EXPECT_TRUE(logs.has(LogLevel::INFO, "Scheduler loaded from config: interval=6h, auto_export=False"));
    // The first automatic run comes one full interval after the start.
    const Json status = api->scheduler->get_status();
    // The timer counts from the start and not from the saved due time: 11:17 plus 6 hours gives
    // 17:17 in each case, with or without a catch-up.
    EXPECT_EQ(status["enabled"], true);
    EXPECT_EQ(status["next_run_time"], local(START + hours{6}));

    const Json saved = saved_schedule();
    // No database exists here, so the catch-up fails. A failed run is recorded like any other, and
    // its time is saved as the last run, so the next start does not take the same due time for
    // missed again.
    if (c.catch_up) {
      EXPECT_EQ(saved["last_sync_time"], local(START));
      EXPECT_EQ(saved["last_sync_success"], false);
      EXPECT_EQ(saved["last_sync_message"], MISSING_DATABASE_FAILURE);
      EXPECT_EQ(saved["next_run_time"], local(START + hours{6}));
      EXPECT_TRUE(contains(page_lines(), std::string("[Scheduler] ") + MISSING_DATABASE_FAILURE));
    } else {
      // Without a run the start leaves the file alone. The saved due time stays the old one, even
      // though the status already reports 17:17.
      EXPECT_EQ(saved["next_run_time"], c.next_run_time);
      EXPECT_EQ(saved["last_sync_time"], c.last_sync_time);
      EXPECT_FALSE(saved.contains("last_sync_success"));
    }
    api.reset();
  }
}

// Everything but the enabled flag asks for a run: a due time in the past, run_on_startup and an
// interval of one minute. The flag has to win over all three.
TEST_F(ScheduledSyncTest, ASavedScheduleThatIsOffStartsNothing) {
  save_config(Json{{"scheduler",
                    {{"enabled", false},
                     {"interval", "1m"},
                     {"run_on_startup", true},
                     {"next_run_time", local(START - hours{1})}}}});
  // Captures from DEBUG upwards, so the empty record below means that a schedule that is off logs
  // nothing at all, not merely nothing at INFO.
  LogCapture logs(LogLevel::DEBUG);
  start();
  EXPECT_FALSE(api->scheduler->running());
  EXPECT_EQ(api->scheduler->get_status()["enabled"], false);
  EXPECT_TRUE(logs.records().empty()) << ::testing::PrintToString(logs.all_messages());
  // A restored one-minute job would have come due during this hour and left a last_sync_time in
  // the file.
  clock->advance(hours{1});
  settle();
  EXPECT_FALSE(saved_schedule().contains("last_sync_time"));
}

// No saved schedule may stop the start or make a job that fires again and again.
TEST_F(ScheduledSyncTest, ABrokenSavedScheduleNeverStopsTheStartNorRunsInALoop) {
  const Json PAST = local(START - hours{1});
  struct Case {
    const char* name;
    std::string config;
    Json next_automatic_run;  // null: no automatic job
    int catch_up_runs;
    const char* warning;  // a WARNING record that says what was wrong, or null
  };
  // Two kinds of bad interval behave differently. A text with an hour or minute unit but no usable
  // count, such as "0h" or "xh", gives no automatic job. One read as a crontab expression, or of
  // the wrong type, falls back to 6h with a warning. The catch-up depends on the due time and not
  // on the interval, so "0h" with a run due still syncs once.
  const std::vector<Case> cases = {
      {"zero hours", R"({"scheduler": {"enabled": true, "interval": "0h"}})", nullptr, 0, nullptr},
      {"negative minutes", R"({"scheduler": {"enabled": true, "interval": "-5m"}})", nullptr, 0, nullptr},
      {"not a number", R"({"scheduler": {"enabled": true, "interval": "xh"}})", nullptr, 0, nullptr},
      {"zero hours with a run due",
       R"({"scheduler": {"enabled": true, "interval": "0h", "next_run_time": )" + PAST.dump() + "}}", nullptr, 1,
       nullptr},
      {"minute out of range", R"({"scheduler": {"enabled": true, "interval": "61 * * * *"}})",
       local(START + hours{6}), 0, "Invalid interval '61 * * * *', defaulting to 6h"},
      {"interval of the wrong type", R"({"scheduler": {"enabled": true, "interval": 6, "next_run_time": 12}})",
       local(START + hours{6}), 0, "Saved scheduler settings of the wrong type are ignored: interval"},
      {"database of the wrong type", R"({"scheduler": {"enabled": true, "database": ["a.db"]}})",
       local(START + hours{6}), 0, "Saved scheduler settings of the wrong type are ignored: database"},
      {"enabled as text", R"({"scheduler": {"enabled": "yes", "interval": "1m"}})", nullptr, 0,
       "Saved scheduler settings of the wrong type are ignored: enabled"},
      {"scheduler as text", R"({"scheduler": "on"})", nullptr, 0,
       "Saved scheduler settings of the wrong type are ignored: scheduler"},
      {"a list instead of an object", R"([{"scheduler": {"enabled": true}}])", nullptr, 0, nullptr},
      {"no JSON", R"({"scheduler": {"enabled": tru)", nullptr, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    save_config(c.config);
    LogCapture logs;
    // Settings are restored inside the constructor, so an exception there would keep the whole Api
    // from being made. The assertion ends the test at once, because the checks after it need an
    // Api.
    ASSERT_NO_THROW(start());
    EXPECT_EQ(api->scheduler->get_status()["next_run_time"], c.next_automatic_run);
    if (c.warning) {
      EXPECT_TRUE(logs.has(LogLevel::WARNING, c.warning)) << ::testing::PrintToString(logs.all_messages());
    }
    // An hour later, in one jump and then minute by minute: only what was due has run.
    settle();
    // Settling after each step gives a job with a zero or negative interval sixty chances to fire.
    // The hour ends at 12:17, well before the 6h fallback is due at 17:17, so no automatic run is
    // expected in any case.
    for (int minute = 0; minute < 60; ++minute) {
      clock->advance(minutes{1});
      settle();
    }
    EXPECT_EQ(logs.count(LogLevel::INFO, "Starting manual sync..."), static_cast<std::size_t>(c.catch_up_runs));
    EXPECT_EQ(logs.count(LogLevel::INFO, "Starting automatic sync..."), 0u);
    api.reset();
    // The old clock now stands an hour after START. The next case needs one at START again, or its
    // expected next run of START plus 6 hours would be off by that hour.
    clock = std::make_shared<FakeClock>(START, OFFSET);
  }
}

// --- the page's operations ---------------------------------------------------------------

TEST_F(ScheduledSyncTest, InternalOperationsStayHiddenAndOptionsMustBeAnObject) {
  // The two failures take different ways. A name that is not open to the page throws, while a
  // known operation with unusable arguments returns ok false with a text that the page can show.
  start();
  EXPECT_THROW(call("load_scheduler_config"), std::invalid_argument);
  EXPECT_EQ(call("enable_scheduler", Json::array({"6h"})),
            (Json{{"ok", false}, {"error", "The options must be a JSON object"}}));
}

TEST_F(ScheduledSyncTest, EnableSavesTheScheduleAndKeepsTheRecordOfPastRuns) {
  save_config(Json{{"outputDir", "/x"},
                   {"scheduler", {{"enabled", false}, {"last_sync_message", "Manual sync completed successfully"}}}});
  start();
  LogCapture logs;
  // Blanks and capitals do not matter when the interval is read, so " 12H " means 12 hours and the
  // next run is at 23:17. The text is still returned and saved exactly as it was typed.
  const Json result = call("enable_scheduler", Json::array({Json{{"interval", " 12H "}, {"database", "~/notes.db"}}}));
  EXPECT_EQ(result, (Json{{"ok", true}, {"enabled", true}, {"interval", " 12H "}, {"next_run_time", local(START + hours{12})}}));
  EXPECT_TRUE(logs.has(LogLevel::INFO, "enable_scheduler called"));
  // Compares the whole file, to show that enabling merges into it. The unrelated outputDir and the
  // message of the last run survive, and the options that were left out are written as false.
  EXPECT_EQ(read_user_config(), (Json{{"outputDir", "/x"},
                                       {"scheduler",
                                        {{"enabled", true},
                                         {"last_sync_message", "Manual sync completed successfully"},
                                         {"interval", " 12H "},
                                         {"run_on_startup", false},
                                         {"auto_export", false},
                                         {"database", "~/notes.db"},
                                         {"next_run_time", local(START + hours{12})}}}}));
  settle();
  EXPECT_EQ(logs.count(LogLevel::INFO, "Starting manual sync..."), 0u);
}

// The text has no count with a unit and is no known word, so it is read as a crontab expression
// and fails on its two fields. The refusal comes before any writing: no configuration file appears
// where none was before.
TEST_F(ScheduledSyncTest, EnableWithAnUnreadableExpressionIsRefusedAndSavesNothing) {
  start();
  const Json result = call("enable_scheduler", Json::array({Json{{"interval", "every day"}, {"auto_export", 1}}}));
  EXPECT_EQ(result,
            (Json{{"ok", false},
                  {"error", "Invalid interval 'every day': A crontab expression has 5 fields, not 2: 'every day'"}}));
  EXPECT_FALSE(fs::exists(user_config_path()));
  EXPECT_EQ(api->scheduler->get_status()["enabled"], false);
}

// The same text that enable_scheduler refuses is accepted here with a warning. At start there is
// no caller to answer with an error, so the schedule goes on with the 6h default.
TEST_F(ScheduledSyncTest, AnUnreadableScheduleSavedEarlierStillRunsEverySixHours) {
  save_config(Json{{"scheduler", {{"enabled", true}, {"interval", "every day"}}}});
  LogCapture logs;
  start();
  EXPECT_TRUE(logs.has(LogLevel::WARNING, "Invalid interval 'every day', defaulting to 6h"));
  EXPECT_EQ(api->scheduler->get_status()["next_run_time"], local(START + hours{6}));
}

// The chosen database does not exist, so the queued run ends with the known failure, and that
// record shows that it took place. The next automatic run stays a full 30 minutes after the
// enabling.
TEST_F(ScheduledSyncTest, EnableWithRunOnStartupQueuesOneRunOfTheChosenDatabase) {
  start();
  call("enable_scheduler", Json::array({Json{{"interval", "30m"}, {"run_on_startup", true}, {"database", "mine.db"}}}));
  settle();
  const Json saved = saved_schedule();
  EXPECT_EQ(saved["run_on_startup"], true);
  EXPECT_EQ(saved["last_sync_message"], MISSING_DATABASE_FAILURE);
  EXPECT_EQ(saved["next_run_time"], local(START + minutes{30}));
}

TEST_F(ScheduledSyncTest, EnableThatFailsSavesNothingAndKeepsTheScheduleThatRan) {
  // Holds no due time, so the start neither catches up nor writes. The file must therefore still
  // equal this value after each refused call.
  const Json earlier{{"scheduler", {{"enabled", true}, {"interval", "6h"}}}};
  save_config(earlier);
  start();
  ASSERT_EQ(api->scheduler->get_status()["next_run_time"], local(START + hours{6}));
  struct Case {
    Json opts;
    std::string error;
  };
  // An empty count, a zero and a negative one each get their own answer. The upper limits for
  // minutes and hours are the same span: 5256000 minutes and 87600 hours are both 3650 days. A
  // value that is not text is refused before it is parsed.
  const std::vector<Case> cases = {
      {Json{{"interval", "xh"}}, "Invalid interval 'xh': 'x' is not a whole number"},
      {Json{{"interval", "0m"}}, "Invalid interval '0m': the count must be from 1 to 5256000"},
      {Json{{"interval", "-2h"}}, "Invalid interval '-2h': the count must be from 1 to 87600"},
      {Json{{"interval", "every minute"}},
       "Invalid interval 'every minute': A crontab expression has 5 fields, not 2: 'every minute'"},
      {Json{{"interval", Json::array({1})}}, "Option 'interval' must be text, not [1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opts.dump());
    EXPECT_EQ(call("enable_scheduler", Json::array({c.opts})), (Json{{"ok", false}, {"error", c.error}}));
    // Both halves of the old state are checked, the file and the live job. The new options have to
    // be proved usable before either is replaced, or a typing mistake would end a working
    // schedule.
    EXPECT_EQ(read_user_config(), earlier);
    EXPECT_EQ(api->scheduler->get_status()["next_run_time"], local(START + hours{6}));
  }
}

TEST_F(ScheduledSyncTest, DisableSavesEnabledFalseOnlyWhereASavedScheduleExists) {
  start();
  LogCapture logs;
  // With no saved schedule there is nothing to switch off. The call still succeeds, but it must
  // not create a configuration file just to hold enabled false.
  EXPECT_EQ(call("disable_scheduler"), (Json{{"ok", true}, {"enabled", false}}));
  EXPECT_TRUE(logs.has(LogLevel::INFO, "disable_scheduler called"));
  EXPECT_FALSE(fs::exists(user_config_path()));

  call("enable_scheduler", Json::array({Json{{"interval", "1h"}}}));
  EXPECT_EQ(call("disable_scheduler"), (Json{{"ok", true}, {"enabled", false}}));
  EXPECT_TRUE(logs.has(LogLevel::INFO, "Auto sync disabled"));
  const Json saved = saved_schedule();
  // Only the flag changes. The interval stays saved, so the page can still show the user's choice
  // while the schedule is off.
  EXPECT_EQ(saved["enabled"], false);
  EXPECT_EQ(saved["interval"], "1h");
  EXPECT_EQ(api->scheduler->get_status()["enabled"], false);
}

TEST_F(ScheduledSyncTest, StatusJoinsTheSchedulersStateWithTheSavedSettings) {
  // The saved success is text where a boolean belongs, so the status reports null for it instead
  // of passing it on. The enabled flag is absent, which counts as off.
  save_config(Json{{"scheduler",
                    {{"interval", "daily"},
                     {"auto_export", true},
                     {"last_sync_time", "2025-02-28T10:00:00+01:00"},
                     {"last_sync_success", "yes"},
                     {"last_missed_time", "2025-02-27T02:00:00+01:00"},
                     {"last_missed_message", "Scheduled sync at 2025-02-27T02:00:00+01:00 was missed and skipped"}}}});
  // Kept as raw text, so the comparison at the end also notices a rewrite that changes nothing but
  // the layout.
  const std::string before = testing::read_text(user_config_path());
  start();
  LogCapture logs;
  // The last run time comes from the scheduler's memory and is null after a fresh start. The last
  // sync time comes from the file and survives a restart, so the two can differ.
  EXPECT_EQ(call("get_scheduler_status"),
            (Json{{"ok", true},
                  {"enabled", false},
                  {"next_run_time", nullptr},
                  {"last_run_time", nullptr},
                  {"interval", "daily"},
                  {"run_on_startup", false},
                  {"last_sync_time", "2025-02-28T10:00:00+01:00"},
                  {"last_sync_success", nullptr},
                  {"last_sync_message", nullptr},
                  {"auto_export", true},
                  {"last_missed_time", "2025-02-27T02:00:00+01:00"},
                  {"last_missed_message", "Scheduled sync at 2025-02-27T02:00:00+01:00 was missed and skipped"}}));
  EXPECT_TRUE(logs.has(LogLevel::INFO, "get_scheduler_status called"));
  EXPECT_EQ(testing::read_text(user_config_path()), before) << "nothing new to save";
}

TEST_F(ScheduledSyncTest, AMissedRunIsShownAndSaved) {
  start();
  call("enable_scheduler", Json::array({Json{{"interval", "daily"}}}));
  // 02:00 local time comes, but the machine wakes only at 05:30: the run is missed and
  // one catch-up run follows at once.
  clock->advance(hours{18} + minutes{13});
  settle();
  const std::string missed_at = "2025-03-02T02:00:00+01:00";
  const std::string missed_message = "Scheduled sync at " + missed_at + " was missed and skipped";
  Json saved = saved_schedule();
  EXPECT_EQ(saved["last_missed_time"], missed_at);
  EXPECT_EQ(saved["last_missed_message"], missed_message);
  // The run that follows has the time of waking, and the next one goes back to the fixed 02:00 of
  // the day after. A late run does not shift the daily schedule.
  EXPECT_EQ(saved["last_sync_time"], "2025-03-02T05:30:00+01:00");
  EXPECT_EQ(saved["next_run_time"], "2025-03-03T02:00:00+01:00");

  // The status saves what the scheduler knows when the file lacks it.
  saved.erase("last_missed_time");
  saved.erase("last_missed_message");
  save_config(Json{{"scheduler", saved}});
  const Json status = call("get_scheduler_status");
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["next_run_time"], "2025-03-03T02:00:00+01:00");
  EXPECT_EQ(status["last_run_time"], "2025-03-02T05:30:00+01:00");
  EXPECT_EQ(status["last_missed_time"], missed_at);
  EXPECT_EQ(status["last_missed_message"], missed_message);
  EXPECT_EQ(saved_schedule()["last_missed_time"], missed_at);
  EXPECT_EQ(saved_schedule()["last_missed_message"], missed_message);
}

TEST_F(ScheduledSyncTest, ACompletionThatCannotBeSavedIsLoggedAndTheNextRunStillHappens) {
  start();
  // A folder with something in it now stands where the configuration file belongs, so saving must
  // fail. It is made after start(), so that the start itself meets an ordinary missing file.
  fs::create_directories(user_config_path() / "in-the-way");
  LogCapture logs;
  EXPECT_EQ(call("run_sync_now"), (Json{{"ok", true}, {"message", "Sync triggered"}}));
  settle();
  EXPECT_TRUE(logs.has(LogLevel::ERROR, "Error in sync complete callback"));
  // The line for the page is missing too: when the record cannot be saved, the report that would
  // follow is not sent.
  EXPECT_FALSE(contains(page_lines(), std::string("[Scheduler] ") + MISSING_DATABASE_FAILURE));

  fs::remove_all(user_config_path());
  call("run_sync_now");
  settle();
  // The capture spans both runs. A count of two shows that the failed save of the first one did
  // not block the scheduler for the second.
  EXPECT_EQ(logs.count(LogLevel::INFO, "Starting manual sync..."), 2u);
  EXPECT_EQ(saved_schedule()["last_sync_message"], MISSING_DATABASE_FAILURE);
  EXPECT_TRUE(contains(page_lines(), std::string("[Scheduler] ") + MISSING_DATABASE_FAILURE));
}

// The window's close stops a running scheduled sync: it ends as a cancelled run, with what
// it wrote kept, and the record says so.
TEST_F(ScheduledSyncTest, ClosingTheWindowStopsARunningSyncWithoutWaitingForIt) {
  start();
  // The gate starts closed, so the run stays inside the sync function until the test opens it. The
  // function looks at the stop token after that, which makes the order certain: the stop is
  // requested first and noticed later.
  RunGate gate(false);
  api->scheduler->set_sync_function([&gate](std::stop_token stop) {
    gate.run();
    if (stop.stop_requested()) throw StopRequestedError();
  });
  api->scheduler->run_sync_now();
  gate.wait_started(1);
  LogCapture logs;
  api->stop_all();
  EXPECT_FALSE(api->scheduler->running());
  // The run is still held at the gate when stop_all() has returned. Had the close waited for the
  // run, this line would never be reached.
  EXPECT_EQ(gate.finished(), 0);
  EXPECT_TRUE(logs.has(LogLevel::INFO, "Scheduler shutdown on window close"));
  gate.open();
  // The sync function holds a reference to the gate, so the run has to end before the gate goes
  // out of scope. Waiting also lets the cancelled run write its record.
  settle();
  EXPECT_EQ(saved_schedule()["last_sync_message"], "Manual sync cancelled");
  EXPECT_EQ(saved_schedule()["last_sync_success"], false);
}

// The scheduler's run takes its turn on the backup file like the user's tasks: it waits,
// and says for what, instead of running beside the user's download.
TEST_F(ScheduledSyncTest, AScheduledRunWaitsForTheUsersTaskOnTheSameBackupFile) {
  start();
  RunGate gate(false);
  // The user's task is held on varnholt.db in the data folder, the same file that the scheduled
  // run takes when no database is named. Turns are taken by file, so the path here has to match.
  runner.start("sync", data("varnholt.db"), [&gate] { gate.run(); });
  gate.wait_started(1);
  call("run_sync_now");
  std::vector<TaskEvent> scheduled;
  // The run cannot be awaited here: it waits for the gate, so settle() would block forever. The
  // queue is polled instead, for at most 1000 rounds of 5 ms, about five seconds. The loop ends as
  // soon as an event of the scheduled run appears.
  for (int i = 0; i < 1000 && scheduled.empty(); ++i) {
    for (const auto& item : queues.events.take_all()) {
      // The queue carries several kinds of event, and those of the user's own task as well. Both
      // the type and the task name have to match.
      const auto* task = std::get_if<TaskEvent>(&item);
      if (task && task->task == "scheduled-sync") scheduled.push_back(*task);
    }
    std::this_thread::sleep_for(milliseconds{5});
  }
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_EQ(scheduled[0].phase, TaskPhase::QUEUED);
  EXPECT_EQ(scheduled[0].waiting_for, "sync");
  // Waiting is not a run. The record is written when the sync has ended, so nothing may be saved
  // while it is still queued.
  EXPECT_FALSE(saved_schedule().contains("last_sync_time"));
  gate.open();
  settle();
  EXPECT_EQ(saved_schedule()["last_sync_message"], MISSING_DATABASE_FAILURE);
}

TEST(SplitNameFilterTest, PiecesLoseTheirBlanksAndEmptyOnesAreDropped) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
  };
  // Blanks and tabs are removed at the ends of a piece but kept inside it, so a notebook name of
  // several words stays whole. A filter of nothing but commas and blanks gives no names, the same
  // as an empty one.
  const std::vector<Case> cases = {
      {"Work, ,Reisen", {"Work", "Reisen"}},
      {"", {}},
      {" , ,", {}},
      {"  Küche und Haus\t", {"Küche und Haus"}},
      {"a,,b,", {"a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_name_filter(c.text), c.names) << c.text;
}

// --- runs against the fake service -------------------------------------------------------

class ScheduledSyncServiceTest : public ScheduledSyncTest {
 protected:
  // The service has to be up before its address can be put into the environment, so service is
  // declared before service_url. Both are ready before a test calls start() or init_database().
  ScheduledSyncServiceTest() : service_url("VARNHOLT_SERVICE_URL", service.url().c_str()) {}

  // Prepares a database in the data folder with the fake service's token. Without it a run ends
  // with the missing-database failure that the tests above expect.
  void init_database(const std::string& name) {
    app::InitDbOptions init;
    init.database = data(name).string();
    init.login.auth_token = service.token();
    app::init_db(init);
  }
  // Counts through the page's own get_stats operation, so it needs start() first.
  std::size_t notes_in(const std::string& name) {
    return call("get_stats", Json::array({Json{{"database", name}}}))["notes_count"].get<std::size_t>();
  }
  std::vector<std::string> notebook_names() {
    std::vector<std::string> names;
    // Kept in a local variable so that the account outlives the loop, which walks through a part
    // of it.
    const auto account = service.account();
    for (const auto& notebook : account["notebooks"]) names.push_back(notebook["name"]);
    return names;
  }

  fake::FakeServiceProcess service;
  testing::ScopedEnv service_url;
};

TEST_F(ScheduledSyncServiceTest, AScheduledRunSyncsWithTheFixedValuesAndExportsWithTheSavedSettings) {
  init_database("varnholt.db");
  const auto names = notebook_names();
  // The filter below names two notebooks. At least one more must exist, or two exported files
  // would not show that anything was filtered out.
  ASSERT_GE(names.size(), 3u);
  // The empty piece between the commas is dropped, so the log must count two notebook filters, and
  // the empty tag filter counts as none. The saved chunk size of 7 must have no effect: a
  // scheduled run asks for 50.
  save_config(Json{{"sync_options", {{"max_chunk_results", 7}}},
                   {"export", {{"notebooks_filter", names[0] + ", ," + names[1]}, {"tags_filter", ""}, {"export_md", true}}}});
  start();
  LogCapture logs;
  call("enable_scheduler", Json::array({Json{{"interval", "1h"}, {"auto_export", true}, {"run_on_startup", true}}}));
  settle();

  const fs::path database = data("varnholt.db");
  const fs::path output = data("output");
  EXPECT_TRUE(logs.has(LogLevel::INFO, "Scheduler sync config: database=" + database.string() +
                                           ", auto_export=True, use_system_ssl_ca=True"));
  for (const auto& request : service.requests_for("getFilteredSyncChunk")) {
    EXPECT_EQ(request.args.at("maxEntries"), 50) << request.args.dump();
  }
  EXPECT_GT(notes_in("varnholt.db"), 0u);
  EXPECT_TRUE(logs.has(LogLevel::INFO,
                       "Auto export started: output=" + output.string() + ", database=" + database.string() +
                           ", single_notes=False, include_trash=False, no_export_date=False, add_guid=False, "
                           "add_metadata=False, overwrite=False, only_modified=True, separate_attachments=False, "
                           "export_md=True, export_html=False, notebook_filters=2, tag_filters=0"))
      << ::testing::PrintToString(logs.all_messages());
  EXPECT_TRUE(logs.has(LogLevel::INFO, "Auto export completed successfully"));
  std::size_t enex_files = 0;
  for (const auto& file : testing::list_files(output)) enex_files += file.ends_with(".enex");
  // Notes are not exported singly, so each of the two chosen notebooks gives one file. The
  // Markdown pages go to a folder of their own next to this one.
  EXPECT_EQ(enex_files, 2u) << ::testing::PrintToString(testing::list_files(output));
  EXPECT_FALSE(testing::list_files(data("output_md")).empty());
  EXPECT_FALSE(read_user_config().contains("outputDir")) << "the automatic export keeps the page's folder";

  const Json saved = saved_schedule();
  EXPECT_EQ(saved["last_sync_success"], true);
  EXPECT_EQ(saved["last_sync_message"], "Manual sync completed successfully");
  EXPECT_EQ(saved["next_run_time"], local(START + hours{1}));
  EXPECT_TRUE(contains(page_lines(), "[Scheduler] Manual sync completed successfully"));

  // The automatic run an hour later finds nothing new and saves the run after it.
  service.clear_requests();
  // Brings the clock to 12:17, exactly when the hourly job is due. The recorded message changes
  // from manual to automatic, and the next run moves to 13:17.
  clock->advance(hours{1});
  settle();
  EXPECT_EQ(saved_schedule()["last_sync_message"], "Automatic sync completed successfully");
  EXPECT_EQ(saved_schedule()["next_run_time"], local(START + hours{2}));
  // The requests were cleared before the clock moved, so this covers the second run alone: with
  // nothing changed on the service, it fetches no note again.
  EXPECT_EQ(service.requests_for("getNote").size(), 0u);
}

// Each automatic export updates the folder in place, whatever the saved overwrite: three
// runs leave the files of one.
TEST_F(ScheduledSyncServiceTest, TheAutomaticExportUpdatesTheSameFilesRunAfterRun) {
  init_database("varnholt.db");
  // Both saved settings are off, which could lead to new files beside the old ones. The automatic
  // export has to update in place all the same.
  save_config(Json{{"export", {{"export_md", true}, {"overwrite", false}, {"only_modified", false}}},
                   {"scheduler", {{"enabled", true}, {"auto_export", true}}}});
  start();
  std::set<std::string> first;
  for (int run = 0; run < 3; ++run) {
    call("run_sync_now");
    settle();
    ASSERT_EQ(saved_schedule()["last_sync_message"], "Manual sync completed successfully");
    std::set<std::string> files = testing::list_files(data("output"));
    // The prefix keeps the pages apart from the files of the first folder, since both end up in
    // one set and could otherwise hide each other under the same name.
    for (const auto& page : testing::list_files(data("output_md"))) files.insert("md/" + page);
    if (run == 0) first = files;
    EXPECT_EQ(files, first) << "run " << run;
  }
  EXPECT_FALSE(first.empty());
  // Comparing the runs shows that no files are added later. This check covers the first run
  // itself, which must not hold a numbered second copy either.
  for (const auto& file : first) EXPECT_EQ(file.find(" (1)"), std::string::npos) << file;
}

TEST_F(ScheduledSyncServiceTest, AFailedExportStillCountsAsASuccessfulRun) {
  init_database("varnholt.db");
  // An ordinary file stands where the output path needs a folder, so the export cannot create its
  // target. The sync does not touch that path and can succeed.
  testing::write_text(home.root() / "a-file", "not a folder");
  save_config(Json{{"outputDir", (home.root() / "a-file" / "out").string()},
                   {"scheduler", {{"enabled", true}, {"auto_export", true}, {"next_run_time", local(START - hours{1})}}}});
  LogCapture logs;
  start();
  settle();
  EXPECT_TRUE(logs.has(LogLevel::ERROR, "Auto export failed"));
  EXPECT_FALSE(logs.has(LogLevel::INFO, "Auto export completed successfully"));
  const Json saved = saved_schedule();
  // The success in the record is that of the sync. A failed export shows in the log, but it does
  // not turn the run into a failed one.
  EXPECT_EQ(saved["last_sync_success"], true);
  EXPECT_EQ(saved["last_sync_message"], "Manual sync completed successfully");
  EXPECT_GT(notes_in("varnholt.db"), 0u);
}

TEST_F(ScheduledSyncServiceTest, RunNowWithTheScheduleOffSyncsTheDatabaseOfTheOptionsAndNeverExports) {
  init_database("mine.db");
  const Json stale = "2025-01-01T00:00:00+01:00";
  // With the schedule off, the saved database and the saved export must be ignored in favour of
  // the options given. The old due time must neither start a catch-up nor be replaced, since there
  // is no job whose next run could be saved.
  save_config(Json{{"use_system_ssl_ca", false},
                   {"scheduler",
                    {{"enabled", false}, {"auto_export", true}, {"database", "other.db"}, {"next_run_time", stale}}}});
  start();
  LogCapture logs;
  EXPECT_EQ(call("run_sync_now", Json::array({Json{{"database", "mine.db"}}})),
            (Json{{"ok", true}, {"message", "Sync triggered"}}));
  EXPECT_TRUE(logs.has(LogLevel::INFO, "run_sync_now called"));
  settle();
  EXPECT_TRUE(logs.has(LogLevel::INFO, "Scheduler sync config: database=" + data("mine.db").string() +
                                           ", auto_export=False, use_system_ssl_ca=False"));
  EXPECT_GT(notes_in("mine.db"), 0u);
  EXPECT_FALSE(fs::exists(data("output")));
  const Json saved = saved_schedule();
  // The clock was not moved, so the run ends at START. The run is recorded even though the
  // schedule is off.
  EXPECT_EQ(saved["last_sync_time"], local(START));
  EXPECT_EQ(saved["last_sync_success"], true);
  EXPECT_EQ(saved["last_sync_message"], "Manual sync completed successfully");
  EXPECT_EQ(saved["next_run_time"], stale);
}

TEST_F(ScheduledSyncServiceTest, RunNowWithTheScheduleOnUsesTheSavedDatabaseAndExport) {
  init_database("saved.db");
  save_config(Json{{"scheduler", {{"enabled", true}, {"auto_export", true}, {"database", "saved.db"}}}});
  start();
  LogCapture logs;
  // The reverse of the case before: with the schedule on, the saved settings win. The database
  // named in the call is not even created, and the saved export runs too.
  call("run_sync_now", Json::array({Json{{"database", "ignored.db"}}}));
  settle();
  EXPECT_GT(notes_in("saved.db"), 0u);
  EXPECT_FALSE(fs::exists(data("ignored.db")));
  EXPECT_TRUE(logs.has(LogLevel::INFO, "Auto export completed successfully"));
  EXPECT_EQ(saved_schedule()["last_sync_message"], "Manual sync completed successfully");
}

}  // namespace
}  // namespace varnholt
