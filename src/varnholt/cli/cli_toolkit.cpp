#include "varnholt/cli/cli_toolkit.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace varnholt {
namespace fs = std::filesystem;
namespace {

// Empty when the path is acceptable, else the reason it is not.
std::string check_path(const std::string& path, fs::file_type forbidden, const char* kind) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (!fs::exists(status)) return {};
  if (status.type() == forbidden) return "Path '" + path + "' is " + kind + ".";
  if (access(path.c_str(), W_OK) != 0) return "Path '" + path + "' is not writable.";
  return {};
}

std::string resolve(const std::string& path) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::absolute(path), ec);
  return ec ? fs::absolute(path).string() : resolved.string();
}

CLI::Validator path_kind(fs::file_type forbidden, const char* kind, bool make_absolute) {
  return CLI::Validator(
      [=](std::string& value) {
        std::string error = check_path(value, forbidden, kind);
        if (error.empty() && make_absolute) value = resolve(value);
        return error;
      },
      "PATH");
}

}  // namespace

const CLI::Validator FILE_ONLY = path_kind(fs::file_type::directory, "a directory", true);
const CLI::Validator DIR_ONLY = path_kind(fs::file_type::regular, "a file", true);
const CLI::Validator WRITABLE_FILE_PATH = path_kind(fs::file_type::directory, "a directory", false);

void group_options(CLI::App& command, std::initializer_list<OptionDefinition> options) {
  for (const auto& add : options) add(command);
}

}  // namespace varnholt
