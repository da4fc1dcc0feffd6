#include "varnholt/app/cli_app_storage.h"

#include <system_error>

#include "varnholt/common/cli_app_util.h"
#include "varnholt/common/log_util.h"

namespace varnholt {
namespace fs = std::filesystem;
namespace {

const Logger& logger() { return get_logger("cli_app_storage"); }

// A journal left by an interrupted run would be rolled back into a new file of the
// same name, so a forced re-initialisation removes it along with the database.
void remove_database_files(const fs::path& database_path) {
  fs::remove(database_path);
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    std::error_code ec;
    fs::remove(fs::path(database_path.string() + suffix), ec);
  }
}

}  // namespace

SqliteStorage get_storage(const fs::path& database_path) {
  logger().info("Reading database " + database_path.filename().string() + "...");
  try {
    return SqliteStorage(database_path);
  } catch (const DatabaseFileMissingError&) {
    throw ProgramTerminatedError("Database file " + database_path.string() +
                                 " does not exist. Initialize database first!");
  } catch (const DatabaseNotAFileError&) {
    throw ProgramTerminatedError("Database file " + database_path.string() + " is not a regular file.");
  }
}

void raise_on_old_database_version(SqliteStorage& storage) {
  try {
    storage.check_version();
  } catch (const DatabaseResyncRequiredError&) {
    throw ProgramTerminatedError("The database version has been updated. Full resync is required.");
  }
}

void raise_on_existing_database(const fs::path& database_path) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(database_path, ec))) {
    throw ProgramTerminatedError("Database already exists. Use --force option to overwrite existing database file.");
  }
}

SqliteStorage initialize_storage(const fs::path& database_path, bool force) {
  logger().info("Initializing database " + database_path.filename().string() + "...");
  if (force) {
    remove_database_files(database_path);
  } else {
    raise_on_existing_database(database_path);
  }
  initialize_db(database_path);
  return get_storage(database_path);
}

}  // namespace varnholt
