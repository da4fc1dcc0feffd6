#pragma once
// Opening, creating and upgrading the database of a command, with the user's messages.

#include <chrono>
#include <filesystem>
#include <string_view>
#include <vector>

#include "varnholt/storage/database_lock.h"
#include "varnholt/storage/note_storage.h"

namespace varnholt {

// How long a sync (or a forced re-initialisation) waits for another one of the same database.
inline constexpr std::chrono::seconds DATABASE_LOCK_WAIT{60};

// Logs "Reading database <name>..." and opens the existing file. Throws
// ProgramTerminatedError when it is missing, is not a regular file, is empty or is not
// a database of this program.
SqliteStorage get_storage(const std::filesystem::path& database_path);
// Like get_storage for a command that only reads: the file is opened read-only, so a
// file the user may only read is fine and nothing can change it.
SqliteStorage get_storage_for_reading(const std::filesystem::path& database_path);
// Upgrades an old schema; throws ProgramTerminatedError when a full resync is required or
// when the database was made by a newer version of the program.
void raise_on_old_database_version(SqliteStorage& storage);
// The version check of a reading command: never upgrades destructively. A database that
// only an upgrade discarding its notes could bring up to date is refused with a message
// that `sync` rebuilds it; other old versions are upgraded in place on a writing
// connection to the same file, which replaces `storage`.
void raise_on_old_database_for_reading(SqliteStorage& storage, const std::filesystem::path& database_path);
// Throws ProgramTerminatedError when anything exists at the path.
void raise_on_existing_database(const std::filesystem::path& database_path);
// Throws DatabaseReadOnlyError when the database file exists and this user may not write
// it, or the folder that holds its journal. `command` ("varnholt sync") is who writes.
void raise_on_unwritable_database(const std::filesystem::path& database_path, std::string_view command);
// Creates the folder of a new database when it is missing; throws ProgramTerminatedError
// when it cannot be created or written. Meant to run before any login.
void prepare_database_folder(const std::filesystem::path& database_path);
// Creates a new database holding `settings` (replacing an existing file when `force` is
// set, once the new one is complete) and opens it. Holds the database's lock meanwhile.
SqliteStorage initialize_storage(const std::filesystem::path& database_path, bool force,
                                 const std::vector<ConfigSetting>& settings = {});
// Takes the database's writer lock for the caller's run. When another run holds it, logs
// a warning and waits up to `wait`; then throws ProgramTerminatedError.
DatabaseLock lock_database(const std::filesystem::path& database_path,
                           std::chrono::milliseconds wait = DATABASE_LOCK_WAIT);

}  // namespace varnholt
