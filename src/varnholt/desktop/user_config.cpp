#include "varnholt/desktop/user_config.h"

#include <mutex>

#include "varnholt/common/json_file.h"
#include "varnholt/desktop/data_folder.h"

namespace varnholt {
namespace {

constexpr const char* USER_CONFIG_FILE_NAME = "user_config.json";

std::mutex& config_mutex() {
  static std::mutex mutex;
  return mutex;
}

UserConfig read_unlocked() {
  UserConfig value = read_json_file(user_config_path());
  return value.is_object() ? value : UserConfig::object();
}

void write_unlocked(const UserConfig& config) {
  write_json_file(user_config_path(), config);
}

}  // namespace

std::filesystem::path user_config_path() { return user_data_dir() / USER_CONFIG_FILE_NAME; }

UserConfig read_user_config() {
  std::lock_guard lock(config_mutex());
  return read_unlocked();
}

void write_user_config(const UserConfig& config) {
  std::lock_guard lock(config_mutex());
  write_unlocked(config);
}

UserConfig update_user_config(const std::function<void(UserConfig&)>& change) {
  std::lock_guard lock(config_mutex());
  UserConfig config = read_unlocked();
  change(config);
  write_unlocked(config);
  return config;
}

}  // namespace varnholt
