/*
 * Works out the application's folders from the environment, the home folder and the executable's
 * place. The resolve functions first expand "~" and then put bare or relative names under
 * user_data_dir, which creates its folder, so merely resolving such a name can write to the disk.
 */
#include "varnholt/desktop/data_folder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace varnholt {
namespace {

namespace fs = std::filesystem;

constexpr const char* DATA_FOLDER_NAME = "Varnholt";
constexpr const char* FALLBACK_FOLDER_NAME = ".varnholt";

fs::path platform_data_dir() {
  const std::string xdg = env_text("XDG_DATA_HOME");
  if (!xdg.empty()) return fs::path(xdg) / DATA_FOLDER_NAME;
  return home_dir() / ".local" / "share" / DATA_FOLDER_NAME;
}

// The folder of the running executable, empty when it cannot be read.
fs::path executable_dir() {
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : exe.parent_path();
}

}  // namespace

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

fs::path home_dir() {
  const std::string home = env_text("HOME");
  if (!home.empty()) return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return fs::current_path();
}

fs::path expand_user(std::string_view path) {
  if (path == "~") return home_dir();
  // The "/" is cut off as well, because joining an absolute path would discard the home folder.
  if (path.starts_with("~/")) return home_dir() / path.substr(2);
  return fs::path(path);
}

fs::path user_data_dir() {
  try {
    const fs::path folder = platform_data_dir();
    fs::create_directories(folder);
    return folder;
  } catch (const std::exception&) {
    // An unwritable or odd XDG_DATA_HOME must not leave the application without a home.
    const fs::path fallback = home_dir() / FALLBACK_FOLDER_NAME;
    fs::create_directories(fallback);
    return fallback;
  }
}

fs::path resource_root() {
  const fs::path exe_dir = executable_dir();
  if (!exe_dir.empty()) {
    // A program in /usr/bin looks in /usr/share/varnholt, and takes it only if it holds
    // "frontend".
    const fs::path installed = exe_dir.parent_path() / "share" / "varnholt";
    std::error_code error;
    if (fs::is_directory(installed / "frontend", error)) return installed;
  }
  return repo_root();
}

fs::path repo_root() { return fs::path(VARNHOLT_SOURCE_DIR); }

fs::path resolve_database_path(std::string_view name) {
  const fs::path path = expand_user(name);
  // "a.db" and "./a.db" go to the data folder; "sub/a.db" has a real parent and stays relative to
  // the working directory.
  if (!path.has_parent_path() || path.parent_path() == ".") return user_data_dir() / path.filename();
  return path;
}

fs::path resolve_data_folder_path(std::string_view path) {
  const fs::path expanded = expand_user(path);
  if (expanded.is_absolute()) return expanded;
  return user_data_dir() / expanded;
}

fs::path make_data_folder_path(std::string_view path) {
  // Made absolute first, so the returned path stays valid if the working directory changes.
  const fs::path folder = fs::absolute(resolve_data_folder_path(path));
  fs::create_directories(folder);
  return folder;
}

}  // namespace varnholt
