/*
 * Checks that a command's context belongs to the thread that opened a CommandScope for it and ends
 * with that scope. Each test opens scopes and then asks the free functions for the task name,
 * options, person, stop state or progress sink, often from a second thread that has no scope. Such
 * a thread sees the fallback: an empty task name, no stop, and the process-wide progress hook.
 */
#include "varnholt/common/command_context.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "../support/log_capture.h"
#include "../support/scripted_interaction.h"
#include "varnholt/common/log_util.h"
#include "varnholt/common/progress.h"

namespace varnholt {
namespace {

using testing::LogCapture;
using testing::RecordingProgress;
using testing::ScriptedInteraction;

CommandContext named(const std::string& task_name) {
  CommandContext context;
  context.task_name = task_name;
  return context;
}

TEST(CommandScope, NestsRestoresAndStaysOnItsThread) {
  EXPECT_EQ(current_context().task_name, "");
  {
    // The outer context sets verbose so that the inner scope can show that it replaces the whole
    // context: the inner one leaves verbose unset and must read false, not inherit true.
    CommandContext outer = named("outer");
    outer.root.verbose = true;
    const CommandScope outer_scope(outer);
    EXPECT_EQ(current_context().task_name, "outer");
    EXPECT_TRUE(root_options().verbose);
    {
      const CommandScope inner_scope(named("inner"));
      EXPECT_EQ(current_context().task_name, "inner");
      EXPECT_FALSE(root_options().verbose);
      std::string seen_elsewhere = "unset";
      // The thread starts while two scopes are open here, yet must see neither. Joining at once
      // makes it valid to read the string on the next line.
      std::thread([&] { seen_elsewhere = current_context().task_name; }).join();
      EXPECT_EQ(seen_elsewhere, "");
    }
    EXPECT_EQ(current_context().task_name, "outer");
  }
  EXPECT_EQ(current_context().task_name, "");
  EXPECT_FALSE(root_options().verbose);
}

TEST(CommandScope, FallbackAsksNobodyAndIsNeverStopped) {
  UserInteraction& nobody = current_interaction();
  EXPECT_FALSE(nobody.is_interactive());
  nobody.show_message("dropped");
  nobody.open_url("http://127.0.0.1:1/");
  // The plus turns each captureless lambda into a plain function pointer, which gives the list one
  // element type.
  for (const auto& ask : {+[](UserInteraction& p) { p.ask("Question"); },
                          +[](UserInteraction& p) { p.ask_secret("Password"); },
                          +[](UserInteraction& p) { p.ask_one_time_code("SMS"); }}) {
    try {
      ask(nobody);
      ADD_FAILURE() << "no exception";
    } catch (const ProgramTerminatedError& e) {
      EXPECT_STREQ(e.what(), "Aborted!");
    }
  }
  EXPECT_FALSE(stop_requested());
  EXPECT_NO_THROW(throw_if_stop_requested());
}

TEST(CommandScope, InteractionOfTheContextIsUsed) {
  auto person = std::make_shared<ScriptedInteraction>(std::vector<std::string>{"alice"});
  CommandContext context;
  context.interaction = person;
  const CommandScope scope(context);
  EXPECT_EQ(&current_interaction(), person.get());
  EXPECT_EQ(current_interaction().ask("Username or Email"), "alice");
  EXPECT_EQ(person->asked(), std::vector<std::string>{"ask:Username or Email"});
}

TEST(StopToken, RequestIsSeenOnlyByItsCommand) {
  std::stop_source source;
  CommandContext context;
  context.stop = source.get_token();
  const CommandScope scope(context);
  EXPECT_NO_THROW(throw_if_stop_requested());
  source.request_stop();
  EXPECT_TRUE(stop_requested());
  EXPECT_THROW(throw_if_stop_requested(), StopRequestedError);
  bool other_thread_stopped = true;
  // The token is already stopped here, so a false answer can only mean that the other thread does
  // not look at this context.
  std::thread([&] { other_thread_stopped = stop_requested(); }).join();
  EXPECT_FALSE(other_thread_stopped);
}

TEST(StopCheckingSection, CountsWhileAliveInTheCurrentContext) {
  CommandContext context;
  // This pointer is taken before the scope opens. It sees the sections counted later only if the
  // current context shares the counter with this one.
  const auto counter = context.stop_checking;
  const CommandScope scope(context);
  EXPECT_EQ(counter->load(), 0);
  {
    const StopCheckingSection first;
    const StopCheckingSection nested;
    EXPECT_EQ(counter->load(), 2);
  }
  EXPECT_EQ(counter->load(), 0);
}

// The sink of a context wins over the process-wide hook, on its own thread only.
TEST(ProgressOutputHook, PerContextSinkAndProcessWideHook) {
  auto process_wide = std::make_shared<RecordingProgress>();
  const ProgressOutputHook previous = set_progress_output_hook([process_wide] { return process_wide; });
  auto own = std::make_shared<RecordingProgress>();
  // This thread opens no scope, so its bar goes to the hook, which has to be set before the thread
  // starts.
  std::thread other([] {
    ProgressBar bar(2, 4);
    bar.update(2);
  });
  {
    CommandContext context;
    context.progress = own;
    const CommandScope scope(context);
    ProgressBar bar(1, 4);
    bar.update(1);
  }
  // The bar of the other thread must be finished before the hook is put back, or it could lose its
  // sink.
  other.join();
  set_progress_output_hook(previous);
  EXPECT_EQ(own->text().find("2/2"), std::string::npos);
  EXPECT_TRUE(own->text().ends_with("\r[####]  1/1\n")) << own->text();
  EXPECT_TRUE(process_wide->text().ends_with("\r[####]  2/2\n")) << process_wide->text();
  EXPECT_EQ(process_wide->text().find("1/1"), std::string::npos);
}

TEST(LogRecords, CarryTheTaskNameOfTheirThread) {
  LogCapture log;
  get_logger("test").info("outside");
  std::thread first([] {
    const CommandScope scope(named("sync-1"));
    get_logger("test").info("from sync");
  });
  std::thread second([] {
    const CommandScope scope(named("export-2"));
    get_logger("test").warning("from export");
  });
  first.join();
  second.join();
  std::map<std::string, std::string> task_of;
  // The two threads may log in either order, so records are looked up by message and not by
  // position.
  for (const LogRecord& record : log.records()) task_of[record.message] = record.task_name;
  EXPECT_EQ(task_of.at("outside"), "");
  EXPECT_EQ(task_of.at("from sync"), "sync-1");
  EXPECT_EQ(task_of.at("from export"), "export-2");
}

}  // namespace
}  // namespace varnholt
