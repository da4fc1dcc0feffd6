#pragma once
// What the desktop needs of the window that shows its page, and the one window of the
// process (absent until main creates it, never taken away afterwards).

#include <string>

#include <nlohmann/json.hpp>

#include "varnholt/common/varnholt_error.h"

namespace varnholt {

// A script failed in the page, or the page could not run it.
class ScriptEvaluationError : public VarnholtError {
 public:
  using VarnholtError::VarnholtError;
};

class PageWindow {
 public:
  virtual ~PageWindow() = default;
  // Runs `script` in the page and waits for its value (null for undefined). Callable from
  // any thread but the window's own. Throws ScriptEvaluationError.
  virtual nlohmann::json evaluate_js(const std::string& script) = 0;
};

// The window of the process; null until set.
PageWindow* current_page_window();
// Called once by main; `window` must live until the process ends.
void set_page_window(PageWindow* window);

}  // namespace varnholt
