#include "varnholt/cli/console_interaction.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "varnholt/common/progress.h"
#include "varnholt/common/terminal.h"
#include "varnholt/common/log_util.h"

namespace varnholt {
namespace {

const Logger& logger() { return get_logger("console_interaction"); }

class StdoutOutput : public ProgressOutput {
 public:
  void write(std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
};

// Terminal state while a hidden answer is typed; the signal handler restores it, so an
// interrupted password prompt never leaves the terminal without echo.
struct termios echo_saved_state {};
struct sigaction echo_previous_int {};
struct sigaction echo_previous_term {};

extern "C" void restore_echo_and_resignal(int sig) {
  tcsetattr(STDIN_FILENO, TCSANOW, &echo_saved_state);
  sigaction(sig, sig == SIGINT ? &echo_previous_int : &echo_previous_term, nullptr);
  raise(sig);
}

// Turns the echo of a terminal on standard input off for its lifetime.
class HiddenInput {
 public:
  HiddenInput() {
    if (isatty(STDIN_FILENO) != 1 || tcgetattr(STDIN_FILENO, &echo_saved_state) != 0) return;
    struct sigaction action {};
    action.sa_handler = restore_echo_and_resignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &echo_previous_int);
    sigaction(SIGTERM, &action, &echo_previous_term);
    struct termios hidden = echo_saved_state;
    hidden.c_lflag &= static_cast<tcflag_t>(~ECHO);
    _active = tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden) == 0;
    if (!_active) restore_handlers();
  }
  ~HiddenInput() {
    if (!_active) return;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &echo_saved_state);
    restore_handlers();
  }
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;

 private:
  static void restore_handlers() {
    sigaction(SIGINT, &echo_previous_int, nullptr);
    sigaction(SIGTERM, &echo_previous_term, nullptr);
  }

  bool _active = false;
};

// One line of standard input without its line end; false at the end of input.
bool read_line(std::string& line) {
  char* buffer = nullptr;
  std::size_t capacity = 0;
  const ssize_t size = getline(&buffer, &capacity, stdin);
  if (size >= 0) line.assign(buffer, static_cast<std::size_t>(size));
  std::free(buffer);
  if (size < 0) return false;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return true;
}

#ifdef __APPLE__
constexpr const char* URL_OPENER = "open";
#else
constexpr const char* URL_OPENER = "xdg-open";
#endif

// The opener's absolute path from PATH; empty entries (the current folder) are skipped.
std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view entries = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!entries.empty()) {
    const std::size_t colon = entries.find(':');
    const std::string_view dir = entries.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      const std::string candidate = std::string(dir) + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    entries.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace

std::string prompt(std::string_view question, bool hide_input) {
  for (;;) {
    std::string answer;
    bool answered;
    {
      // Echo goes off before the question shows, so nothing typed after it is echoed.
      std::optional<HiddenInput> hidden;
      if (hide_input) hidden.emplace();
      std::fputs((std::string(question) + ": ").c_str(), stdout);
      std::fflush(stdout);
      answered = read_line(answer);
    }
    // The line end typed after a hidden answer was not echoed, nor is the end of input.
    if (hide_input || !answered) {
      std::fputs("\n", stdout);
      std::fflush(stdout);
    }
    if (!answered) throw ProgramTerminatedError("Aborted!");
    if (!answer.empty()) return answer;
  }
}

// The opener runs in a detached grandchild, so nobody waits for it and it leaves no zombie.
void open_in_browser(const std::string& url) {
  const std::optional<std::string> opener = find_program(URL_OPENER);
  if (!opener) {
    logger().debug(std::string("No ") + URL_OPENER + " found to open the browser.");
    return;
  }
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  char* const argv[] = {const_cast<char*>(opener->c_str()), const_cast<char*>(url.c_str()), nullptr};
  const pid_t child = fork();
  if (child == 0) {
    if (fork() == 0) {
      setsid();
      if (devnull >= 0) {
        dup2(devnull, STDIN_FILENO);
        dup2(devnull, STDOUT_FILENO);
        dup2(devnull, STDERR_FILENO);
      }
      close_range(3, ~0U, 0);
      execv(argv[0], argv);
      _exit(127);
    }
    _exit(0);
  }
  if (child > 0) waitpid(child, nullptr, 0);
  if (devnull >= 0) ::close(devnull);
}

bool ConsoleInteraction::is_interactive() const { return is_output_to_terminal(); }

void ConsoleInteraction::show_message(std::string_view line) {
  std::fputs((std::string(line) + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string ConsoleInteraction::ask(std::string_view question) { return prompt(question); }

std::string ConsoleInteraction::ask_secret(std::string_view question) { return prompt(question, true); }

void ConsoleInteraction::open_url(const std::string& url) { open_in_browser(url); }

std::string ConsoleInteraction::ask_one_time_code(const std::string& delivery_hint) {
  return prompt(delivery_hint.empty() ? "Enter one-time code" : "Enter one-time code (" + delivery_hint + ")");
}

std::shared_ptr<ProgressOutput> console_progress_output(const RootOptions& root) {
  if (!is_output_to_terminal() || root.quiet || root.verbose) return discarding_progress_output();
  return std::make_shared<StdoutOutput>();
}

}  // namespace varnholt
