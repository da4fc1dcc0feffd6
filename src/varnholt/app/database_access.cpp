/*
 * Opens, checks, creates and locks a command's database file, and turns low-level failures into
 * errors whose text can be shown to the user. Both open functions pass their way of connecting to
 * one shared helper, so a missing, empty or foreign file is reported alike for reading and
 * writing. Creation refuses or replaces an existing file, builds the new one under the writer
 * lock, then opens it through the normal path. Schema checks are a separate step on the storage an
 * open function returned.
 */
#include "varnholt/app/database_access.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "varnholt/app/command_errors.h"
#include "varnholt/common/config.h"
#include "varnholt/common/log_util.h"

namespace varnholt {
namespace fs = std::filesystem;
namespace {

const Logger& logger() { return get_logger("cli_app_storage"); }

// Shared by the early check and by the creation step, so the user reads the same advice whichever
// of them finds the file.
const char* const DATABASE_EXISTS_MESSAGE =
    "Database already exists. Use --force option to overwrite existing database file.";

// False for a missing path or a failed size query, which leaves those cases to the open call and
// its own errors.
bool is_empty_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && fs::file_size(path, ec) == 0 && !ec;
}

// Opens the file with `open` and reads its schema version once, turning every way in
// which the file is no database of this program into the user's message.
template <typename Open>
SqliteStorage open_checked(const fs::path& database_path, Open&& open) {
  logger().info("Reading database " + database_path.filename().string() + "...");
  const std::string shown = "Database file " + database_path.string();
  // Has to come before opening: SQLite accepts a zero-byte file as a valid empty database, so the
  // failure would otherwise surface later and less clearly.
  if (is_empty_file(database_path)) {
    throw DatabaseEmptyFileError(shown + " is empty. Initialize database first with 'varnholt init-db --force'!",
                                 database_path);
  }
  try {
    SqliteStorage storage = open();
    // The result is dropped on purpose. SQLite does not read the file's content when it connects,
    // so a first query is needed to find out here that the file is something else.
    storage.stored_version();
    return storage;
  } catch (const DatabaseFileMissingError&) {
    throw DatabaseMissingError(shown + " does not exist. Initialize database first!", database_path);
  } catch (const DatabaseNotAFileError&) {
    throw ProgramTerminatedError(shown + " is not a regular file.");
  } catch (const DatabaseError& error) {
    // Not SQLite at all, or SQLite without the settings table of this program.
    const int primary = error.code() & 0xff;
    // The low byte is SQLite's primary code. A missing table gives SQLITE_ERROR and a foreign file
    // SQLITE_NOTADB; others, such as a busy database, say nothing about the file's kind and go on
    // unchanged to map_error.
    if (primary != SQLITE_NOTADB && primary != SQLITE_ERROR) throw;
    throw ProgramTerminatedError(shown + " is not a Varnholt database (" + error.what() + ").");
  }
}

// An interrupted write leaves a journal that only a writing connection can roll back.
bool needs_rollback(const fs::path& database_path) {
  std::error_code ec;
  // Without write permission the answer is false even when a journal exists, so the caller still
  // tries a read-only connection.
  return fs::exists(database_path.string() + "-journal", ec) && access(database_path.c_str(), W_OK) == 0;
}

}  // namespace

SqliteStorage get_storage(const fs::path& database_path) {
  return open_checked(database_path, [&] { return SqliteStorage(database_path); });
}

SqliteStorage get_storage_for_reading(const fs::path& database_path) {
  return open_checked(
      database_path,
      [&] {
        // Chosen inside the callback, so it runs after the empty-file check and any exception from
        // either way of opening is translated by open_checked.
        return needs_rollback(database_path) ? SqliteStorage(database_path)
                                             : SqliteStorage::open_read_only(database_path);
      });
}

void raise_on_old_database_for_reading(SqliteStorage& storage, const fs::path& database_path) {
  const int version = storage.stored_version();
  // Version 0 must be refused before the upgrade below, because a reading command may not start an
  // upgrade that discards notes.
  if (version == 0) {
    throw DatabaseRebuildNeededError("Database file " + database_path.string() +
                                         " comes from an old version whose notes cannot be read. Run 'varnholt "
                                         "sync' to rebuild it (all notes are downloaded again).",
                                     database_path);
  }
  // The assignment swaps the caller's connection for a writing one, which the version check then
  // uses to upgrade. A version equal to or above the current one keeps the connection it came
  // with.
  if (version < config::CURRENT_DB_VERSION) {
    // These upgrades only add tables and indexes, and need a writing connection.
    storage = SqliteStorage(database_path);
  }
  raise_on_old_database_version(storage);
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
  // symlink_status does not follow links, so a symbolic link whose target is gone still counts as
  // existing.
  if (fs::exists(fs::symlink_status(database_path, ec))) throw DatabaseExistsError(DATABASE_EXISTS_MESSAGE);
}

void raise_on_unwritable_database(const fs::path& database_path, std::string_view command) {
  std::error_code ec;
  // A missing file is no permission problem; opening it later gives the fitting message.
  if (!fs::exists(database_path, ec)) return;
  const std::string advice = "; '" + std::string(command) +
                             "' has to change it. Check the permissions (export, manage list and manage check work "
                             "on a file you can only read).";
  if (access(database_path.c_str(), W_OK) != 0) {
    throw DatabaseReadOnlyError(
        "Database file " + database_path.string() + " cannot be written (" + std::strerror(errno) + ")" + advice,
        database_path);
  }
  // A bare name such as "notes.db" has an empty parent path, which stands for the current
  // directory. The folder matters as well as the file because SQLite creates and deletes its
  // journal there, which takes both write and search permission.
  const fs::path folder = database_path.parent_path().empty() ? fs::path(".") : database_path.parent_path();
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    throw DatabaseReadOnlyError("The folder " + folder.string() + " of database file " + database_path.string() +
                                    " cannot be written (" + std::strerror(errno) + ")" + advice,
                                database_path);
  }
}

void prepare_database_folder(const fs::path& database_path) {
  const fs::path folder = database_path.parent_path().empty() ? fs::path(".") : database_path.parent_path();
  std::error_code ec;
  // An existing folder is not an error here, so the permission test below covers old and new
  // folders alike.
  fs::create_directories(folder, ec);
  if (ec) {
    throw ProgramTerminatedError("Cannot create the database folder " + folder.string() + ": " + ec.message() + ".");
  }
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    throw ProgramTerminatedError("Cannot write to the database folder " + folder.string() + ".");
  }
}

SqliteStorage initialize_storage(const fs::path& database_path, bool force,
                                 const std::vector<ConfigSetting>& settings) {
  logger().info("Initializing database " + database_path.filename().string() + "...");
  // Checked before taking the lock, so an unforced run on an existing file fails at once instead
  // of waiting for a running sync.
  if (!force) raise_on_existing_database(database_path);
  {
    // A sync still running on the old file would go on writing into a file that is gone,
    // and two runs must not build their new file under one temporary name.
    const DatabaseLock lock = lock_database(database_path);
    try {
      // The file can still appear between the early check and this call; creation then reports it
      // and the user gets the same message.
      create_database(database_path, settings, force);
    } catch (const DatabaseFileExistsError&) {
      throw DatabaseExistsError(DATABASE_EXISTS_MESSAGE);
    }
  }
  // The lock is already released here, as its block has ended. A caller that goes on to write
  // needs a lock of its own.
  return get_storage(database_path);
}

// The lock lasts as long as the returned object, so the caller must keep it in a variable for the
// whole run.
DatabaseLock lock_database(const fs::path& database_path, std::chrono::milliseconds wait) {
  const std::string name = database_path.filename().string();
  try {
    return DatabaseLock::acquire(database_path, wait, [&] {
      // The cast drops fractions: the default wait prints 60, and 1500 milliseconds would print 1.
      logger().warning(fmt::format("Database {} is in use by another sync, waiting up to {} seconds for it to end...",
                                   name, std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
    });
  } catch (const DatabaseBusyError&) {
    throw DatabaseInUseError(
        fmt::format("Database {} is still in use by another sync. Run this command again when that sync has ended.",
                    database_path.string()),
        database_path);
  }
}

}  // namespace varnholt
