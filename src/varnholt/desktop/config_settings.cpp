/*
 * Lets the scheduled sync read and change its saved settings through the user configuration file
 * and the data folder's path rules.
 */
#include "varnholt/desktop/config_settings.h"

#include "varnholt/desktop/data_folder.h"
#include "varnholt/desktop/user_config.h"

namespace varnholt {

nlohmann::ordered_json UserConfigSettings::read() const { return read_user_config(); }

void UserConfigSettings::update(const std::function<void(nlohmann::ordered_json&)>& change) {
  update_user_config(change);
}

std::filesystem::path UserConfigSettings::database_path(std::string_view name) const {
  return resolve_database_path(name);
}

// Unlike database_path, this creates the named folder and throws when it cannot.
std::filesystem::path UserConfigSettings::export_folder(std::string_view name) const {
  return make_data_folder_path(name);
}

}  // namespace varnholt
