#pragma once
// The command line's side of a command context: questions and messages on the console,
// the browser started by the platform's URL opener, and progress bars on standard output.

#include <memory>
#include <string>
#include <string_view>

#include "varnholt/common/command_context.h"

namespace varnholt {

// Writes `question` + ": " to standard output and reads one line from standard input,
// asking again while the answer is empty. With `hide_input` the terminal does not echo
// the answer (also restored on Ctrl+C). ProgramTerminatedError "Aborted!" at end of input.
std::string prompt(std::string_view question, bool hide_input = false);

// Starts the platform's URL opener (xdg-open, or open on macOS) found on PATH, directly
// and detached, without a shell; its outcome is ignored.
void open_in_browser(const std::string& url);

// Messages on standard output, questions through prompt(); a person can answer when
// standard output is a terminal.
class ConsoleInteraction : public UserInteraction {
 public:
  bool is_interactive() const override;
  void show_message(std::string_view line) override;
  std::string ask(std::string_view question) override;
  std::string ask_secret(std::string_view question) override;
  void open_url(const std::string& url) override;
  // "Enter one-time code" with " (<hint>)" when there is a hint.
  std::string ask_one_time_code(const std::string& delivery_hint) override;
};

// Standard output when it is a terminal and neither quiet nor verbose is set; a sink
// that discards everything otherwise.
std::shared_ptr<ProgressOutput> console_progress_output(const RootOptions& root);

}  // namespace varnholt
