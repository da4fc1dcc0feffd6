/*
 * Checks how queued log lines and page events become script calls and reach a window. The script
 * builders are tested first as plain text functions, then pump_page_queues is called by hand for
 * single cycles, and at the end LogPump delivers from its own thread. Tests push into the log and
 * events queues of PageQueues, and the scripts kept by RecordingWindow show order and losses.
 */
#include "varnholt/desktop/log_pump.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace varnholt {
namespace {

// A page that records the scripts it is given and can refuse some of them.
class RecordingWindow : public PageWindow {
 public:
  nlohmann::json evaluate_js(const std::string& script) override {
    // LogPump calls this from its own thread while the test polls count(), so both take the lock.
    // The script is stored before the refusal is decided, so refused scripts are counted too.
    std::lock_guard lock(mutex);
    scripts.push_back(script);
    // Searching for an empty string succeeds at position 0, so without the second condition a
    // window with no refuse text would reject every script.
    if (script.find(refuse) != std::string::npos && !refuse.empty()) throw ScriptEvaluationError("page not ready");
    return nullptr;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return scripts.size();
  }
  std::mutex mutex;
  std::vector<std::string> scripts;
  std::string refuse;
};

bool is_ascii(const std::string& text) {
  // With a signed char, bytes from 0x80 up would be negative and slip through the comparison.
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

TEST(LogPumpTest, LogScriptsArePureAsciiJson) {
  const struct {
    std::string line;
    std::string script;
  } cases[] = {
      {"INFO: done", R"(window.__onLog && window.__onLog("INFO: done"))"},
      {"Notebook 'Küche' 日記", R"(window.__onLog && window.__onLog("Notebook 'K\u00fcche' \u65e5\u8a18"))"},
      {"emoji \xF0\x9F\x93\x93", R"(window.__onLog && window.__onLog("emoji \ud83d\udcd3"))"},
      {"quote \" back \\ </script>\nnext", R"(window.__onLog && window.__onLog("quote \" back \\ </script>\nnext"))"},
      {"bad \xff", R"(window.__onLog && window.__onLog("bad \ufffd"))"},
  };
  for (const auto& c : cases) {
    const std::string script = log_line_script(c.line);
    EXPECT_EQ(script, c.script);
    EXPECT_TRUE(is_ascii(script));
  }
  // Decoding the literal gives the line back unchanged.
  const std::string line = "Notebook 'Küche' 日記 \xF0\x9F\x93\x93";
  const std::string script = log_line_script(line);
  const std::string prefix = "window.__onLog && window.__onLog(";
  ASSERT_TRUE(script.starts_with(prefix) && script.ends_with(")"));
  // The literal lies between the prefix and the closing parenthesis, hence the extra one taken off
  // the length.
  const std::string literal = script.substr(prefix.size(), script.size() - prefix.size() - 1);
  EXPECT_EQ(nlohmann::json::parse(literal).get<std::string>(), line);
}

TEST(LogPumpTest, ProgressScriptsHaveTheirKeysInOrderAndPercentAsAFraction) {
  // The percent is the event's own value and is not worked out again: 12 of 10 would be 1.2, but
  // the script carries the given 1.0. Whole fractions keep their decimal point, as in 0.0.
  const struct {
    ProgressEvent event;
    std::string script;
  } cases[] = {
      {{"sync", 3, 10, 0.3, 4},
       R"(window.__onProgress && window.__onProgress({"task":"sync","current":3,"total":10,"percent":0.3,"id":4}))"},
      {{"unknown", 0, 0, 0.0, 0},
       R"(window.__onProgress && window.__onProgress({"task":"unknown","current":0,"total":0,"percent":0.0,"id":0}))"},
      {{"export", 12, 10, 1.0, 5},
       R"(window.__onProgress && window.__onProgress({"task":"export","current":12,"total":10,"percent":1.0,"id":5}))"},
      {{"Tâche", 1, 2, 0.5, 6},
       R"(window.__onProgress && window.__onProgress({"task":"T\u00e2che","current":1,"total":2,"percent":0.5,"id":6}))"},
  };
  for (const auto& c : cases) EXPECT_EQ(event_script(c.event), c.script);
}

// The page's state follows these events alone.
TEST(LogPumpTest, TaskAndScheduleEventsGoToTheirHooks) {
  TaskEvent queued;
  // The phase stays at its default, which the script reports as queued.
  queued.id = 3;
  queued.task = "export";
  queued.waiting_for = "sync";
  // Each later event is a copy of the one before, so failed still carries id 3 and task export.
  // The phase decides the keys: waiting_for appears with queued, while status, message and action
  // appear with finished.
  TaskEvent started = queued;
  started.phase = TaskPhase::STARTED;
  started.waiting_for.clear();
  TaskEvent cancelled = started;
  cancelled.phase = TaskPhase::FINISHED;
  // Message and action are left unset here; the script then sends an empty string for the message
  // but null for the action.
  cancelled.status = TaskStatus::CANCELLED;
  TaskEvent failed = cancelled;
  failed.status = TaskStatus::FAILED;
  failed.message = "Sign in again.";
  failed.action = "sign_in";
  const struct {
    PageEvent event;
    std::string script;
  } cases[] = {
      {queued, R"(window.__onTask && window.__onTask({"id":3,"task":"export","event":"queued","waiting_for":"sync"}))"},
      {started, R"(window.__onTask && window.__onTask({"id":3,"task":"export","event":"started"}))"},
      {cancelled,
       R"(window.__onTask && window.__onTask({"id":3,"task":"export","event":"finished","status":"cancelled","message":"","action":null}))"},
      {failed,
       R"(window.__onTask && window.__onTask({"id":3,"task":"export","event":"finished","status":"failed","message":"Sign in again.","action":"sign_in"}))"},
      {ScheduleEvent{true, "Manual sync completed successfully"},
       R"(window.__onSchedule && window.__onSchedule({"success":true,"message":"Manual sync completed successfully"}))"},
  };
  for (const auto& c : cases) EXPECT_EQ(event_script(c.event), c.script);
}

TEST(LogPumpTest, OneCycleDeliversEveryLineThenEveryEvent) {
  PageQueues queues;
  queues.log.push("first");
  // The event is pushed between the two lines to show that a cycle empties the log queue first,
  // whatever the order of pushing.
  queues.events.push(ProgressEvent{"sync", 1, 2, 0.5, 1});
  queues.log.push("second");
  RecordingWindow window;
  pump_page_queues(queues, window, nullptr);
  ASSERT_EQ(window.scripts.size(), 3u);
  EXPECT_EQ(window.scripts[0], log_line_script("first"));
  EXPECT_EQ(window.scripts[1], log_line_script("second"));
  EXPECT_EQ(window.scripts[2], event_script(ProgressEvent{"sync", 1, 2, 0.5, 1}));
  EXPECT_TRUE(queues.log.take_all().empty());
}

TEST(LogPumpTest, ALineThePageRefusesIsReportedAndDropped) {
  PageQueues queues;
  queues.log.push("lost line");
  queues.log.push("kept line");
  queues.events.push(ProgressEvent{"sync", 1, 2, 0.5, 1});
  RecordingWindow window;
  // Only the first line contains this text, so the cycle has to carry on past a failure to deliver
  // the other two scripts.
  window.refuse = "lost";
  std::FILE* diagnostics = std::tmpfile();
  pump_page_queues(queues, window, diagnostics);
  // C requires a repositioning call between writing and reading the same stream; this one also
  // goes back to the start.
  std::rewind(diagnostics);
  char text[128] = {};
  const std::size_t n = std::fread(text, 1, sizeof text - 1, diagnostics);
  std::fclose(diagnostics);
  EXPECT_EQ(std::string(text, n), "[webui] evaluate_js failed: page not ready\n");
  EXPECT_EQ(window.scripts.size(), 3u);  // the next line and the event still went
  pump_page_queues(queues, window, nullptr);
  EXPECT_EQ(window.scripts.size(), 3u);  // nothing is delivered twice
}

TEST(LogPumpTest, ARefusedEventIsDroppedSilently) {
  PageQueues queues;
  queues.events.push(ProgressEvent{"sync", 1, 2, 0.5, 1});
  RecordingWindow window;
  // The hook's name is part of each progress script, so the event is refused whatever its values.
  window.refuse = "__onProgress";
  EXPECT_NO_THROW(pump_page_queues(queues, window, nullptr));
  // The event has left its queue despite the failure, so a later cycle has nothing to retry.
  EXPECT_TRUE(queues.events.take_all().empty());
}

// The pump's thread is owned: it delivers to the window of the process and ends on stop.
TEST(LogPumpTest, ThePumpDeliversUntilItIsStopped) {
  PageQueues queues;
  // Shared ownership lets the test read the count after the process has let go of the window.
  auto window = std::make_shared<RecordingWindow>();
  set_page_window(window);
  LogPump pump(queues);
  pump.start();
  queues.log.push("delivered");
  // Polls for up to five seconds, 500 times 10 ms, and goes on as soon as one script has arrived,
  // so a slow machine does not fail the test and a fast one does not wait.
  for (int i = 0; i < 500 && window->count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The pump stops before the window is taken away, so no cycle runs during the change.
  pump.stop();
  set_page_window(nullptr);
  EXPECT_EQ(window->count(), 1u);
  queues.log.push("after the stop");
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(window->count(), 1u);
}

}  // namespace
}  // namespace varnholt
