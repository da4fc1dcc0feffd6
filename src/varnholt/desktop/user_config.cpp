#include "varnholt/desktop/user_config.h"

#include <chrono>
#include <mutex>
#include <system_error>

#include "varnholt/common/json_file.h"
#include "varnholt/desktop/data_folder.h"
#include "varnholt/desktop/desktop_logging.h"
#include "varnholt/storage/database_lock.h"

namespace varnholt {
namespace {

constexpr const char* USER_CONFIG_FILE_NAME = "user_config.json";
// A cycle takes milliseconds; a holder that keeps the lock longer is stuck.
constexpr std::chrono::seconds LOCK_WAIT{10};

std::mutex& config_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Holds the file across one read-modify-write cycle: against the other threads of this
// process, and by an flock on "user_config.json.lock" beside it against other processes
// (a second window of another version, a script), whose keys would otherwise be lost.
class ConfigWriteLock {
 public:
  ConfigWriteLock() : _threads(config_mutex()), _processes(lock_file()) {}

 private:
  static DatabaseLock lock_file() {
    try {
      return DatabaseLock::acquire(user_config_path(), LOCK_WAIT);
    } catch (const DatabaseBusyError&) {
      throw UserConfigBusyError("The settings file " + user_config_path().string() +
                                " is held by another program; try again when it has finished.");
    }
  }

  std::lock_guard<std::mutex> _threads;
  DatabaseLock _processes;
};

bool exists_in_any_form(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

UserConfig read_unlocked() {
  const std::filesystem::path path = user_config_path();
  UserConfig value = read_json_file(path);
  if (value.is_object()) return value;
  if (exists_in_any_form(path)) {
    desktop_logger().warning("The settings file " + path.string() +
                             " holds no readable settings (damaged, not JSON or nested too deeply); it is read "
                             "as empty and kept aside at the next save.");
  }
  return UserConfig::object();
}

// What a damaged file held may still be worth something to its owner: it is moved aside,
// not overwritten. Anything else in its place (a folder, a link) is left to the write.
void keep_damaged_file(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, error))) return;
  if (read_json_file(path).is_object()) return;
  std::filesystem::path kept = path;
  kept += ".damaged";
  // A failure propagates as the write's would: nothing is overwritten then.
  std::filesystem::rename(path, kept);
  desktop_logger().warning("The damaged settings file was kept as " + kept.string() + ".");
}

void write_unlocked(const UserConfig& config) {
  keep_damaged_file(user_config_path());
  write_json_file(user_config_path(), config);
}

}  // namespace

std::filesystem::path user_config_path() { return user_data_dir() / USER_CONFIG_FILE_NAME; }

UserConfig read_user_config() {
  // Every write replaces the file whole: a read needs no lock of the file.
  std::lock_guard lock(config_mutex());
  return read_unlocked();
}

void write_user_config(const UserConfig& config) {
  const ConfigWriteLock lock;
  write_unlocked(config);
}

UserConfig update_user_config(const std::function<void(UserConfig&)>& change) {
  const ConfigWriteLock lock;
  UserConfig config = read_unlocked();
  change(config);
  write_unlocked(config);
  return config;
}

}  // namespace varnholt
