/*
 * Starts tasks on a TaskRunner and reads what a page would receive from PageQueues: log lines from
 * one queue, task and progress events from the other. collect empties both until the tasks it is
 * asked about have finished. The backup file given with a task decides whether it runs at once or
 * waits its turn. Started tasks run on other threads, so the tests line them up with promises, a
 * RunGate or an atomic counter; run_here works on the caller's thread. The last tests use
 * OutputCapture without a runner and destroy a runner whose task is still running.
 */
#include "varnholt/desktop/task_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "../support/desktop_home.h"
#include "../support/log_capture.h"
#include "../support/run_gate.h"
#include "varnholt/app/command_errors.h"
#include "varnholt/common/interruptible_wait.h"
#include "varnholt/common/progress.h"
#include "varnholt/desktop/desktop_messages.h"
#include "varnholt/desktop/output_capture.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Known only to this file, so the runner can meet it only as a general std::runtime_error, which
// makes it the unexpected failure of the tests.
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Fields not set here keep the defaults of TaskEvent; a test that expects more, such as
// waiting_for, sets it on the result.
TaskEvent event(std::uint64_t id, const std::string& task, TaskPhase phase) {
  TaskEvent made;
  made.id = id;
  made.task = task;
  made.phase = phase;
  return made;
}

TaskEvent finished(std::uint64_t id, const std::string& task, TaskStatus status, std::string message = "",
                   std::string action = "") {
  TaskEvent made = event(id, task, TaskPhase::FINISHED);
  made.status = status;
  made.message = std::move(message);
  made.action = std::move(action);
  return made;
}

// What reached the page, collected until the tasks of `ids` have finished (or 10 s passed).
struct PageRecord {
  Lines lines;
  std::vector<TaskEvent> tasks;
  std::vector<ProgressEvent> progress;

  // Any end counts, whether completed, failed or cancelled, so collect does not wait in vain for a
  // task that went wrong.
  bool has_finished(std::uint64_t id) const {
    return std::any_of(tasks.begin(), tasks.end(),
                       [id](const TaskEvent& e) { return e.id == id && e.phase == TaskPhase::FINISHED; });
  }
  // Keeps the order of arrival, so tests can compare the whole course of a task or take its last
  // event with back().
  std::vector<TaskEvent> of(std::uint64_t id) const {
    std::vector<TaskEvent> own;
    for (const auto& e : tasks) {
      if (e.id == id) own.push_back(e);
    }
    return own;
  }
};

// take_all empties the queues, so what an earlier call took exists only in its record; pass that
// record in to go on from it. When the time is up the partial record is returned without an error,
// and the caller's checks fail instead. With no ids the condition holds at once, and the queues
// are emptied a single time.
PageRecord collect(PageQueues& queues, const std::vector<std::uint64_t>& ids, PageRecord record = {}) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  const auto done = [&] {
    return std::all_of(ids.begin(), ids.end(), [&](std::uint64_t id) { return record.has_finished(id); });
  };
  while (true) {
    // Events first: a task's line goes out before its event, so the lines taken after an
    // event include the ones that came before it.
    for (auto& item : queues.events.take_all()) {
      if (auto* task = std::get_if<TaskEvent>(&item)) record.tasks.push_back(*task);
      if (auto* bar = std::get_if<ProgressEvent>(&item)) record.progress.push_back(*bar);
    }
    for (auto& line : queues.log.take_all()) record.lines.push_back(std::move(line));
    // Asked only after both queues were emptied in this round, so the lines that belong to the
    // last event are already in the record.
    if (done() || std::chrono::steady_clock::now() > deadline) return record;
    std::this_thread::sleep_for(5ms);
  }
}

class TaskRunnerTest : public ::testing::Test {
 protected:
  TaskRunnerTest() : runner(queues) {}
  // Only builds the path; no file is created, and the runner needs just the name to tell backup
  // files apart.
  fs::path database(const std::string& name) const { return home.data_dir() / name; }

  testing::DesktopHome home;
  PageQueues queues;
  // Declared last so that it is destroyed first: its tasks end while the queues and the home
  // directory still exist.
  TaskRunner runner;
};

TEST_F(TaskRunnerTest, ACompletedTaskGivesItsEventsAndLinesAndRunsInItsOwnContext) {
  std::promise<CommandContext> seen;
  bool stoppable = false;
  // The task copies its context out because it is current only on the task's thread. stoppable is
  // written before set_value and read after get(), so the future also orders that access.
  const auto id = runner.start("sync", database("a.db"), [&seen, &stoppable] {
    stoppable = current_context().stop.stop_possible();
    seen.set_value(current_context());
  });
  const CommandContext context = seen.get_future().get();
  const PageRecord record = collect(queues, {id});
  // A task is announced as queued even when nothing is ahead of it.
  EXPECT_EQ(record.of(id), (std::vector<TaskEvent>{event(id, "sync", TaskPhase::QUEUED),
                                                   event(id, "sync", TaskPhase::STARTED),
                                                   finished(id, "sync", TaskStatus::COMPLETED)}));
  EXPECT_EQ(record.lines, (Lines{"--- sync started ---", "--- sync completed ---"}));
  EXPECT_FALSE(context.root.quiet);
  EXPECT_TRUE(context.root.verbose);
  EXPECT_FALSE(context.root.log_file.has_value());
  EXPECT_EQ(context.task_name, "sync");
  EXPECT_TRUE(stoppable);
  ASSERT_NE(context.interaction, nullptr);
  EXPECT_TRUE(context.interaction->is_interactive());
  // The task counts as interactive, yet a question for a secret ends it instead of waiting for an
  // answer.
  EXPECT_THROW(context.interaction->ask_secret("Password"), ProgramTerminatedError);
  EXPECT_NE(context.progress, nullptr);
  EXPECT_EQ(current_context().task_name, "");  // nothing is left behind on this thread
  // collect returns as soon as the finished event is there, so this holds only if the runner drops
  // a task from its list before it sends that event.
  EXPECT_TRUE(runner.active().empty());
}

// A failure ends its task with the window's words, never a type name; only an unexpected
// one leaves its trace, and that only in the log file.
TEST_F(TaskRunnerTest, AFailedTaskEndsWithTheWindowsWordsAndACriticalLine) {
  // Three ways to fail: a ProgramTerminatedError keeps its own text, a rejected login gets the
  // window's text and an action in place of the advice to run a command, and an unknown error gets
  // a general sentence.
  const struct {
    std::string name;
    std::function<void()> task;
    std::string message;
    std::string action;
    bool traced;
  } cases[] = {
      {"init-db", [] { throw ProgramTerminatedError("Authorization declined!"); }, "Authorization declined!", "", false},
      {"sync",
       [] {
         throw LoginRejectedError(EvernoteAuthError("Authentication token expired or revoked! Run 'varnholt reauth' to log in again.",
                                                    AuthFailure::TOKEN_REJECTED));
       },
       "The service no longer accepts the sign-in kept in the backup file (it has expired or was revoked). Sign in "
       "again.",
       SIGN_IN_ACTION, false},
      {"export", [] { throw ValueError("invalid literal for int(): 'abc'"); },
       "Something went wrong inside Varnholt. The log file tells what.", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log(LogLevel::DEBUG);
    const auto id = runner.start(c.name, database("a.db"), c.task);
    const PageRecord record = collect(queues, {id});
    // Queued, started and finished. The assertion also guards the back() below.
    ASSERT_EQ(record.of(id).size(), 3u);
    EXPECT_EQ(record.of(id).back(), finished(id, c.name, TaskStatus::FAILED, c.message, c.action));
    EXPECT_EQ(record.lines, (Lines{"--- " + c.name + " started ---", "CRITICAL [" + c.name + "]: " + c.message}));
    const auto records = log.records();
    if (c.traced) {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, LogLevel::ERROR);
      EXPECT_EQ(records[0].message, "Unhandled error");
      EXPECT_EQ(records[0].logger_name, "gui_webview.calls");
      // The original text goes to the details of the log record, while the page only gets the
      // general sentence.
      EXPECT_NE(records[0].details.find("invalid literal"), std::string::npos);
    } else {
      EXPECT_TRUE(records.empty());
    }
  }
}

// Cancel ends a task as the command line's Ctrl+C does: at its next check, as cancelled.
TEST_F(TaskRunnerTest, CancelEndsARunningTaskAtItsNextCheck) {
  // Lets the test cancel only once the body is running; otherwise the task could still be queued
  // and end without a check of its own.
  std::promise<void> running;
  const auto id = runner.start("sync", database("a.db"), [&running] {
    running.set_value();
    // The wait gives true once a stop is requested and false when the 10 seconds pass, so the loop
    // ends only on a cancel.
    while (!wait_unless_stopped(10s)) {
    }
    // The exception is what tells the runner that the task was cancelled; returning normally would
    // be a completion.
    throw_if_stop_requested();
  });
  running.get_future().wait();
  ASSERT_EQ(runner.active().size(), 1u);
  EXPECT_FALSE(runner.active()[0].stopping);
  // True means that the request reached a known task, not that the task has ended; the end is seen
  // through the events.
  EXPECT_TRUE(runner.cancel(id));
  const PageRecord record = collect(queues, {id});
  EXPECT_EQ(record.of(id).back(), finished(id, "sync", TaskStatus::CANCELLED));
  EXPECT_EQ(record.lines.back(), "--- sync cancelled ---");
  EXPECT_FALSE(runner.cancel(id));  // it is gone
  EXPECT_FALSE(runner.cancel(12345));
}

// One backup file, one task at a time: the second waits in the queue; another file runs
// beside them, and a file named another way is still the same file.
TEST_F(TaskRunnerTest, TasksOfOneBackupFileTakeTurnsAndOthersRunSideBySide) {
  // Starts closed, so the sync task stays inside gate.run() and keeps its backup file busy until
  // gate.open().
  testing::RunGate gate(false);
  std::vector<std::string> order;
  std::mutex order_mutex;
  const auto note = [&](const std::string& what) {
    // Tasks of different files can note their names at the same moment from different threads.
    std::lock_guard lock(order_mutex);
    order.push_back(what);
  };
  fs::create_directories(home.data_dir() / "sub");
  const auto sync = runner.start("sync", database("a.db"), [&] {
    note("sync");
    gate.run();
  });
  gate.wait_started(1);
  // The path goes through sub and back to the a.db that sync holds, so it must wait although the
  // text of the path differs.
  const auto export_id = runner.start("export", home.data_dir() / "sub" / ".." / "a.db", [&] { note("export"); });
  const auto other = runner.start("sync", database("b.db"), [&] { note("other"); });
  // Waits for the other file's task while the gate is still closed; it could not finish here if it
  // had to wait for sync.
  PageRecord record = collect(queues, {other});
  // So far the only event of the export: queued, with the name of the task it waits for. The
  // lambda is called on the spot to set that one extra field.
  EXPECT_EQ(record.of(export_id), (std::vector<TaskEvent>{[&] {
              TaskEvent queued = event(export_id, "export", TaskPhase::QUEUED);
              queued.waiting_for = "sync";
              return queued;
            }()}));
  // The other task is gone by now, and the rest are listed in the order they were started: sync,
  // then export.
  ASSERT_EQ(runner.active().size(), 2u);
  EXPECT_EQ(runner.active()[1].name, "export");
  gate.open();
  // Goes on from the earlier record, which already holds the queued event and the line about
  // waiting.
  record = collect(queues, {sync, export_id}, record);
  // Read without the lock because the three tasks have finished.
  EXPECT_EQ(order, (std::vector<std::string>{"sync", "other", "export"}));
  EXPECT_EQ(record.of(export_id).back(), finished(export_id, "export", TaskStatus::COMPLETED));
  EXPECT_NE(std::find(record.lines.begin(), record.lines.end(), "--- export waits for sync ---"), record.lines.end());
}

TEST_F(TaskRunnerTest, AQueuedTaskCancelledEndsWithoutStarting) {
  testing::RunGate gate(false);
  const auto first = runner.start("sync", database("a.db"), [&gate] { gate.run(); });
  gate.wait_started(1);
  bool ran = false;
  const auto second = runner.start("export", database("a.db"), [&ran] { ran = true; });
  EXPECT_TRUE(runner.cancel(second));
  // The gate is still closed, so the finished event must come from the cancel itself and not from
  // the queued task's turn.
  const PageRecord record = collect(queues, {second});
  EXPECT_EQ(record.of(second).back(), finished(second, "export", TaskStatus::CANCELLED));
  EXPECT_EQ(record.of(second).size(), 2u);  // queued, then finished: never started
  // Freeing the file gives the cancelled task its chance to run by mistake, so the check of ran
  // means something only after the first task has ended.
  gate.open();
  collect(queues, {first});
  EXPECT_FALSE(ran);
}

// The scheduler's runs: on the calling thread, with the same events and turns, stopped
// by the scheduler's token as well, and their failure passed on.
TEST_F(TaskRunnerTest, RunHereRunsOnTheCallingThreadAndPassesTheOutcomeOn) {
  std::stop_source scheduler_stop;
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  runner.run_here("scheduled-sync", database("a.db"), scheduler_stop.get_token(),
                  [&ran_on] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, caller);
  // A failure is reported twice: as an event for the page and as the original exception for the
  // scheduler.
  EXPECT_THROW(runner.run_here("scheduled-sync", database("a.db"), scheduler_stop.get_token(),
                               [] { throw ProgramTerminatedError("Authorization declined!"); }),
               ProgramTerminatedError);
  // The stop is requested before the third run begins. The task is still started, and ends at the
  // check in its own body.
  scheduler_stop.request_stop();
  EXPECT_THROW(runner.run_here("scheduled-sync", database("a.db"), scheduler_stop.get_token(), [] {
    throw_if_stop_requested();
  }),
               StopRequestedError);
  // No ids are needed: run_here has returned three times, so every event is already queued. Each
  // run gives queued, started and finished, which puts the outcomes at 2, 5 and 8.
  const PageRecord record = collect(queues, {});
  ASSERT_EQ(record.tasks.size(), 9u);
  EXPECT_EQ(record.tasks[2].status, TaskStatus::COMPLETED);
  EXPECT_EQ(record.tasks[5].status, TaskStatus::FAILED);
  EXPECT_EQ(record.tasks[8].status, TaskStatus::CANCELLED);
}

TEST_F(TaskRunnerTest, OutputOfTheTaskIsCapturedAndFlushedBeforeTheLastLine) {
  const auto id = runner.start("export", database("a.db"), [] {
    ProgressBar bar(4);
    bar.update(2);
    current_interaction().show_message("a message");
    // Has no line end, so it can reach the page only when the capture is flushed at the end of the
    // task.
    captured_stdout()->write("unfinished line");
  });
  const PageRecord record = collect(queues, {id});
  const Lines& lines = record.lines;
  // Makes the access to the last but one line valid: the start line, the message, the unfinished
  // text and the end line are the least there can be.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), "--- export started ---");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "a message"), lines.end());
  EXPECT_EQ(lines[lines.size() - 2], "unfinished line");
  EXPECT_EQ(lines.back(), "--- export completed ---");
  ASSERT_FALSE(record.progress.empty());
  // The bar is destroyed at 2 of 4 and must not jump to full: the last event still shows a
  // fraction of 0.5.
  EXPECT_EQ(record.progress.back(), (ProgressEvent{"export", 2, 4, 0.5, id}));
}

TEST_F(TaskRunnerTest, TwoTasksAtOnceKeepTheirProgressApart) {
  // Each task counts this down and then spins until it is 0, so neither draws before both run.
  // That needs two backup files: on the same file the second would never start, and the first
  // would spin without end.
  std::atomic<int> waiting{2};
  const auto task = [&waiting](std::size_t total) {
    // total is copied because the outer call is over when the task runs; the counter is shared by
    // reference and lives until both tasks are collected.
    return [&waiting, total] {
      --waiting;
      while (waiting > 0) std::this_thread::yield();  // both bars are drawn while both tasks run
      ProgressBar bar(total);
      for (std::size_t i = 0; i < total; ++i) {
        bar.update(1);
        // Stretches the loops so that the updates of the two bars fall into the same time.
        std::this_thread::sleep_for(1ms);
      }
    };
  };
  const auto sync = runner.start("sync", database("a.db"), task(7));
  const auto export_id = runner.start("export", database("b.db"), task(5));
  const PageRecord record = collect(queues, {sync, export_id});
  // The totals 7 and 5 differ, so an event that mixes the tasks would show a total or name that
  // does not fit its id.
  for (const auto& bar : record.progress) {
    EXPECT_TRUE((bar.task_id == sync && bar.task == "sync" && bar.total == 7) ||
                (bar.task_id == export_id && bar.task == "export" && bar.total == 5))
        << bar.task << " " << bar.total;
  }
  const auto& bars = record.progress;
  // Only the full state of each bar is required, such as 7 of 7 with fraction 1.0; how many events
  // come before it is left open.
  EXPECT_NE(std::find(bars.begin(), bars.end(), ProgressEvent{"sync", 7, 7, 1.0, sync}), bars.end());
  EXPECT_NE(std::find(bars.begin(), bars.end(), ProgressEvent{"export", 5, 5, 1.0, export_id}), bars.end());
}

TEST_F(TaskRunnerTest, OutsideACaptureNothingReachesThePage) {
  { const OutputCapture capture(queues, "sync", 1); }
  ProgressBar bar(3);  // outside any command and capture
  bar.update(3);
  bar.finish();
  // The capture was already closed when the bar was drawn, so it must have taken itself off this
  // thread; the null pointers below check the same.
  EXPECT_TRUE(queues.log.take_all().empty());
  EXPECT_TRUE(queues.events.take_all().empty());
  EXPECT_EQ(captured_stdout(), nullptr);
  EXPECT_EQ(captured_progress(), nullptr);
}

TEST_F(TaskRunnerTest, ProgressOfACaptureWithoutTaskNameIsUnknown) {
  {
    const OutputCapture capture(queues, "", 0);
    CommandContext context;
    // No runner prepares the context here, so the test puts the capture's progress into one and
    // makes it current with CommandScope. At the end of the block the bar goes first, then the
    // scope, then the capture.
    context.progress = captured_progress();
    const CommandScope scope(std::move(context));
    ProgressBar bar(2);
    bar.update(1);
  }
  const auto items = queues.events.take_all();
  ASSERT_FALSE(items.empty());
  // std::get throws for any other kind of event, so this also checks that only progress was sent.
  for (const auto& item : items) EXPECT_EQ(std::get<ProgressEvent>(item).task, "unknown");
}

TEST_F(TaskRunnerTest, ClosingTheRunnerStopsItsTasksAndWaitsForThem) {
  // Outlives the runner, since the task writes to it while the runner is being destroyed.
  std::atomic<bool> ended = false;
  {
    TaskRunner closing(queues);
    std::promise<void> running;
    closing.start("sync", database("a.db"), [&] {
      running.set_value();
      // Nothing cancels this task, so the stop that ends the loop has to come from the destructor
      // of closing.
      while (!wait_unless_stopped(10s)) {
      }
      ended = true;
    });
    // Makes sure the destructor meets a running task. If it did not wait for that task, ended
    // could still be false at the check.
    running.get_future().wait();
  }
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace varnholt
