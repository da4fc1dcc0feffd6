#include "varnholt/storage/config_store.h"

namespace varnholt {

void ConfigStorage::set_config_value(std::string_view name, std::string_view value) {
  _database.execute("REPLACE INTO config(name, value) VALUES (?, ?)", name, value);
}

std::string ConfigStorage::get_config_value(std::string_view name) {
  SqliteStatement& query = _database.connection().prepare("SELECT value FROM config WHERE name = ?");
  query.bind(1, name);
  if (!query.step()) throw ConfigKeyMissingError("Config ID " + std::string(name) + " not found in database!");
  std::string value = query.text("value");
  query.reset();
  return value;
}

}  // namespace varnholt
