#pragma once
// Test helper: `varnholt export` run as a child process.

#include <filesystem>
#include <string>
#include <vector>

#include "../integration/run_command.h"

namespace varnholt::testing {

// Runs `varnholt export -d <database> <flags...> <output>`.
inline CommandResult run_export(const std::filesystem::path& database, const std::filesystem::path& output,
                                const std::vector<std::string>& flags = {}, const CommandOptions& options = {}) {
  std::vector<std::string> args = {"export", "-d", database.string()};
  args.insert(args.end(), flags.begin(), flags.end());
  args.push_back(output.string());
  return run_varnholt(args, options);
}

}  // namespace varnholt::testing
