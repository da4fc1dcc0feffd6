/*
 * Carries queued lines and events into the page as small scripts. A thread of its own looks up the
 * current window in each cycle, empties both queues and evaluates one script per item, then sleeps
 * until the interval passes or a stop is requested. Without a window the queues are left
 * untouched, so their items wait for a later cycle. Events become JSON objects first, and each
 * kind of event has its own page hook.
 */
#include "varnholt/desktop/log_pump.h"

#include <chrono>

#include "varnholt/desktop/output_capture.h"

namespace varnholt {
namespace {

using Json = nlohmann::ordered_json;

constexpr auto PUMP_INTERVAL = std::chrono::milliseconds(100);

void report_lost_line(std::FILE* diagnostics, const std::exception& error) {
  if (!diagnostics) return;
  std::fprintf(diagnostics, "[webui] evaluate_js failed: %s\n", error.what());
  std::fflush(diagnostics);
}

// By the enumerators' order.
constexpr const char* PHASE_NAMES[] = {"queued", "started", "finished"};
// Indexed by the numeric value of the enumerator, so a change to TaskStatus must be made here in
// the same order.
constexpr const char* STATUS_NAMES[] = {"completed", "failed", "cancelled"};

std::string hook_call(const char* hook, const Json& argument) {
  // The test before the call makes the script a no-op while the page has not defined the hook,
  // instead of an error.
  return std::string("window.") + hook + " && window." + hook + "(" + ascii_json(argument) + ")";
}

struct EventScript {
  std::string operator()(const TaskEvent& event) const { return hook_call("__onTask", task_event_json(event)); }
  std::string operator()(const ProgressEvent& event) const {
    return hook_call("__onProgress", progress_event_json(event));
  }
  std::string operator()(const ScheduleEvent& event) const {
    return hook_call("__onSchedule", Json{{"success", event.success}, {"message", event.message}});
  }
};

}  // namespace

std::string ascii_json(const Json& value) {
  // The replace handler matters because dump by default throws on invalid UTF-8, which would lose
  // the whole item.
  return value.dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace);
}

Json progress_event_json(const ProgressEvent& event) {
  Json object = Json::object();
  object["task"] = event.task;
  object["current"] = event.current;
  object["total"] = event.total;
  object["percent"] = event.percent;
  object["id"] = event.task_id;
  return object;
}

Json task_event_json(const TaskEvent& event) {
  Json object{{"id", event.id}, {"task", event.task}, {"event", PHASE_NAMES[static_cast<int>(event.phase)]}};
  if (event.phase == TaskPhase::QUEUED) {
    // An empty name is sent as JSON null, so the page can tell "waits for nothing" by a plain
    // test.
    object["waiting_for"] = event.waiting_for.empty() ? Json(nullptr) : Json(event.waiting_for);
  } else if (event.phase == TaskPhase::FINISHED) {
    object["status"] = STATUS_NAMES[static_cast<int>(event.status)];
    object["message"] = event.message;
    object["action"] = event.action.empty() ? Json(nullptr) : Json(event.action);
  }
  return object;
}

std::string log_line_script(const std::string& line) { return hook_call("__onLog", Json(line)); }

std::string event_script(const PageEvent& event) { return std::visit(EventScript{}, event); }

void pump_page_queues(PageQueues& queues, PageWindow& window, std::FILE* diagnostics) {
  // Each item has its own try block, so one failing script does not cost the rest of the batch,
  // which has already left the queue.
  for (const std::string& line : queues.log.take_all()) {
    try {
      window.evaluate_js(log_line_script(line));
    } catch (const std::exception& error) {
      report_lost_line(diagnostics, error);
    }
  }
  for (const PageEvent& event : queues.events.take_all()) {
    try {
      window.evaluate_js(event_script(event));
    } catch (const std::exception&) {
      // a page that throws in its hook loses only this event
    }
  }
}

void LogPump::start() {
  _thread = std::jthread([this](std::stop_token stop) { run(stop); });
}

void LogPump::stop() {
  // Makes a stop before any start, or a second stop from the destructor, do nothing.
  if (!_thread.joinable()) return;
  _thread.request_stop();
  _thread.join();
}

void LogPump::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // The shared pointer keeps the window object alive for the whole cycle, even if the process's
    // window is reset meanwhile.
    if (const auto window = current_page_window()) pump_page_queues(_queues, *window, real_console().err);
    std::unique_lock lock(_mutex);
    // The predicate is constantly false, so the wait ends only by timeout or by a stop request,
    // which interrupts it at once.
    _wake.wait_for(lock, stop, PUMP_INTERVAL, [] { return false; });
  }
}

}  // namespace varnholt
