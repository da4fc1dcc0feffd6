#pragma once
// The log pump: every 0.1 s it hands the queued log lines and progress events to the
// page's hooks window.__onLog and window.__onProgress.

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "varnholt/desktop/page_queues.h"
#include "varnholt/desktop/page_window.h"

namespace varnholt {

// A JSON literal of `value` in pure ASCII: every character outside ASCII as \u escapes
// (invalid UTF-8 as U+FFFD).
std::string ascii_json(const nlohmann::ordered_json& value);

// {"task": ..., "current": n, "total": m, "percent": 0.3} in this key order.
nlohmann::ordered_json progress_event_json(const ProgressEvent& event);

// "window.__onLog && window.__onLog(<line as JSON>)".
std::string log_line_script(const std::string& line);
// "window.__onProgress && window.__onProgress(<event as JSON>)".
std::string progress_script(const ProgressEvent& event);

// One cycle: every queued line, then every queued event, one script each. A line the
// page did not take is reported as "[webui] evaluate_js failed: <error>" on `diagnostics`
// (may be null); a lost event is dropped silently.
void pump_page_queues(PageQueues& queues, PageWindow& window, std::FILE* diagnostics);

// Starts the pump on a thread that does not keep the process alive; it ends when there
// is no window. `queues` must live until the process ends.
void start_log_pump(PageQueues& queues);

}  // namespace varnholt
