#pragma once
// The two-factor one-time code, asked of the user through the page's window.prompt.

#include <string>

namespace varnholt {

// "Enter one-time code (<hint>):", or "Enter one-time code:" for an empty hint.
std::string ota_prompt_text(const std::string& delivery_hint);

// Asks the page and waits for the answer; the empty text when there is no window, the
// prompt fails or the user cancels. Never fails; blocks the calling thread.
std::string provider(const std::string& delivery_hint);

// Prepares the process for logins without a terminal: sets VARNHOLT_ALLOW_NON_TTY_AUTH to
// "1" unless the variable exists (even empty). The commands reach `provider` through the
// desktop's user interaction (DesktopInteraction::ask_one_time_code).
void install_ota_provider();

}  // namespace varnholt
