#pragma once
// The logging of a command-line run: the console handler and the optional log file.

#include <filesystem>
#include <optional>

#include "varnholt/common/log_util.h"

namespace varnholt {

// Sets the level of "varnholt" and replaces its handlers with the console handler on
// standard error (bare INFO lines when standard output is a terminal, timestamped lines
// otherwise; control characters escaped) and, when `log_file` is given, the file handler.
void init_logging(LogLevel level, const std::optional<std::filesystem::path>& log_file);

}  // namespace varnholt
