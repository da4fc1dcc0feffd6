/*
 * Asks for the one-time code by running a prompt script in the current page window, and turns each
 * handled failure into an empty answer.
 */
#include "varnholt/desktop/ota_provider.h"

#include <cstdlib>

#include "varnholt/desktop/log_pump.h"
#include "varnholt/desktop/page_window.h"

namespace varnholt {

std::string ota_prompt_text(const std::string& delivery_hint) {
  std::string text = "Enter one-time code";
  if (!delivery_hint.empty()) text += " (" + delivery_hint + ")";
  return text + ":";
}

std::string provider(const std::string& delivery_hint) {
  const std::shared_ptr<PageWindow> window = current_page_window();
  if (!window) return "";
  try {
    const nlohmann::json answer = window->evaluate_js("window.prompt(" + ascii_json(ota_prompt_text(delivery_hint)) + ")");
    // A cancelled prompt returns null, which is not a string. The hint was passed as a JSON
    // literal, so quotes in it cannot break the script.
    return answer.is_string() ? answer.get<std::string>() : std::string();
  } catch (const std::exception&) {
    return "";
  }
}

void install_ota_provider() {
  ::setenv("VARNHOLT_ALLOW_NON_TTY_AUTH", "1", /*overwrite=*/0);
}

}  // namespace varnholt
