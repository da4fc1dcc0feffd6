#pragma once
// The command line `varnholt`: the command tree, the start of a run and the error wrapper.

#include <functional>

namespace varnholt {

// Exit statuses: 0 done; 1 failed; 2 usage error; 3 sync done but some notes were
// skipped (an incomplete backup; the next sync retries them). Ctrl+C ends the process
// by SIGINT.
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_INCOMPLETE = 3;

// Runs the command line and returns the process exit status.
int cli_main(int argc, char** argv);

// Runs a command action; logs its failure as the first matching row of the error table
// (map_error) through the "cli" logger. Returns the action's status (0 for the void
// form), EXIT_FAILED on failure. A stop request (StopRequestedError) is not a failure
// and passes through.
int handle_errors(const std::function<int()>& action);
int handle_errors(const std::function<void()>& action);

}  // namespace varnholt
