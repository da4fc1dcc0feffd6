#include "varnholt/desktop/job_scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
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

const TimePoint START = sys_days{year{2025} / 3 / 1} + hours{10} + minutes{17};

class JobSchedulerTest : public ::testing::Test {
 protected:
  JobSchedulerTest() : clock(std::make_shared<FakeClock>(START)), scheduler(clock) {
    scheduler.add_listener([this](const JobEvent& event) {
      std::lock_guard lock(mutex);
      events.push_back(event);
    });
  }

  std::vector<JobEvent> received() {
    std::lock_guard lock(mutex);
    return events;
  }
  void add(const std::string& id, std::unique_ptr<Trigger> trigger, JobOptions options = {}) {
    scheduler.add_job(id, "Job " + id, [this] { gate.run(); }, std::move(trigger), options);
  }

  std::shared_ptr<FakeClock> clock;
  RunGate gate;
  std::mutex mutex;
  std::vector<JobEvent> events;
  JobScheduler scheduler;  // last: its threads use the members above
};

JobOptions grace(std::optional<seconds> misfire_grace_time, bool coalesce = true) {
  JobOptions options;
  options.misfire_grace_time = misfire_grace_time;
  options.coalesce = coalesce;
  return options;
}

TEST_F(JobSchedulerTest, RunOnceJobRunsWhenStartedAndLeaves) {
  add("once", std::make_unique<RunOnceTrigger>(START));
  ASSERT_TRUE(scheduler.get_job("once"));
  scheduler.wait_until_idle();
  EXPECT_EQ(gate.started(), 0);  // not started yet

  EXPECT_TRUE(scheduler.start());
  EXPECT_FALSE(scheduler.start());
  scheduler.wait_until_idle();
  EXPECT_EQ(gate.finished(), 1);
  ASSERT_EQ(received().size(), 1u);
  EXPECT_EQ(received()[0].kind, JobEventKind::EXECUTED);
  EXPECT_EQ(received()[0].job_id, "once");
  EXPECT_EQ(received()[0].scheduled_run_time, START);
  EXPECT_FALSE(scheduler.get_job("once"));
}

TEST_F(JobSchedulerTest, IntervalJobRunsAtEachIntervalAfterItWasAdded) {
  add("every", std::make_unique<IntervalTrigger>(minutes{10}));
  EXPECT_EQ(scheduler.get_job("every")->next_run_time, START + minutes{10});
  EXPECT_EQ(scheduler.get_job("every")->name, "Job every");
  scheduler.start();
  clock->advance(minutes{10} - seconds{1});
  scheduler.wait_until_idle();
  EXPECT_EQ(gate.finished(), 0);
  clock->advance(seconds{1});
  scheduler.wait_until_idle();
  EXPECT_EQ(gate.finished(), 1);
  clock->advance(minutes{10});
  scheduler.wait_until_idle();
  EXPECT_EQ(gate.finished(), 2);
  EXPECT_EQ(received().back().scheduled_run_time, START + minutes{20});
  EXPECT_EQ(scheduler.get_job("every")->next_run_time, START + minutes{30});
}

TEST_F(JobSchedulerTest, OverdueRunsAreFoldedIntoTheLatestWhenCoalescing) {
  add("every", std::make_unique<IntervalTrigger>(minutes{10}), grace(std::nullopt, true));
  scheduler.start();
  clock->advance(minutes{35});
  scheduler.wait_until_idle();
  EXPECT_EQ(gate.finished(), 1);
  ASSERT_EQ(received().size(), 1u);
  EXPECT_EQ(received()[0].scheduled_run_time, START + minutes{30});
  EXPECT_EQ(scheduler.get_job("every")->next_run_time, START + minutes{40});
}

TEST_F(JobSchedulerTest, OverdueRunsEachRunWithoutCoalescing) {
  add("every", std::make_unique<IntervalTrigger>(minutes{10}), grace(std::nullopt, false));
  scheduler.start();
  clock->advance(minutes{35});
  scheduler.wait_until_idle();
  EXPECT_EQ(gate.finished(), 3);
  const auto got = received();
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i].scheduled_run_time, START + minutes{10 * (i + 1)});
}

TEST_F(JobSchedulerTest, RunLaterThanTheGraceTimeIsMissedNotRun) {
  struct Case {
    std::string id;
    seconds late;
    JobEventKind expected;
  };
  const std::vector<Case> cases = {
      {"on_the_limit", seconds{1}, JobEventKind::EXECUTED},
      {"just_over", seconds{2}, JobEventKind::MISSED},
      {"hours_late", hours{5}, JobEventKind::MISSED},
  };
  for (const auto& c : cases) add(c.id, std::make_unique<RunOnceTrigger>(START - c.late), grace(seconds{1}));
  scheduler.start();
  scheduler.wait_until_idle();
  EXPECT_EQ(gate.finished(), 1);
  const auto got = received();
  ASSERT_EQ(got.size(), cases.size());
  for (const auto& c : cases) {
    const auto event = std::find_if(got.begin(), got.end(), [&](const JobEvent& e) { return e.job_id == c.id; });
    ASSERT_NE(event, got.end()) << c.id;
    EXPECT_EQ(event->kind, c.expected) << c.id;
    EXPECT_EQ(event->scheduled_run_time, START - c.late) << c.id;
    EXPECT_FALSE(scheduler.get_job(c.id)) << c.id;
  }
}

TEST_F(JobSchedulerTest, WaitingJobIsReplacedOnlyWhenAskedTo) {
  JobOptions replace;
  replace.replace_existing = true;
  add("once", std::make_unique<RunOnceTrigger>(START), replace);
  add("once", std::make_unique<RunOnceTrigger>(START + seconds{1}), replace);
  EXPECT_THROW(add("once", std::make_unique<RunOnceTrigger>(START)), ConflictingJobIdError);
  clock->advance(seconds{1});
  scheduler.start();
  scheduler.wait_until_idle();
  EXPECT_EQ(gate.finished(), 1);
  ASSERT_EQ(received().size(), 1u);
  EXPECT_EQ(received()[0].scheduled_run_time, START + seconds{1});
}

TEST_F(JobSchedulerTest, RunDueWhileThePreviousStillRunsIsSkippedWithoutEvent) {
  testing::LogCapture logs(LogLevel::WARNING);
  RunGate held(false);
  scheduler.add_job("every", "Every", [&held] { held.run(); }, std::make_unique<IntervalTrigger>(minutes{10}), {});
  scheduler.start();
  clock->advance(minutes{10});
  held.wait_started(1);
  clock->advance(minutes{10});
  scheduler.wait_until_scheduled();
  EXPECT_EQ(scheduler.get_job("every")->next_run_time, START + minutes{30});
  held.open();
  scheduler.wait_until_idle();
  EXPECT_EQ(held.finished(), 1);
  ASSERT_EQ(received().size(), 1u);
  EXPECT_EQ(received()[0].scheduled_run_time, START + minutes{10});
  EXPECT_TRUE(logs.has(LogLevel::WARNING,
                       "Execution of job \"Every\" skipped: maximum number of running instances reached (1)"));
  // Once it has finished, the next run goes ahead.
  clock->advance(minutes{10});
  scheduler.wait_until_idle();
  EXPECT_EQ(held.finished(), 2);
}

TEST_F(JobSchedulerTest, ThrowingJobGivesFailedEventAndKeepsItsSchedule) {
  testing::LogCapture logs(LogLevel::ERROR);
  scheduler.add_job("bad", "Bad", [] { throw std::runtime_error("boom"); },
                    std::make_unique<IntervalTrigger>(minutes{10}), {});
  scheduler.start();
  for (int i = 0; i < 2; ++i) {
    clock->advance(minutes{10});
    scheduler.wait_until_idle();
  }
  const auto got = received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].kind, JobEventKind::FAILED);
  ASSERT_TRUE(got[1].failure);
  EXPECT_THROW(std::rethrow_exception(got[1].failure), std::runtime_error);
  EXPECT_EQ(logs.count(LogLevel::ERROR, "Job \"bad\" raised an exception"), 2u);
}

TEST_F(JobSchedulerTest, ShutdownDoesNotWaitForRunningJobAndStartResumes) {
  RunGate held(false);
  scheduler.add_job("every", "Every", [&held] { held.run(); }, std::make_unique<IntervalTrigger>(minutes{10}), {});
  scheduler.start();
  clock->advance(minutes{10});
  held.wait_started(1);
  EXPECT_TRUE(scheduler.shutdown());  // returns while the job is held
  EXPECT_FALSE(scheduler.shutdown());
  EXPECT_FALSE(scheduler.running());
  EXPECT_EQ(held.finished(), 0);
  // Stopped: a due run waits.
  clock->advance(minutes{10});
  held.open();
  scheduler.wait_until_idle();
  EXPECT_EQ(held.finished(), 1);
  EXPECT_EQ(received().size(), 1u);  // the running job still reports
  scheduler.start();
  scheduler.wait_until_idle();
  EXPECT_EQ(held.finished(), 2);
}

TEST_F(JobSchedulerTest, RemovedJobDoesNotRun) {
  add("every", std::make_unique<IntervalTrigger>(minutes{10}));
  scheduler.start();
  EXPECT_TRUE(scheduler.remove_job("every"));
  EXPECT_FALSE(scheduler.remove_job("every"));
  EXPECT_FALSE(scheduler.get_job("every"));
  clock->advance(hours{1});
  scheduler.wait_until_idle();
  EXPECT_EQ(gate.started(), 0);
}

// A trigger that fires at the same moment again.
class StuckTrigger : public Trigger {
 public:
  std::optional<TimePoint> first_fire_time(TimePoint added_at) const override { return added_at; }
  std::optional<TimePoint> next_fire_time(TimePoint previous) const override { return previous; }
};

TEST_F(JobSchedulerTest, TriggerThatDoesNotMoveForwardEndsTheJobInsteadOfLooping) {
  testing::LogCapture logs(LogLevel::ERROR);
  add("stuck", std::make_unique<StuckTrigger>());
  scheduler.start();
  scheduler.wait_until_idle();
  EXPECT_EQ(gate.finished(), 1);
  EXPECT_FALSE(scheduler.get_job("stuck"));
  EXPECT_TRUE(logs.has(LogLevel::ERROR, "The trigger of job \"Job stuck\" does not move forward; the job ends"));
}

TEST_F(JobSchedulerTest, JobsNeedFunctionTriggerAndInstances) {
  JobOptions none;
  none.max_instances = 0;
  EXPECT_THROW(add("a", std::make_unique<IntervalTrigger>(minutes{1}), none), std::invalid_argument);
  EXPECT_THROW(scheduler.add_job("b", "B", {}, std::make_unique<IntervalTrigger>(minutes{1}), {}), std::invalid_argument);
  EXPECT_THROW(add("c", nullptr), std::invalid_argument);
  EXPECT_THROW(IntervalTrigger(seconds{0}), std::invalid_argument);
  EXPECT_THROW(IntervalTrigger(-minutes{5}), std::invalid_argument);
  EXPECT_FALSE(scheduler.get_job("a"));
}

}  // namespace
}  // namespace varnholt
