#pragma once
// What the desktop needs of the window that shows its page, and the one window of the
// process (absent until main creates it and after it has closed).

#include <memory>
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
  // any thread but the window's own. Throws ScriptEvaluationError, also at once when the
  // window is closing.
  virtual nlohmann::json evaluate_js(const std::string& script) = 0;
};

// The window of the process; null until set. A caller that holds it keeps it alive.
std::shared_ptr<PageWindow> current_page_window();
// Set by main when the window exists; reset when it has closed.
void set_page_window(std::shared_ptr<PageWindow> window);

}  // namespace varnholt
