#pragma once
// The settings of a database: text values by name.

#include <cstdint>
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

// A setting that holds a number holds something else: the database was changed by hand or
// damaged. Ends the command with its message.
class ConfigValueError : public ProgramTerminatedError {
 public:
  using ProgramTerminatedError::ProgramTerminatedError;
};

class ConfigStorage {
 public:
  // `database` must outlive the store.
  explicit ConfigStorage(Database& database) : _database(database) {}

  void set_config_value(std::string_view name, std::string_view value);
  // Throws ConfigKeyMissingError when the setting has no row.
  std::string get_config_value(std::string_view name);
  // The whole number a setting holds; throws ConfigKeyMissingError like
  // get_config_value, and ConfigValueError when the text is not a whole number.
  std::int64_t get_config_int(std::string_view name);

 private:
  Database& _database;
};

}  // namespace varnholt
