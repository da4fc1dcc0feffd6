/*
 * Drives a JobRunner on a fake clock, so hours of schedule pass at once and due times can be
 * compared exactly. The fixture's job passes through a RunGate, which lets a test hold a run open
 * while it moves the clock, asks for another run or shuts the runner down. The tests change
 * something, wait for the runner to settle, and only then check the counts and events. A mutex
 * guards the records, which the runner's callbacks fill while the test reads them.
 */
#include "varnholt/schedule/job_runner.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "../support/fake_clock.h"
#include "../support/log_capture.h"
#include "../support/run_gate.h"

namespace varnholt {
namespace {

using namespace std::chrono;
using testing::FakeClock;
using testing::RunGate;

// 10:17 is no round time, which shows that intervals count from the moment the trigger is set: ten
// minutes later means 10:27, not 10:20.
const TimePoint START = sys_days{year{2025} / 3 / 1} + hours{10} + minutes{17};
const seconds GRACE = hours{3};

// A runner on a fake clock whose job runs through a gate and notes the stop it was given.
class JobRunnerTest : public ::testing::Test {
 protected:
  JobRunnerTest()
      : clock(std::make_shared<FakeClock>(START)),
        runner(
            clock,
            [this](RunSource source, std::stop_token stop) {
              {
                // This lock ends before the gate. Held across it, it would block received() for as
                // long as a test keeps the job waiting.
                std::lock_guard lock(mutex);
                sources.push_back(source);
              }
              gate.run();
              // The token is read after the gate, so the recorded value tells whether a stop was
              // requested while the job was held.
              std::lock_guard lock(mutex);
              stopped.push_back(stop.stop_requested());
            },
            [this](const RunEvent& event) {
              std::lock_guard lock(mutex);
              events.push_back(event);
            }) {}
  // Runs before the members are destroyed, so a job still held after a failed ASSERT is let go
  // before the runner is torn down.
  ~JobRunnerTest() override { gate.open(); }

  // Copies under the lock, so a test can index the result while the runner may still add events.
  std::vector<RunEvent> received() {
    std::lock_guard lock(mutex);
    return events;
  }

  std::shared_ptr<FakeClock> clock;
  RunGate gate;
  std::mutex mutex;
  std::vector<RunSource> sources;
  std::vector<bool> stopped;
  std::vector<RunEvent> events;
  JobRunner runner;  // last: its thread uses the members above
};

TEST_F(JobRunnerTest, ARequestedRunRunsAtOnceAndOneWaitsAtMost) {
  EXPECT_TRUE(runner.request_run());
  EXPECT_FALSE(runner.request_run());  // one waits already
  runner.wait_until_idle();
  // A request made before start() is kept but doesn't count as activity: wait_until_idle returns
  // although it is still pending.
  EXPECT_EQ(gate.started(), 0);  // not started yet

  EXPECT_TRUE(runner.start());
  EXPECT_FALSE(runner.start());
  runner.wait_until_idle();
  EXPECT_EQ(gate.finished(), 1);
  ASSERT_EQ(received().size(), 1u);
  EXPECT_EQ(received()[0].kind, RunEventKind::EXECUTED);
  EXPECT_EQ(received()[0].source, RunSource::MANUAL);
  EXPECT_EQ(received()[0].scheduled_run_time, START);
  // Once it has run, another may be asked for.
  EXPECT_TRUE(runner.request_run());
  runner.wait_until_idle();
  EXPECT_EQ(gate.finished(), 2);
}

TEST_F(JobRunnerTest, ARequestWhileARequestedRunIsGoingIsSkipped) {
  gate.close();
  runner.start();
  runner.request_run();
  // Without this wait the second request could be refused because the first is still pending,
  // which is the case of the test above, not because it is running.
  gate.wait_started(1);
  EXPECT_FALSE(runner.request_run());
  gate.open();
  runner.wait_until_idle();
  EXPECT_EQ(gate.finished(), 1);
}

TEST_F(JobRunnerTest, RecurringRunsComeAtEachIntervalAfterTheTriggerWasSet) {
  runner.set_trigger(std::make_unique<IntervalTrigger>(minutes{10}), GRACE);
  EXPECT_EQ(runner.next_run_time(), START + minutes{10});
  runner.start();
  // Stops one second short of the due time to show that nothing runs early; the next second lands
  // exactly on it, and that is enough to start the run.
  clock->advance(minutes{10} - seconds{1});
  runner.wait_until_idle();
  EXPECT_EQ(gate.finished(), 0);
  clock->advance(seconds{1});
  runner.wait_until_idle();
  EXPECT_EQ(gate.finished(), 1);
  clock->advance(minutes{10});
  runner.wait_until_idle();
  EXPECT_EQ(gate.finished(), 2);
  EXPECT_EQ(received().back().scheduled_run_time, START + minutes{20});
  EXPECT_EQ(received().back().source, RunSource::AUTOMATIC);
  EXPECT_EQ(runner.next_run_time(), START + minutes{30});
}

TEST_F(JobRunnerTest, OverdueRunsFoldIntoTheLatest) {
  runner.set_trigger(std::make_unique<IntervalTrigger>(minutes{10}), GRACE);
  runner.start();
  // Runs fell due at 10, 20 and 30 minutes. Only the one at 30 is executed and reported, and the
  // schedule goes on at 40.
  clock->advance(minutes{35});
  runner.wait_until_idle();
  EXPECT_EQ(gate.finished(), 1);
  ASSERT_EQ(received().size(), 1u);
  EXPECT_EQ(received()[0].scheduled_run_time, START + minutes{30});
  EXPECT_EQ(runner.next_run_time(), START + minutes{40});
}

TEST_F(JobRunnerTest, ARunLaterThanTheGraceIsMissedNotRun) {
  struct Case {
    const char* name;
    seconds late;
    RunEventKind expected;
  };
  const std::vector<Case> cases = {
      {"on the limit", GRACE, RunEventKind::EXECUTED},
      {"a second over", GRACE + seconds{1}, RunEventKind::MISSED},
      {"a day late", hours{24}, RunEventKind::MISSED},
  };
  // Each case has its own clock and runner. With 48 hours between runs, even the case that is a
  // day late stands at 72 hours, before the second due time at 96, so exactly one event is
  // expected. A delay equal to the grace still runs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<FakeClock>(START);
    std::vector<RunEvent> seen;
    std::mutex seen_mutex;
    // Declared after the vector and the mutex its callback uses, so it is destroyed before them.
    JobRunner late_runner(
        clock, [](RunSource, std::stop_token) {},
        [&](const RunEvent& event) {
          std::lock_guard lock(seen_mutex);
          seen.push_back(event);
        });
    late_runner.set_trigger(std::make_unique<IntervalTrigger>(hours{48}), GRACE);
    late_runner.start();
    clock->advance(hours{48} + c.late);
    late_runner.wait_until_idle();
    std::lock_guard lock(seen_mutex);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, c.expected);
    EXPECT_EQ(seen[0].scheduled_run_time, START + hours{48});
  }
}

TEST_F(JobRunnerTest, ARecurringRunDueWhileThePreviousStillRunsIsSkipped) {
  gate.close();
  runner.set_trigger(std::make_unique<IntervalTrigger>(minutes{10}), GRACE);
  runner.start();
  clock->advance(minutes{10});
  gate.wait_started(1);
  clock->advance(minutes{10});
  // Makes the runner deal with the due time at 20 minutes while the job is still held.
  // wait_until_idle would wait for the held job, and opening the gate first could let that run go
  // ahead. The skipped run leaves no event, and the next is due at 30.
  runner.wait_until_scheduled();
  gate.open();
  runner.wait_until_idle();
  EXPECT_EQ(gate.finished(), 1);
  ASSERT_EQ(received().size(), 1u);
  EXPECT_EQ(received()[0].scheduled_run_time, START + minutes{10});
  EXPECT_EQ(runner.next_run_time(), START + minutes{30});
  // The next one goes ahead.
  clock->advance(minutes{10});
  runner.wait_until_idle();
  EXPECT_EQ(gate.finished(), 2);
}

// Both kinds of run use the same backup file: they never overlap.
TEST_F(JobRunnerTest, ARequestedRunWaitsForTheRunningRecurringRun) {
  gate.close();
  runner.set_trigger(std::make_unique<IntervalTrigger>(minutes{10}), GRACE);
  runner.start();
  clock->advance(minutes{10});
  gate.wait_started(1);
  // Accepted, unlike a second request during a requested run, because the run in progress came
  // from the trigger.
  EXPECT_TRUE(runner.request_run());
  clock->advance(hours{5});  // far beyond the grace: a requested run is never missed
  // The five hours bring recurring due times as well. They are skipped since the first run is
  // still going, which leaves two runs in all.
  runner.wait_until_scheduled();
  EXPECT_EQ(gate.started(), 1);
  gate.open();
  runner.wait_until_idle();
  // From here on the vectors are read directly: received() would lock the same mutex again, and
  // std::mutex is not recursive.
  std::lock_guard lock(mutex);
  EXPECT_EQ(sources, (std::vector<RunSource>{RunSource::AUTOMATIC, RunSource::MANUAL}));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kind, RunEventKind::EXECUTED);
}

TEST_F(JobRunnerTest, ShutdownStopsTheRunningJobWithoutWaitingAndForGood) {
  gate.close();
  runner.set_trigger(std::make_unique<IntervalTrigger>(minutes{10}), GRACE);
  runner.start();
  runner.request_run();
  gate.wait_started(1);
  EXPECT_TRUE(runner.shutdown());  // returns while the job is held
  EXPECT_FALSE(runner.shutdown());
  EXPECT_FALSE(runner.running());
  EXPECT_EQ(gate.finished(), 0);
  // Moves the clock to the trigger's first due time, which must not start a run after the
  // shutdown; the started count at the end stays at 1.
  clock->advance(minutes{10});
  gate.open();
  runner.wait_until_idle();
  EXPECT_EQ(gate.finished(), 1);
  EXPECT_EQ(received().size(), 1u);  // the running job still reports
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(stopped, std::vector<bool>{true});  // it was asked to stop
  }
  EXPECT_FALSE(runner.start());
  EXPECT_EQ(gate.started(), 1);
}

TEST_F(JobRunnerTest, AClearedTriggerDoesNotRun) {
  runner.set_trigger(std::make_unique<IntervalTrigger>(minutes{10}), GRACE);
  runner.start();
  EXPECT_TRUE(runner.has_trigger());
  EXPECT_TRUE(runner.clear_trigger());
  EXPECT_FALSE(runner.clear_trigger());
  EXPECT_EQ(runner.next_run_time(), std::nullopt);
  // Six runs would have fallen due in this hour, had the trigger still been set.
  clock->advance(hours{1});
  runner.wait_until_idle();
  EXPECT_EQ(gate.started(), 0);
}

// A trigger that fires at the same moment again.
class StuckTrigger : public Trigger {
 public:
  // The first run is due at the moment the trigger is set, so the test gets a run without moving
  // the clock.
  std::optional<TimePoint> first_fire_time(TimePoint added_at) const override { return added_at; }
  std::optional<TimePoint> next_fire_time(TimePoint previous) const override { return previous; }
};

TEST_F(JobRunnerTest, ATriggerThatDoesNotMoveForwardEndsTheScheduleInsteadOfLooping) {
  testing::LogCapture logs(LogLevel::ERROR);
  runner.set_trigger(std::make_unique<StuckTrigger>(), GRACE);
  runner.start();
  runner.wait_until_idle();
  // The first run goes ahead. The next time equals the previous one, so the runner logs an error
  // and drops the schedule rather than run again at the same moment.
  EXPECT_EQ(gate.finished(), 1);
  EXPECT_EQ(runner.next_run_time(), std::nullopt);
  EXPECT_TRUE(logs.has(LogLevel::ERROR, "The trigger of the recurring run does not move forward; the schedule ends"));
}

TEST_F(JobRunnerTest, NeedsAClockAJobAndAPositiveInterval) {
  EXPECT_THROW(JobRunner(nullptr, [](RunSource, std::stop_token) {}, {}), std::invalid_argument);
  EXPECT_THROW(JobRunner(clock, {}, {}), std::invalid_argument);
  EXPECT_THROW(runner.set_trigger(nullptr, GRACE), std::invalid_argument);
  EXPECT_THROW(IntervalTrigger(seconds{0}), std::invalid_argument);
  EXPECT_THROW(IntervalTrigger(-minutes{5}), std::invalid_argument);
  // A rejected null trigger leaves the runner as it was, with none set.
  EXPECT_FALSE(runner.has_trigger());
}

}  // namespace
}  // namespace varnholt
