#include "varnholt/desktop/log_pump.h"

#include <chrono>
#include <thread>

#include "varnholt/desktop/output_capture.h"

namespace varnholt {
namespace {

constexpr auto PUMP_INTERVAL = std::chrono::milliseconds(100);

void report_lost_line(std::FILE* diagnostics, const std::exception& error) {
  if (!diagnostics) return;
  std::fprintf(diagnostics, "[webui] evaluate_js failed: %s\n", error.what());
  std::fflush(diagnostics);
}

}  // namespace

std::string ascii_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace);
}

nlohmann::ordered_json progress_event_json(const ProgressEvent& event) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["task"] = event.task;
  object["current"] = event.current;
  object["total"] = event.total;
  object["percent"] = event.percent;
  return object;
}

std::string log_line_script(const std::string& line) {
  return "window.__onLog && window.__onLog(" + ascii_json(line) + ")";
}

std::string progress_script(const ProgressEvent& event) {
  return "window.__onProgress && window.__onProgress(" + ascii_json(progress_event_json(event)) + ")";
}

void pump_page_queues(PageQueues& queues, PageWindow& window, std::FILE* diagnostics) {
  for (const std::string& line : queues.log.take_all()) {
    try {
      window.evaluate_js(log_line_script(line));
    } catch (const std::exception& error) {
      report_lost_line(diagnostics, error);
    }
  }
  for (const ProgressEvent& event : queues.progress.take_all()) {
    try {
      window.evaluate_js(progress_script(event));
    } catch (const std::exception&) {
      // a lost event is replaced by the next one
    }
  }
}

void start_log_pump(PageQueues& queues) {
  std::thread([&queues] {
    while (PageWindow* window = current_page_window()) {
      pump_page_queues(queues, *window, real_console().err);
      std::this_thread::sleep_for(PUMP_INTERVAL);
    }
  }).detach();
}

}  // namespace varnholt
