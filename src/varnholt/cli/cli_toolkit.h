#pragma once
// Command-line toolkit helpers: the path kinds and adding an ordered bundle of options.

#include <CLI/CLI.hpp>

#include <functional>
#include <initializer_list>

namespace varnholt {

// A path that is not an existing directory and, if it exists, is writable; the value
// handed on is absolute with symbolic links resolved.
extern const CLI::Validator FILE_ONLY;
// The same for a path that is not an existing regular file.
extern const CLI::Validator DIR_ONLY;
// Like FILE_ONLY, but the value is kept as typed.
extern const CLI::Validator WRITABLE_FILE_PATH;

// Adds options to a command in the listed order.
using OptionDefinition = std::function<void(CLI::App&)>;
void group_options(CLI::App& command, std::initializer_list<OptionDefinition> options);

}  // namespace varnholt
