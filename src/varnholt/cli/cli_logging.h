#pragma once
// The logging of a command-line run: the console handler and the optional log file.

#include <filesystem>
#include <optional>

#include "varnholt/common/log_util.h"

namespace varnholt {

// Replaces the handlers of "varnholt" with the console handler on standard error at
// `console_level` (bare INFO lines when standard output is a terminal, timestamped lines
// otherwise; control characters escaped) and, when `log_file` is given, the file handler
// at `file_level`; "varnholt" gets the lower of the levels in use.
void init_logging(LogLevel console_level, const std::optional<std::filesystem::path>& log_file,
                  LogLevel file_level = LogLevel::INFO);

}  // namespace varnholt
