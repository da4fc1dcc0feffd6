#pragma once
// The settings of a database: text values by name.

#include <string>
#include <string_view>

#include "varnholt/common/varnholt_error.h"
#include "varnholt/storage/database.h"

namespace varnholt {

// A setting has no row: "Config ID <name> not found in database!"
class ConfigKeyMissingError : public VarnholtError {
 public:
  using VarnholtError::VarnholtError;
};

class ConfigStorage {
 public:
  // `database` must outlive the store.
  explicit ConfigStorage(Database& database) : _database(database) {}

  void set_config_value(std::string_view name, std::string_view value);
  // Throws ConfigKeyMissingError when the setting has no row.
  std::string get_config_value(std::string_view name);

 private:
  Database& _database;
};

}  // namespace varnholt
