#pragma once
// Creating a database file: the schema and its first settings appear under the file's
// name all at once or not at all, readable and writable by its owner only (it holds the
// account token).

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "varnholt/common/varnholt_error.h"

namespace varnholt {

// Something is already at the path given to initialize_db.
class DatabaseFileExistsError : public VarnholtError {
 public:
  DatabaseFileExistsError() = default;
};

// One setting of a new database: name and value.
using ConfigSetting = std::pair<std::string, std::string>;

// Creates a new database file with the schema and closes it. Throws
// DatabaseFileExistsError when anything exists at the path.
void initialize_db(const std::filesystem::path& path);
// Builds a complete database (the schema and `settings`, one transaction) in a temporary
// file beside `path` and only then renames it into place, so a kill leaves the old file
// or the complete new one, never neither. With `replace` an existing file is replaced: a
// hot journal it holds is rolled back first and its stale -journal, -wal and -shm files
// are removed. Without it, throws DatabaseFileExistsError when anything exists at the
// path. The temporary file of a killed run is removed.
void create_database(const std::filesystem::path& path, const std::vector<ConfigSetting>& settings, bool replace);

}  // namespace varnholt
