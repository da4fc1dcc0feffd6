#pragma once
// The log pump: every 0.1 s it hands the queued log lines to the page's hook
// window.__onLog and the queued events to window.__onTask, window.__onProgress and
// window.__onSchedule.

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "varnholt/desktop/page_queues.h"
#include "varnholt/desktop/page_window.h"

namespace varnholt {

// A JSON literal of `value` in pure ASCII: every character outside ASCII as \u escapes
// (invalid UTF-8 as U+FFFD).
std::string ascii_json(const nlohmann::ordered_json& value);

// {"task": ..., "current": n, "total": m, "percent": 0.3, "id": 7} in this key order.
nlohmann::ordered_json progress_event_json(const ProgressEvent& event);
// {"id", "task", "event": "queued" | "started" | "finished"} with "waiting_for" (queued)
// or "status", "message" and "action" (finished).
nlohmann::ordered_json task_event_json(const TaskEvent& event);

// "window.__onLog && window.__onLog(<line as JSON>)".
std::string log_line_script(const std::string& line);
// "window.<hook> && window.<hook>(<event as JSON>)" with the event's hook.
std::string event_script(const PageEvent& event);

// One cycle: every queued line, then every queued event, one script each. A line the
// page did not take is reported as "[webui] evaluate_js failed: <error>" on `diagnostics`
// (may be null); a lost event is dropped silently.
void pump_page_queues(PageQueues& queues, PageWindow& window, std::FILE* diagnostics);

// The pump's thread, owned: it runs from start until stop (or destruction), delivering
// to the window of the process while there is one.
class LogPump {
 public:
  // `queues` must outlive the pump.
  explicit LogPump(PageQueues& queues) : _queues(queues) {}
  ~LogPump() { stop(); }
  LogPump(const LogPump&) = delete;
  LogPump& operator=(const LogPump&) = delete;

  void start();
  // Ends the thread after its current cycle and waits for it.
  void stop();

 private:
  void run(std::stop_token stop);

  PageQueues& _queues;
  std::mutex _mutex;
  std::condition_variable_any _wake;
  std::jthread _thread;
};

}  // namespace varnholt
