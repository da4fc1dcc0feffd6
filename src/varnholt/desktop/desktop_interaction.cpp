/*
 * Answers the prompts of a sign-in when there is no terminal to type in: messages go to the
 * captured output or the console, one-time codes come from the provider, and questions for
 * credentials end the command.
 */
#include "varnholt/desktop/desktop_interaction.h"

#include <cstdio>

#include "varnholt/desktop/desktop_logging.h"
#include "varnholt/desktop/ota_provider.h"
#include "varnholt/desktop/output_capture.h"
#include "varnholt/desktop/platform_launcher.h"

namespace varnholt {

namespace {

constexpr const char* CREDENTIALS_MISSING = "Enter the user name and the password in the sign-in form.";

}  // namespace

void DesktopInteraction::show_message(std::string_view line) {
  const std::string text = std::string(line) + "\n";
  // Captured output comes first, then the real console; with neither, the line is dropped.
  if (LineBuffer* out = captured_stdout()) {
    out->write(text);
  } else if (std::FILE* console = real_console().out) {
    std::fputs(text.c_str(), console);
    std::fflush(console);
  }
}

std::string DesktopInteraction::ask(std::string_view) { throw ProgramTerminatedError(CREDENTIALS_MISSING); }

std::string DesktopInteraction::ask_secret(std::string_view) { throw ProgramTerminatedError(CREDENTIALS_MISSING); }

void DesktopInteraction::open_url(const std::string& url) {
  try {
    // A browser that does not open is only a warning, so the sign-in can go on by hand.
    open_url_in_browser(url);
  } catch (const std::exception&) {
    desktop_logger().warning("The browser could not be opened; open the address above by hand.");
  }
}

std::string DesktopInteraction::ask_one_time_code(const std::string& delivery_hint) { return provider(delivery_hint); }

}  // namespace varnholt
