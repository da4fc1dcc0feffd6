#pragma once
// The command line `varnholt`: the command tree, the start of a run and the error wrapper.

#include <functional>

namespace varnholt {

// Runs the command line and returns the process exit status.
int cli_main(int argc, char** argv);

// Runs a command action; logs its failure as the first matching row of the error table
// (map_error) through the "cli" logger. Returns 0 on success, 1 on failure. A stop
// request (StopRequestedError) is not a failure and passes through.
int handle_errors(const std::function<void()>& action);

}  // namespace varnholt
