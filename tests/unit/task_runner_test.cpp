#include "varnholt/desktop/task_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "../support/log_capture.h"
#include "varnholt/common/progress.h"
#include "varnholt/desktop/api.h"
#include "varnholt/desktop/output_capture.h"
#include "varnholt/desktop/task_name.h"

namespace varnholt {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Collects the log queue until a line of `count` ends arrived (or 10 s passed).
Lines wait_for_lines(PageQueues& queues, const std::vector<std::string>& ends, Lines collected = {}) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  auto ended = [&] {
    std::size_t found = 0;
    for (const auto& line : collected) {
      for (const auto& end : ends) found += line == end;
    }
    return found >= ends.size();
  };
  while (!ended() && std::chrono::steady_clock::now() < deadline) {
    for (auto& line : queues.log.take_all()) collected.push_back(std::move(line));
    std::this_thread::sleep_for(5ms);
  }
  return collected;
}

TEST(TaskRunnerTest, ATaskThatReturnsGivesTheStartAndCompletionLines) {
  PageQueues queues;
  TaskRunner runner(queues);
  std::string name_inside;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  runner.start("sync", [&name_inside, released] {
    released.wait();
    name_inside = current_task_name();
  });
  EXPECT_EQ(queues.log.take_all(), (Lines{"--- sync started ---"}));  // queued before start returns
  release.set_value();
  EXPECT_EQ(wait_for_lines(queues, {"--- sync completed ---"}), (Lines{"--- sync completed ---"}));
  EXPECT_EQ(name_inside, "sync");
  EXPECT_EQ(current_task_name(), "");  // the caller's thread has no task name
}

TEST(TaskRunnerTest, FailuresEndWithACriticalLine) {
  const struct {
    std::string name;
    std::function<void()> task;
    std::string last_line;
    bool logs_unhandled;
  } cases[] = {
      {"init-db", [] { throw ProgramTerminatedError("Authorization declined!"); },
       "CRITICAL [init-db]: Authorization declined!", false},
      {"sync", [] { throw ValueError("invalid literal for int(): 'abc'"); },
       "CRITICAL [sync]: ValueError: invalid literal for int(): 'abc'", true},
      {"export", [] { throw std::out_of_range("index 7"); }, "CRITICAL [export]: out_of_range: index 7", true},
  };
  for (const auto& c : cases) {
    testing::LogCapture log(LogLevel::DEBUG);
    PageQueues queues;
    TaskRunner runner(queues);
    runner.start(c.name, c.task);
    const Lines lines = wait_for_lines(queues, {c.last_line});
    EXPECT_EQ(lines, (Lines{"--- " + c.name + " started ---", c.last_line}));
    const auto records = log.records();
    if (c.logs_unhandled) {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, LogLevel::ERROR);
      EXPECT_EQ(records[0].message, "Unhandled error");
      EXPECT_NE(records[0].details.find(c.last_line.substr(c.last_line.find(": ") + 2)), std::string::npos);
    } else {
      EXPECT_TRUE(records.empty());
    }
  }
}

TEST(TaskRunnerTest, OutputOfTheTaskIsCapturedAndFlushedBeforeTheLastLine) {
  PageQueues queues;
  TaskRunner runner(queues);
  runner.start("export", [] {
    run_with_command_context([] {
      ProgressBar bar(4);
      bar.update(2);
      current_interaction().show_message("a message");
      captured_stdout()->write("unfinished line");
    });
  });
  const Lines lines = wait_for_lines(queues, {"--- export completed ---"});
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), "--- export started ---");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "a message"), lines.end());
  EXPECT_EQ(lines[lines.size() - 2], "unfinished line");
  EXPECT_EQ(lines.back(), "--- export completed ---");
  const auto events = queues.progress.take_all();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (ProgressEvent{"export", 2, 4, 0.5}));
}

TEST(TaskRunnerTest, TwoTasksAtOnceKeepTheirProgressApart) {
  PageQueues queues;
  TaskRunner runner(queues);
  std::atomic<int> waiting{2};
  const auto task = [&waiting](std::size_t total) {
    return [&waiting, total] {
      --waiting;
      while (waiting > 0) std::this_thread::yield();  // both bars are drawn while both tasks run
      run_with_command_context([total] {
        ProgressBar bar(total);
        for (std::size_t i = 0; i < total; ++i) {
          bar.update(1);
          std::this_thread::sleep_for(1ms);
        }
      });
    };
  };
  runner.start("sync", task(7));
  runner.start("export", task(5));
  wait_for_lines(queues, {"--- sync completed ---", "--- export completed ---"});
  const auto events = queues.progress.take_all();
  for (const auto& event : events) {
    EXPECT_TRUE((event.task == "sync" && event.total == 7) || (event.task == "export" && event.total == 5))
        << event.task << " " << event.total;
  }
  EXPECT_NE(std::find(events.begin(), events.end(), ProgressEvent{"sync", 7, 7, 1.0}), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), ProgressEvent{"export", 5, 5, 1.0}), events.end());
}

TEST(TaskRunnerTest, OutsideACaptureProgressGoesWhereItWentBefore) {
  PageQueues queues;
  capture_output(queues, [] {});
  run_with_command_context([] {
    ProgressBar bar(3);  // not captured: this thread has no capture now
    bar.update(3);
  });
  ProgressBar bar(3);  // outside any command
  bar.update(3);
  bar.finish();
  EXPECT_TRUE(queues.log.take_all().empty());
  EXPECT_TRUE(queues.progress.take_all().empty());
  EXPECT_EQ(captured_stdout(), nullptr);
  EXPECT_EQ(captured_progress(), nullptr);
}

TEST(TaskRunnerTest, ACommandRunsVerboseAndNotQuietUnderTheTasksName) {
  PageQueues queues;
  TaskRunner runner(queues);
  std::promise<CommandContext> seen;
  runner.start("sync", [&seen] {
    run_with_command_context([&seen] { seen.set_value(current_context()); });
  });
  const CommandContext context = seen.get_future().get();
  EXPECT_FALSE(context.root.quiet);
  EXPECT_TRUE(context.root.verbose);
  EXPECT_FALSE(context.root.log_file.has_value());
  EXPECT_EQ(context.task_name, "sync");
  ASSERT_NE(context.interaction, nullptr);
  EXPECT_TRUE(context.interaction->is_interactive());
  EXPECT_THROW(context.interaction->ask_secret("Password"), ProgramTerminatedError);
  EXPECT_NE(context.progress, nullptr);
  wait_for_lines(queues, {"--- sync completed ---"});
  EXPECT_EQ(current_context().task_name, "");  // nothing is left behind on this thread
}

TEST(TaskRunnerTest, ProgressOfAThreadWithoutTaskNameIsUnknown) {
  PageQueues queues;
  capture_output(queues, [] {
    run_with_command_context([] {
      ProgressBar bar(2);
      bar.update(1);
    });
  });
  const auto events = queues.progress.take_all();
  ASSERT_FALSE(events.empty());
  for (const auto& event : events) EXPECT_EQ(event.task, "unknown");
}

TEST(TaskRunnerTest, TheCaptureIsUndoneWhenTheBodyFails) {
  PageQueues queues;
  EXPECT_THROW(capture_output(queues,
                               [] {
                                 captured_stdout()->write("before the failure");
                                 throw std::runtime_error("boom");
                               }),
               std::runtime_error);
  EXPECT_EQ(captured_stdout(), nullptr);
  EXPECT_EQ(queues.log.take_all(), (Lines{"before the failure"}));
}

}  // namespace
}  // namespace varnholt
