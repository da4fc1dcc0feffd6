#pragma once
// The tables and indexes of a database, the schema version it stores, and the upgrade of
// files that older versions of the program wrote.

#include <string>

#include "varnholt/common/varnholt_error.h"
#include "varnholt/storage/database.h"

namespace varnholt {

// Creates the ten tables and ten indexes, each "IF NOT EXISTS".
extern const std::string DB_SCHEMA;

// The upgrade had to discard the stored data; the next sync downloads everything again.
class DatabaseResyncRequiredError : public VarnholtError {
 public:
  DatabaseResyncRequiredError() = default;
};

// The stored schema version is newer than this program knows; nothing was changed.
class DatabaseTooNewError : public VarnholtError {
 public:
  explicit DatabaseTooNewError(int stored_version)
      : VarnholtError("Database version " + std::to_string(stored_version) +
                      " was created by a newer version of Varnholt"),
        version(stored_version) {}
  const int version;
};

// Throws DatabaseError (SQLITE_NOTADB) when one of the program's table names is taken by a
// view, index or trigger: reading it could run any query, for ever.
void check_tables_are_tables(Database& database);
// The stored DB_VERSION, 0 when the setting is missing; changes nothing. Throws
// VarnholtError when the setting holds no version number, and as check_tables_are_tables.
int read_schema_version(Database& database);
// Reads DB_VERSION and upgrades when it is older than the current one. Throws
// DatabaseResyncRequiredError after an upgrade that discarded data and
// DatabaseTooNewError, changing nothing, when it is newer.
void check_schema_version(Database& database);
// Runs the upgrade ladder from `version`, each step committed on its own. Throws
// DatabaseTooNewError for a version newer than the current one.
void upgrade_schema(Database& database, int version);

}  // namespace varnholt
