/*
 * Wraps the storage layer for the commands: expected failures become ProgramTerminatedError with a
 * text for the user, while other exceptions pass through unchanged. Creating a database combines
 * the pieces: a check of the path, the writer lock, the new file, and then a normal open.
 */
#include "varnholt/app/cli_app_storage.h"

#include <fmt/format.h>

#include <system_error>

#include "varnholt/common/cli_app_util.h"
#include "varnholt/common/config.h"
#include "varnholt/common/log_util.h"

namespace varnholt {
namespace fs = std::filesystem;
namespace {

const Logger& logger() { return get_logger("cli_app_storage"); }

// Used for the early check and for the one made while creating, so the user reads the same text
// from both.
const char* const DATABASE_EXISTS_MESSAGE =
    "Database already exists. Use --force option to overwrite existing database file.";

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
  } catch (const DatabaseTooNewError& e) {
    throw ProgramTerminatedError(fmt::format(
        "The database was created by a newer version of Varnholt (database version {}, this version knows up to "
        "{}). Update Varnholt to use it.",
        e.version, config::CURRENT_DB_VERSION));
  }
}

void raise_on_existing_database(const fs::path& database_path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as existing too. A path that
  // cannot be examined, for example for lack of permission, does not count as existing and raises
  // nothing here.
  if (fs::exists(fs::symlink_status(database_path, ec))) throw ProgramTerminatedError(DATABASE_EXISTS_MESSAGE);
}

SqliteStorage initialize_storage(const fs::path& database_path, bool force,
                                 const std::vector<ConfigSetting>& settings) {
  logger().info("Initializing database " + database_path.filename().string() + "...");
  // Done before the lock, so that an existing file is reported at once and not after a wait.
  if (!force) raise_on_existing_database(database_path);
  {
    // A sync still running on the old file would go on writing into a file that is gone,
    // and two runs must not build their new file under one temporary name.
    const DatabaseLock lock = lock_database(database_path);
    try {
      // Gets `force` as well, because a file may have appeared since the check above.
      create_database(database_path, settings, force);
    } catch (const DatabaseFileExistsError&) {
      throw ProgramTerminatedError(DATABASE_EXISTS_MESSAGE);
    }
  }
  // The lock ended with the block above, so the caller gets an open storage but no lock.
  return get_storage(database_path);
}

// The warning shows whole seconds, rounded down: a wait of 1500 ms reads as 1.
DatabaseLock lock_database(const fs::path& database_path, std::chrono::milliseconds wait) {
  const std::string name = database_path.filename().string();
  try {
    return DatabaseLock::acquire(database_path, wait, [&] {
      logger().warning(fmt::format("Database {} is in use by another sync, waiting up to {} seconds for it to end...",
                                   name, std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
    });
  } catch (const DatabaseBusyError&) {
    throw ProgramTerminatedError(fmt::format(
        "Database {} is still in use by another sync. Run this command again when that sync has ended.",
        database_path.string()));
  }
}

}  // namespace varnholt
