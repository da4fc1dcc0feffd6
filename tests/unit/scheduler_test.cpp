/*
 * Drives the scheduler's manager on a fake clock, so hours of waiting, or a long sleep past due
 * times, pass in one call. With the shared harness, a test sets a schedule or asks for a run,
 * advances the clock, waits for the manager's threads to settle, then compares recorded outcomes,
 * status and log lines with exact expected values. A sync passes through a gate; a closed gate
 * keeps it in progress while the test acts, and has to be opened before waiting for idle. Tests
 * that need a throwing sync or callback, or a real time zone, build their own manager.
 */
#include "varnholt/schedule/scheduler.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../support/fake_clock.h"
#include "../support/log_capture.h"
#include "../support/run_gate.h"
#include "../support/scoped_env.h"
#include "varnholt/common/command_context.h"
#include "varnholt/schedule/local_time.h"

namespace varnholt {
namespace {

using namespace std::chrono;
using nlohmann::ordered_json;
using testing::FakeClock;
using testing::LogCapture;
using testing::RunGate;

// 10:17 UTC, 11:17 local time at UTC+1.
const TimePoint START = sys_days{year{2025} / 3 / 1} + hours{10} + minutes{17};
const seconds OFFSET = hours{1};

// Expected times are built from UTC points and shown at the fixed offset: START gives
// 2025-03-01T11:17:00+01:00.
std::string local(TimePoint at) { return format_local_iso8601(at, OFFSET); }

using Outcome = std::pair<bool, std::string>;

// A manager on a fake clock whose sync function runs through a gate and whose callback
// records every outcome.
struct Harness {
  // With false the gate starts closed, so a sync that has begun stays in progress until the test
  // opens the gate.
  explicit Harness(bool open = true)
      : gate(open),
        clock(std::make_shared<FakeClock>(START, OFFSET)),
        manager([this](bool success, const std::string& message) { record(success, message); }, clock) {
    // Both this function and the callback above hold a pointer to the harness. Its mutex member
    // makes the harness uncopyable, so that pointer stays good for as long as the manager lives.
    manager.set_sync_function([this](std::stop_token) { gate.run(); });
  }
  // A failed assertion must not leave a run held while the manager waits for it.
  ~Harness() { gate.open(); }

  // Runs inside the manager's callback, possibly on another thread than the test, hence the lock
  // shared with results().
  void record(bool success, const std::string& message) {
    std::lock_guard lock(mutex);
    outcomes.emplace_back(success, message);
  }
  // Returns a copy taken under the lock, so the caller can compare it while later runs add to the
  // original.
  std::vector<Outcome> results() {
    std::lock_guard lock(mutex);
    return outcomes;
  }
  // Call this after advancing the clock and before checking counts or outcomes. If a run is held
  // at a closed gate, open the gate first, since that run cannot end and the manager would not
  // become idle.
  void settle() { manager.job_runner().wait_until_idle(); }
  ordered_json status() { return manager.get_status(); }

  RunGate gate;
  std::shared_ptr<FakeClock> clock;
  std::mutex mutex;
  std::vector<Outcome> outcomes;
  SchedulerManager manager;  // last: its threads use the members above
};

const Outcome AUTOMATIC_OK{true, "Automatic sync completed successfully"};
const Outcome MANUAL_OK{true, "Manual sync completed successfully"};

// Covers the accepted forms: a count with m or h, the word daily, and a crontab expression. Case,
// surrounding blanks and a leading plus sign make no difference. Counted intervals run from the
// moment given, so 30m from 10:17 UTC fires at 10:47 and 11:17, while daily and crontab follow the
// local clock.
TEST(SchedulerIntervalTest, GrammarGivesTheSchedule) {
  struct Case {
    std::string text;
    TimePoint first;
    TimePoint second;
  };
  const TimePoint next_2am = sys_days{year{2025} / 3 / 2} + hours{1};  // 02:00 at UTC+1
  const std::vector<Case> cases = {
      {"30m", START + minutes{30}, START + minutes{60}},
      {"12h", START + hours{12}, START + hours{24}},
      {"6H", START + hours{6}, START + hours{12}},
      {" 6h ", START + hours{6}, START + hours{12}},
      {"+2h", START + hours{2}, START + hours{4}},
      {" DAILY ", next_2am, next_2am + hours{24}},
      // Minute 0 of every sixth local hour: 12:00 and 18:00 local.
      {"0 */6 * * *", START + minutes{43}, START + minutes{43} + hours{6}},
  };
  Harness harness;
  for (const auto& c : cases) {
    LogCapture logs(LogLevel::WARNING);
    // Readable text must mean the same in both readings. The log is checked after both, so a saved
    // value that falls back to the default by mistake would show up as a warning.
    for (const ScheduleText reading : {ScheduleText::TYPED, ScheduleText::SAVED}) {
      const auto trigger = harness.manager.parse_interval(c.text, reading);
      const auto first = trigger->first_fire_time(START);
      // ASSERT rather than EXPECT, because the next line dereferences the optional; an empty first
      // time has to end the test here.
      ASSERT_EQ(first, c.first) << "'" << c.text << "'";
      EXPECT_EQ(trigger->next_fire_time(*first), c.second) << "'" << c.text << "'";
    }
    EXPECT_TRUE(logs.records().empty()) << "'" << c.text << "'";
  }
}

// What the user types must be a schedule; what an earlier version saved keeps working.
TEST(SchedulerIntervalTest, AnUnreadableExpressionIsRefusedAsTypedAndEverySixHoursAsSaved) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"every day", "Invalid interval 'every day': A crontab expression has 5 fields, not 2: 'every day'"},
      {"  Every Day ", "Invalid interval 'every day': A crontab expression has 5 fields, not 2: 'every day'"},
      {"0 0 32 * *", "Invalid interval '0 0 32 * *': Invalid day of month field '32': 32 is outside 1 to 31"},
      {"61 * * * *", "Invalid interval '61 * * * *': Invalid minute field '61': 61 is outside 0 to 59"},
      {"", "Invalid interval '': A crontab expression has 5 fields, not 0: ''"},
  };
  Harness harness;
  for (const auto& c : cases) {
    try {
      // The reading is left out here, and the call must throw, which shows that strict reading of
      // typed text is the default.
      harness.manager.parse_interval(c.text);
      ADD_FAILURE() << "no error for '" << c.text << "'";
    } catch (const InvalidIntervalError& error) {
      EXPECT_EQ(error.what(), c.error);
    }
    // Capturing starts after the strict attempt, so the single warning expected below belongs to
    // the lenient reading alone.
    LogCapture logs(LogLevel::WARNING);
    const auto trigger = harness.manager.parse_interval(c.text, ScheduleText::SAVED);
    const auto first = trigger->first_fire_time(START);
    EXPECT_EQ(first, START + hours{6}) << "'" << c.text << "'";
    EXPECT_EQ(trigger->next_fire_time(*first), START + hours{12}) << "'" << c.text << "'";
    // Cuts the normalised text out of the expected error, from after the first quote up to the
    // quote that a colon follows. For '  Every Day ' the quotes stand at 17 and 27, which leaves
    // the nine characters of 'every day'; for empty input they are neighbours and the length is 0.
    // The warning must quote this trimmed, lower-case form and not the raw input.
    const std::string lowered = c.error.substr(c.error.find('\'') + 1, c.error.find("':") - c.error.find('\'') - 1);
    EXPECT_EQ(logs.messages(LogLevel::WARNING),
              std::vector<std::string>{"Invalid interval '" + lowered + "', defaulting to 6h"});
  }
}

// Text ending in h or m is judged as a count and not as a crontab expression, so its errors speak
// of the count. Both upper limits are the same span: 87600 hours times 60 is 5256000 minutes. A
// number with too many digits for a 64-bit integer is still reported as out of range, not as
// something other than a number.
TEST(SchedulerIntervalTest, CountThatIsNotAWholeNumberFromOneUpIsAnError) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"xh", "Invalid interval 'xh': 'x' is not a whole number"},
      {"h", "Invalid interval 'h': '' is not a whole number"},
      {"1.5h", "Invalid interval '1.5h': '1.5' is not a whole number"},
      {"-3m", "Invalid interval '-3m': the count must be from 1 to 5256000"},
      {"0h", "Invalid interval '0h': the count must be from 1 to 87600"},
      {"0m", "Invalid interval '0m': the count must be from 1 to 5256000"},
      {"87601h", "Invalid interval '87601h': the count must be from 1 to 87600"},
      {"99999999999999999999999h", "Invalid interval '99999999999999999999999h': the count must be from 1 to 87600"},
  };
  Harness harness;
  for (const auto& c : cases) {
    try {
      harness.manager.parse_interval(c.text);
      ADD_FAILURE() << "no error for '" << c.text << "'";
    } catch (const InvalidIntervalError& error) {
      EXPECT_EQ(error.what(), c.error);
    }
  }
}

TEST(SchedulerEnableTest, UnreadableExpressionIsRefusedAndASavedOneRunsEverySixHours) {
  Harness harness;
  // A refusal comes back as a result object instead of an exception, and it must not start the
  // scheduler, as the next check shows.
  EXPECT_EQ(harness.manager.enable_auto_sync("every day"),
            (ordered_json{{"ok", false},
                          {"error", "Invalid interval 'every day': A crontab expression has 5 fields, not 2: 'every day'"}}));
  EXPECT_FALSE(harness.manager.running());
  LogCapture logs(LogLevel::INFO);
  const auto result = harness.manager.enable_auto_sync("every day", false, ScheduleText::SAVED);
  // The reply repeats the interval as it was given, though the schedule behind it is the six-hour
  // default: 11:17 plus 6 hours is 17:17. Comparing the dumped text also fixes the order of the
  // keys.
  EXPECT_EQ(result.dump(), R"({"ok":true,"enabled":true,"interval":"every day","next_run_time":"2025-03-01T17:17:00+01:00"})");
  // The whole list is compared, so both the order and the absence of further lines count: the
  // fallback warning, the start, then the schedule.
  EXPECT_EQ(logs.all_messages(), (std::vector<std::string>{
                                     "Invalid interval 'every day', defaulting to 6h",
                                     "Scheduler started",
                                     "Automatic sync enabled with interval: every day, next automatic run: "
                                     "2025-03-01T17:17:00+01:00",
                                 }));
  EXPECT_TRUE(harness.manager.running());
}

// Bad input loses nothing: the schedule that ran before stays.
TEST(SchedulerEnableTest, BadTextFailsAndTheOldScheduleStays) {
  Harness harness;
  ASSERT_EQ(harness.manager.enable_auto_sync("30m")["ok"], true);
  // Two kinds of failure are mixed here: counts that cannot be used, and text that is no crontab
  // expression. Both must leave the 30-minute job alone.
  for (const std::string text : {"xh", "0h", "-5m", "every minute"}) {
    LogCapture logs(LogLevel::INFO);
    const auto result = harness.manager.enable_auto_sync(text);
    EXPECT_EQ(result["ok"], false) << text;
    EXPECT_EQ(result.size(), 2u) << text;
    // A search limited to position 0 finds the text only at the very start, so this is a prefix
    // test; the reason after the prefix differs from case to case.
    EXPECT_EQ(result["error"].get<std::string>().rfind("Invalid interval '" + text + "'", 0), 0u) << result.dump();
    EXPECT_TRUE(logs.has(LogLevel::ERROR, "Failed to enable auto sync")) << text;
    EXPECT_EQ(harness.status()["next_run_time"], local(START + minutes{30})) << text;
  }
  // Checking the status alone would not prove that the old job still works, so the clock is moved
  // to its due time and one run has to finish.
  harness.clock->advance(minutes{30});
  harness.settle();
  EXPECT_EQ(harness.gate.finished(), 1);
}

// A new schedule takes the place of the old one, and the removal is logged first. The start line
// is absent from the expected list because the scheduler is already running by then.
TEST(SchedulerEnableTest, ReplacingTheScheduleLogsTheRemoval) {
  Harness harness;
  harness.manager.enable_auto_sync("30m");
  LogCapture logs(LogLevel::INFO);
  const auto result = harness.manager.enable_auto_sync("12h");
  EXPECT_EQ(result["next_run_time"], local(START + hours{12}));
  EXPECT_EQ(logs.all_messages(), (std::vector<std::string>{
                                     "Auto sync disabled",
                                     "Automatic sync enabled with interval: 12h, next automatic run: "
                                     "2025-03-01T23:17:00+01:00",
                                 }));
}

// The missing function is noticed before the present job is touched. After the function is
// cleared, asking for 1h fails and the next run stays 30 minutes after START, as the earlier call
// set it.
TEST(SchedulerEnableTest, WithoutSyncFunctionNothingIsScheduledAndAnOldJobStays) {
  Harness harness;
  harness.manager.set_sync_function({});
  const ordered_json not_set = {{"ok", false}, {"error", "Sync function not set"}};
  EXPECT_EQ(harness.manager.enable_auto_sync("30m"), not_set);
  EXPECT_FALSE(harness.manager.running());
  EXPECT_EQ(harness.status()["enabled"], false);

  // Passes through the same gate as the harness's own function, so the started count of 0 at the
  // end covers this function too.
  harness.manager.set_sync_function([&harness](std::stop_token) { harness.gate.run(); });
  harness.manager.enable_auto_sync("30m");
  harness.manager.set_sync_function({});
  EXPECT_EQ(harness.manager.enable_auto_sync("1h"), not_set);
  EXPECT_EQ(harness.status()["next_run_time"], local(START + minutes{30}));

  LogCapture logs(LogLevel::WARNING);
  // A run asked for by hand has no result to carry the error, so the refusal shows only as a
  // warning and in the gate's count.
  harness.manager.run_sync_now();
  EXPECT_TRUE(logs.has(LogLevel::WARNING, "Cannot run sync: sync function not set"));
  harness.settle();
  EXPECT_EQ(harness.gate.started(), 0);
}

TEST(SchedulerRunTest, FirstRunComesOneIntervalAfterEnabling) {
  Harness harness;
  LogCapture logs(LogLevel::INFO);
  harness.manager.enable_auto_sync("30m");
  // Stops one second short of the due time to show that nothing runs early; the further second
  // reaches it exactly and gives one run.
  harness.clock->advance(minutes{30} - seconds{1});
  harness.settle();
  EXPECT_EQ(harness.gate.started(), 0);
  harness.clock->advance(seconds{1});
  harness.settle();
  EXPECT_EQ(harness.gate.finished(), 1);
  EXPECT_EQ(harness.results(), std::vector<Outcome>{AUTOMATIC_OK});
  EXPECT_TRUE(logs.has(LogLevel::INFO, "Starting automatic sync..."));
  EXPECT_TRUE(logs.has(LogLevel::INFO, "Automatic sync completed successfully"));
  // These are all six keys of an enabled schedule, in order. The missed fields are present but
  // null while no run has been missed.
  EXPECT_EQ(harness.status(), (ordered_json{{"ok", true},
                                            {"enabled", true},
                                            {"next_run_time", local(START + minutes{60})},
                                            {"last_run_time", local(START + minutes{30})},
                                            {"last_missed_time", nullptr},
                                            {"last_missed_message", nullptr}}));
}

// In 5 h 10 min ten runs come due, at 0:30, 1:00 and so on up to 5:00 after START. They collapse
// into one that counts as the 5:00 run, only ten minutes late, so none is recorded as missed and
// the next is due at 5:30.
TEST(SchedulerRunTest, SleepOverSeveralDueRunsGivesOneRun) {
  Harness harness;
  harness.manager.enable_auto_sync("30m");
  harness.clock->advance(hours{5} + minutes{10});
  harness.settle();
  EXPECT_EQ(harness.gate.finished(), 1);
  EXPECT_EQ(harness.results(), std::vector<Outcome>{AUTOMATIC_OK});
  const auto status = harness.status();
  EXPECT_EQ(status["last_run_time"], local(START + hours{5}));
  EXPECT_EQ(status["next_run_time"], local(START + hours{5} + minutes{30}));
  EXPECT_EQ(status["last_missed_time"], nullptr);
}

// The limit is inclusive. A 12h run is due 12 hours after START: waking at 15 hours still runs it
// as an automatic sync, while one second more marks it missed and queues a manual one instead.
// Both ways exactly one sync takes place; the outcome text and the status tell them apart.
TEST(SchedulerRunTest, RunMoreThanThreeHoursLateIsMissedAndCaughtUpOnce) {
  const TimePoint next_2am = sys_days{year{2025} / 3 / 2} + hours{1};
  struct Case {
    std::string interval;
    TimePoint due;
    TimePoint wake;
    bool missed;
  };
  const std::vector<Case> cases = {
      // Three hours late still runs, late.
      {"12h", START + hours{12}, START + hours{15}, false},
      {"12h", START + hours{12}, START + hours{15} + seconds{1}, true},
      // Asleep from before 02:00 until 08:00 local time.
      {"daily", next_2am, next_2am + hours{6}, true},
  };
  for (const auto& c : cases) {
    Harness harness;
    LogCapture logs(LogLevel::INFO);
    harness.manager.enable_auto_sync(c.interval);
    harness.clock->advance(c.wake - START);
    harness.settle();
    EXPECT_EQ(harness.gate.finished(), 1) << c.interval;
    const auto status = harness.status();
    if (!c.missed) {
      EXPECT_EQ(harness.results(), std::vector<Outcome>{AUTOMATIC_OK});
      // A late run is recorded under the time it was due, not the time at which the machine woke.
      EXPECT_EQ(status["last_run_time"], local(c.due));
      EXPECT_EQ(status["last_missed_time"], nullptr);
      continue;
    }
    const std::string message = "Scheduled sync at " + local(c.due) + " was missed and skipped";
    EXPECT_EQ(harness.results(), std::vector<Outcome>{MANUAL_OK}) << c.interval;
    EXPECT_EQ(status["last_missed_time"], local(c.due));
    EXPECT_EQ(status["last_missed_message"], message);
    // The catch-up run is the one-shot job, due when the machine woke.
    EXPECT_EQ(status["last_run_time"], local(c.wake));
    // Comparing the texts works as comparing times because both have the same layout and the same
    // offset. The next automatic run has to lie after waking, so the missed one does not come due
    // again.
    EXPECT_GT(status["next_run_time"].get<std::string>(), local(c.wake));
    EXPECT_EQ(logs.count(LogLevel::WARNING, message), 1u);
    EXPECT_EQ(logs.count(LogLevel::INFO, "Running one catch-up sync after missed automatic run"), 1u);
    EXPECT_EQ(logs.count(LogLevel::INFO, "Starting manual sync..."), 1u);
  }
}

// With no function to call, a catch-up run cannot be queued. The full log comparison shows that
// neither the catch-up line nor a warning about the missing function is added; the missed time is
// still kept in the status.
TEST(SchedulerRunTest, MissedAutomaticRunWithoutSyncFunctionIsOnlyRecorded) {
  Harness harness;
  harness.manager.enable_auto_sync("12h");
  harness.manager.set_sync_function({});
  LogCapture logs(LogLevel::INFO);
  harness.clock->advance(hours{15} + seconds{1});
  harness.settle();
  EXPECT_EQ(harness.gate.started(), 0);
  const std::string message = "Scheduled sync at " + local(START + hours{12}) + " was missed and skipped";
  EXPECT_EQ(logs.all_messages(), std::vector<std::string>{message});
  EXPECT_EQ(harness.status()["last_missed_time"], local(START + hours{12}));
  EXPECT_EQ(harness.status()["last_missed_message"], message);
}

// The first run is held at the gate when the one due at 60 minutes arrives. That one is dropped
// rather than queued or recorded as missed: the last run stays at 30 minutes and the next moves on
// to 90.
TEST(SchedulerRunTest, RunDueWhileThePreviousStillRunsIsSkipped) {
  Harness harness(false);
  harness.manager.enable_auto_sync("30m");
  harness.clock->advance(minutes{30});
  // Ensures that the first run is really in progress before time moves on; otherwise both due
  // times could be handled together as one late run.
  harness.gate.wait_started(1);
  harness.clock->advance(minutes{30});
  // Lets the manager deal with the second due time while the gate is still closed. Opening it
  // sooner could let the first run end in time for the second to start. Waiting for idle is no
  // option here, as the held run would block it.
  harness.manager.job_runner().wait_until_scheduled();
  harness.gate.open();
  harness.settle();
  EXPECT_EQ(harness.gate.finished(), 1);
  EXPECT_EQ(harness.results(), std::vector<Outcome>{AUTOMATIC_OK});
  const auto status = harness.status();
  EXPECT_EQ(status["last_run_time"], local(START + minutes{30}));
  EXPECT_EQ(status["next_run_time"], local(START + minutes{90}));
  EXPECT_EQ(status["last_missed_time"], nullptr);
}

// At most one manual run waits or runs at a time, and a further request is dropped with a log
// line. Once that run has ended, a new request is accepted. No schedule is set, so the log gives
// the next automatic run as None, and the first request starts the scheduler by itself.
TEST(SchedulerRunTest, TwoQuickRunNowCallsGiveOneRunAndALaterCallRunsAgain) {
  Harness harness(false);
  LogCapture logs(LogLevel::INFO);
  harness.manager.run_sync_now();
  harness.manager.run_sync_now();
  // The second call finds the first one waiting or running.
  harness.manager.job_runner().wait_until_scheduled();
  harness.gate.wait_started(1);
  harness.gate.open();
  harness.settle();
  EXPECT_EQ(harness.gate.finished(), 1);
  EXPECT_EQ(harness.results(), std::vector<Outcome>{MANUAL_OK});
  EXPECT_EQ(logs.count(LogLevel::INFO, "Manual sync queued: run_at=2025-03-01T11:17:00+01:00, next_automatic_run=None"),
            1u);
  EXPECT_EQ(logs.count(LogLevel::INFO, "Manual sync not queued: one is already waiting or running"), 1u);
  EXPECT_EQ(logs.count(LogLevel::INFO, "Scheduler started"), 1u);

  harness.manager.run_sync_now();
  harness.settle();
  EXPECT_EQ(harness.gate.finished(), 2);
}

// The start-up run goes the same way as a manual request, which is why its outcome reads as a
// manual sync. It does not shift the schedule: the first automatic run remains six hours after
// START.
TEST(SchedulerRunTest, RunOnStartupQueuesOneRunBesideTheSchedule) {
  Harness harness;
  LogCapture logs(LogLevel::INFO);
  const auto result = harness.manager.enable_auto_sync("6h", true);
  harness.settle();
  EXPECT_EQ(harness.results(), std::vector<Outcome>{MANUAL_OK});
  EXPECT_EQ(result["next_run_time"], local(START + hours{6}));
  EXPECT_TRUE(logs.has(LogLevel::INFO, "Manual sync queued: run_at=2025-03-01T11:17:00+01:00, "
                                       "next_automatic_run=2025-03-01T17:17:00+01:00"));
  EXPECT_EQ(harness.status()["next_run_time"], local(START + hours{6}));
}

TEST(SchedulerRunTest, FailedSyncAndFailingCallbackAreReportedAndLaterRunsGoOn) {
  auto clock = std::make_shared<FakeClock>(START, OFFSET);
  // Declared before the manager, as is the counter, so that both outlive it; its callback and sync
  // function hold references to them.
  std::vector<Outcome> outcomes;
  int calls = 0;
  SchedulerManager manager(
      [&outcomes](bool success, const std::string& message) {
        outcomes.emplace_back(success, message);
        // Thrown after the outcome is stored, so the test sees both the report and how the manager
        // copes with the failing callback.
        throw std::runtime_error("callback broke");
      },
      clock);
  manager.set_sync_function([&calls](std::stop_token) {
    ++calls;
    throw std::runtime_error("network down");
  });
  LogCapture logs(LogLevel::INFO);
  manager.enable_auto_sync("30m");
  // The second round is the point of the test: a sync and a callback that both throw must not end
  // the schedule or the thread that runs it.
  for (int i = 0; i < 2; ++i) {
    clock->advance(minutes{30});
    manager.job_runner().wait_until_idle();
  }
  EXPECT_EQ(calls, 2);
  const Outcome failed{false, "Automatic sync failed: network down"};
  EXPECT_EQ(outcomes, (std::vector<Outcome>{failed, failed}));
  EXPECT_EQ(logs.count(LogLevel::ERROR, "Automatic sync failed: network down"), 2u);
  EXPECT_EQ(logs.count(LogLevel::ERROR, "Error in sync completion callback"), 2u);
  // A failed run counts as a run, so the last run time moves on to the second one, an hour after
  // START.
  EXPECT_EQ(manager.get_status()["last_run_time"], local(START + hours{1}));
}

// The owner words the failures; a stop request is no failure but a cancelled run.
TEST(SchedulerRunTest, FailuresInTheOwnersWordsAndACancelledRun) {
  auto clock = std::make_shared<FakeClock>(START, OFFSET);
  std::vector<Outcome> outcomes;
  // The third argument turns the exception of a failed sync into the text for the user. The
  // outcome then carries that text in place of the exception's own, after the manager's prefix.
  SchedulerManager manager([&outcomes](bool success, const std::string& message) { outcomes.emplace_back(success, message); },
                           clock, [](std::exception_ptr) { return std::string("The service cannot be reached."); });
  manager.set_sync_function([](std::stop_token) { throw std::runtime_error("Unhandled ConnectionError"); });
  manager.run_sync_now();
  manager.job_runner().wait_until_idle();
  // Leaving through this exception is reported as cancelled, without the wording function's text,
  // though the success flag is still false.
  manager.set_sync_function([](std::stop_token) { throw StopRequestedError(); });
  manager.run_sync_now();
  manager.job_runner().wait_until_idle();
  EXPECT_EQ(outcomes, (std::vector<Outcome>{{false, "Manual sync failed: The service cannot be reached."},
                                            {false, "Manual sync cancelled"}}));
}

// Replacing the function during a run must not affect that run, which still has code of the old
// one to execute after the gate opens. The replacement is used from the next run on.
TEST(SchedulerRunTest, RunKeepsTheSyncFunctionItStartedWith) {
  Harness harness(false);
  std::vector<std::string> ran;
  harness.manager.set_sync_function([&](std::stop_token) {
    harness.gate.run();
    ran.push_back("first");
  });
  harness.manager.run_sync_now();
  // Without this wait the function could be replaced before the first run picks it up, and the
  // order checked at the end would depend on timing.
  harness.gate.wait_started(1);
  harness.manager.set_sync_function([&](std::stop_token) { ran.push_back("second"); });
  harness.gate.open();
  harness.settle();
  harness.manager.run_sync_now();
  harness.settle();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
}

// A missed run and its catch-up fill the status first, so that disabling has something to clear.
// Afterwards both missed keys are gone, not merely null, and the last run time is null again
// although the catch-up did run. Disabling twice gives the same reply, but the removal is logged
// once.
TEST(SchedulerStatusTest, AfterDisablingOnlyTheFourKeysRemain) {
  Harness harness;
  harness.manager.enable_auto_sync("12h");
  harness.clock->advance(hours{15} + seconds{1});
  harness.settle();
  ASSERT_EQ(harness.status()["last_missed_time"], local(START + hours{12}));
  LogCapture logs(LogLevel::INFO);
  EXPECT_EQ(harness.manager.disable_auto_sync(), (ordered_json{{"ok", true}, {"enabled", false}}));
  EXPECT_EQ(harness.manager.disable_auto_sync(), (ordered_json{{"ok", true}, {"enabled", false}}));
  EXPECT_EQ(logs.all_messages(), std::vector<std::string>{"Auto sync disabled"});
  EXPECT_EQ(harness.status().dump(), R"({"ok":true,"enabled":false,"next_run_time":null,"last_run_time":null})");
  // The scheduler keeps running for one-shot runs.
  EXPECT_TRUE(harness.manager.running());
}

// An absent time stays absent. Microseconds appear as six digits when there are some and are left
// out for whole seconds. The offset is asked of the clock at each call: after it changes to two
// hours, the same START reads 12:17 instead of 11:17.
TEST(SchedulerStatusTest, RunTimesAreFormattedWithTheOffsetOfTheirMoment) {
  Harness harness;
  EXPECT_EQ(harness.manager.format_run_time(std::nullopt), std::nullopt);
  EXPECT_EQ(harness.manager.format_run_time(START + microseconds{250}), "2025-03-01T11:17:00.000250+01:00");
  harness.clock->set_local_utc_offset(hours{2});
  EXPECT_EQ(harness.manager.format_run_time(START), "2025-03-01T12:17:00+02:00");
}

// The daily run stays at 02:00 on the clock when daylight-saving time begins and ends.
TEST(SchedulerStatusTest, DailyRunKeepsItsClockTimeAcrossDaylightSavingChanges) {
  // Both changes need real zone rules, which a fixed offset cannot give. The tzset call makes the
  // C library read the new TZ value before any local time is worked out.
  const testing::ScopedEnv tz("TZ", "Europe/Berlin");
  tzset();
  struct Case {
    TimePoint enabled;
    std::vector<std::string> next_runs;
  };
  // On 30 March 02:00 does not exist, as clocks jump from 02:00 to 03:00, so that day's run comes
  // at 03:00+02:00 and the next is back at 02:00. On 26 October 02:00 comes twice; the run takes
  // the first, at +02:00, and does not repeat an hour later, since the next one is on the 27th at
  // +01:00.
  const std::vector<Case> cases = {
      {sys_days{year{2025} / 3 / 29} + hours{12},
       {"2025-03-30T03:00:00+02:00", "2025-03-31T02:00:00+02:00", "2025-04-01T02:00:00+02:00"}},
      {sys_days{year{2025} / 10 / 25} + hours{12},
       {"2025-10-26T02:00:00+02:00", "2025-10-27T02:00:00+01:00", "2025-10-28T02:00:00+01:00"}},
  };
  for (const auto& c : cases) {
    auto clock = FakeClock::in_local_zone(c.enabled);
    std::vector<Outcome> outcomes;
    SchedulerManager manager([&outcomes](bool success, const std::string& message) { outcomes.emplace_back(success, message); },
                             clock);
    manager.set_sync_function([](std::stop_token) {});
    manager.enable_auto_sync("daily");
    std::vector<std::string> next_runs;
    for (std::size_t i = 0; i < c.next_runs.size(); ++i) {
      const std::string next = manager.get_status()["next_run_time"];
      next_runs.push_back(next);
      // Moves exactly to the announced time, so each run is on time and the status read in the
      // next round names the one after it.
      clock->advance(*parse_config_datetime(next) - clock->now());
      manager.job_runner().wait_until_idle();
    }
    EXPECT_EQ(next_runs, c.next_runs);
    EXPECT_EQ(outcomes.size(), c.next_runs.size());
  }
  tzset();
}

// Shutting down returns while a sync is held at the gate, which the finished count of 0 proves. A
// second call does nothing more and logs nothing.
TEST(SchedulerLifecycleTest, ShutdownDoesNotWaitForTheRunningSync) {
  Harness harness(false);
  LogCapture logs(LogLevel::INFO);
  harness.manager.run_sync_now();
  harness.gate.wait_started(1);
  harness.manager.shutdown();
  harness.manager.shutdown();
  EXPECT_FALSE(harness.manager.running());
  EXPECT_EQ(harness.gate.finished(), 0);
  EXPECT_EQ(logs.count(LogLevel::INFO, "Scheduler shutdown"), 1u);
  harness.gate.open();
  harness.settle();
  // The run still ends and reports.
  EXPECT_EQ(harness.results(), std::vector<Outcome>{MANUAL_OK});
}

}  // namespace
}  // namespace varnholt
