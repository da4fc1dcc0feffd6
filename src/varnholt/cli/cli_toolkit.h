#pragma once
// Command-line toolkit helpers: the path kinds and adding an ordered bundle of options.

#include <CLI/CLI.hpp>

#include <functional>
#include <initializer_list>

namespace varnholt {

// A path that is not an existing regular file and, if it exists, is writable; the value
// handed on is absolute with symbolic links resolved.
extern const CLI::Validator DIR_ONLY;
// A path that is not an existing directory and, if it exists, is readable: a database
// (the commands that write it check that themselves). Absolute with symbolic links resolved.
extern const CLI::Validator READABLE_FILE_ONLY;
// A log file that can be opened for appending: not a directory, writable if it exists,
// else in an existing writable folder (the file itself is made by the first record).
// The value is kept as typed.
extern const CLI::Validator LOG_FILE_PATH;

// Adds options to a command in the listed order.
using OptionDefinition = std::function<void(CLI::App&)>;
void group_options(CLI::App& command, std::initializer_list<OptionDefinition> options);

}  // namespace varnholt
