#pragma once
// What a command running in the desktop needs from the person at the window: messages
// go to the page's log (through the thread's output capture), the browser is the
// platform's, and a one-time code is asked for in the page. The user name and password
// come only from the sign-in form.

#include <string>
#include <string_view>

#include "varnholt/common/command_context.h"

namespace varnholt {

class DesktopInteraction : public UserInteraction {
 public:
  // The page can ask the person for a one-time code.
  bool is_interactive() const override { return true; }
  // A line into the thread's captured output, else onto the real standard output.
  void show_message(std::string_view line) override;
  // ProgramTerminatedError: the sign-in form is where user name and password are typed.
  std::string ask(std::string_view question) override;
  std::string ask_secret(std::string_view question) override;
  // The default browser; a URL it cannot open is only logged.
  void open_url(const std::string& url) override;
  // window.prompt in the page; the empty text when nobody answers.
  std::string ask_one_time_code(const std::string& delivery_hint) override;
};

}  // namespace varnholt
