/*
 * Provides the validators that CLI11 runs on path arguments during parsing, and a helper that adds
 * a group of options to a command. A validator returns an empty string to accept a value or the
 * error text to reject it, and it may rewrite the value in place.
 */
#include "varnholt/cli/cli_toolkit.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace varnholt {
namespace fs = std::filesystem;
namespace {

// Empty when the path is acceptable, else the reason it is not. `mode` is what an
// existing path must allow (W_OK or R_OK).
std::string check_path(const std::string& path, fs::file_type forbidden, const char* kind, int mode = W_OK) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // A path that does not exist passes, so an output that is still to be created is accepted.
  if (!fs::exists(status)) return {};
  if (status.type() == forbidden) return "Path '" + path + "' is " + kind + ".";
  if (access(path.c_str(), mode) != 0) {
    return "Path '" + path + "' is not " + (mode == R_OK ? "readable." : "writable.");
  }
  return {};
}

// Empty when a new file can be made at the path, else the reason it cannot.
std::string check_new_file_folder(const std::string& path) {
  // A bare "run.log" has an empty parent, so "." is tested; "logs/run.log" tests "logs".
  const fs::path folder = fs::path(path).parent_path().empty() ? fs::path(".") : fs::path(path).parent_path();
  std::error_code ec;
  if (fs::exists(fs::status(path, ec))) return {};
  if (!fs::is_directory(folder, ec)) return "Folder '" + folder.string() + "' of '" + path + "' does not exist.";
  if (access(folder.c_str(), W_OK) != 0) return "Folder '" + folder.string() + "' of '" + path + "' is not writable.";
  return {};
}

std::string resolve(const std::string& path) {
  std::error_code ec;
  // weakly_canonical accepts a path whose last parts do not exist yet, where canonical would fail.
  // On an error the plain absolute path is used.
  fs::path resolved = fs::weakly_canonical(fs::absolute(path), ec);
  return ec ? fs::absolute(path).string() : resolved.string();
}

CLI::Validator path_kind(fs::file_type forbidden, const char* kind, bool make_absolute, int mode = W_OK) {
  // Captures by value because the validator outlives this call.
  return CLI::Validator(
      [=](std::string& value) {
        std::string error = check_path(value, forbidden, kind, mode);
        if (error.empty() && make_absolute) value = resolve(value);
        return error;
      },
      "PATH");
}

}  // namespace

const CLI::Validator DIR_ONLY = path_kind(fs::file_type::regular, "a file", true);
const CLI::Validator READABLE_FILE_ONLY = path_kind(fs::file_type::directory, "a directory", true, R_OK);
// Unlike the two above, this one leaves the value as typed, and a new file also needs an existing,
// writable folder.
const CLI::Validator LOG_FILE_PATH = CLI::Validator(
    [](std::string& value) {
      const std::string error = check_path(value, fs::file_type::directory, "a directory");
      return error.empty() ? check_new_file_folder(value) : error;
    },
    "PATH");

void group_options(CLI::App& command, std::initializer_list<OptionDefinition> options) {
  for (const auto& add : options) add(command);
}

}  // namespace varnholt
