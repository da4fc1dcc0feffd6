#pragma once
// Test helper: runs a program (by default the built `varnholt`) as a child process and
// captures its standard output, standard error and exit status.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varnholt::testing {

struct CommandResult {
  // The exit status; 128 + signal number when the process was killed by a signal.
  int exit_status = -1;
  std::string stdout_text;
  std::string stderr_text;
  bool timed_out = false;
};

struct CommandOptions {
  // Variables set in the child's environment, on top of the inherited one.
  std::vector<std::pair<std::string, std::string>> set_env;
  // Variables removed from the child's environment.
  std::vector<std::string> unset_env;
  std::optional<std::filesystem::path> working_directory;
  // Written to the child's standard input, which is then closed (empty input otherwise).
  std::string stdin_text;
  // Standard input and output on a pseudo-terminal instead of pipes (standard error stays
  // a pipe); what the terminal shows, echoed input included, lands in stdout_text.
  bool terminal = false;
  // The child is killed (SIGKILL) when it runs longer.
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
};

// Runs `argv[0]` (a path) with the arguments that follow.
CommandResult run_command(const std::vector<std::string>& argv, const CommandOptions& options = {});
// Runs the built `varnholt` with `args`.
CommandResult run_varnholt(const std::vector<std::string>& args, const CommandOptions& options = {});

// The log records in captured output without their time stamps: "LEVEL: message" per
// record line ("<time> | LEVEL | message"); other lines are kept as they are.
std::vector<std::string> log_lines(const std::string& text);

}  // namespace varnholt::testing
