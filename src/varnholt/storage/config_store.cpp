/*
 * Reads and writes settings as text rows through the shared database; the integer getter builds on
 * the text getter, so a missing row surfaces the same way in both.
 */
#include "varnholt/storage/config_store.h"

#include <charconv>

#include <fmt/format.h>

namespace varnholt {

void ConfigStorage::set_config_value(std::string_view name, std::string_view value) {
  _database.execute("REPLACE INTO config(name, value) VALUES (?, ?)", name, value);
}

std::string ConfigStorage::get_config_value(std::string_view name) {
  SqliteStatement& query = _database.connection().prepare("SELECT value FROM config WHERE name = ?");
  query.bind(1, name);
  if (!query.step()) throw ConfigKeyMissingError("Config ID " + std::string(name) + " not found in database!");
  std::string value = query.text("value");
  // The value is already copied out: SQLite's column text does not outlive the reset that ends the
  // read.
  query.reset();
  return value;
}

std::int64_t ConfigStorage::get_config_int(std::string_view name) {
  const std::string value = get_config_value(name);
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  // Parsing must consume the whole text: "12x" yields 12 but stops at the x, so it is refused, as
  // are "+5", " 5" and numbers beyond 64 bits.
  if (value.empty() || error != std::errc() || end != value.data() + value.size()) {
    throw ConfigValueError(fmt::format("The database's setting '{}' holds '{}' where a whole number belongs: the "
                                       "database was changed outside Varnholt or is damaged.",
                                       name, value));
  }
  return number;
}

}  // namespace varnholt
