#pragma once
// Opening, creating and upgrading the database of a command, with the user's messages.

#include <chrono>
#include <filesystem>
#include <vector>

#include "varnholt/storage/database_lock.h"
#include "varnholt/storage/note_storage.h"

namespace varnholt {

// How long a sync (or a forced re-initialisation) waits for another one of the same database.
inline constexpr std::chrono::seconds DATABASE_LOCK_WAIT{60};

// Logs "Reading database <name>..." and opens the existing file. Throws
// ProgramTerminatedError when it is missing or is not a regular file.
SqliteStorage get_storage(const std::filesystem::path& database_path);
// Upgrades an old schema; throws ProgramTerminatedError when a full resync is required or
// when the database was made by a newer version of the program.
void raise_on_old_database_version(SqliteStorage& storage);
// Throws ProgramTerminatedError when anything exists at the path.
void raise_on_existing_database(const std::filesystem::path& database_path);
// Creates a new database holding `settings` (replacing an existing file when `force` is
// set, once the new one is complete) and opens it. Holds the database's lock meanwhile.
SqliteStorage initialize_storage(const std::filesystem::path& database_path, bool force,
                                 const std::vector<ConfigSetting>& settings = {});
// Takes the database's writer lock for the caller's run. When another run holds it, logs
// a warning and waits up to `wait`; then throws ProgramTerminatedError.
DatabaseLock lock_database(const std::filesystem::path& database_path,
                           std::chrono::milliseconds wait = DATABASE_LOCK_WAIT);

}  // namespace varnholt
