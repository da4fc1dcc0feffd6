#pragma once
// Opening, creating and upgrading the database of a command, with the user's messages.

#include <filesystem>

#include "varnholt/storage/note_storage.h"

namespace varnholt {

// Logs "Reading database <name>..." and opens the existing file. Throws
// ProgramTerminatedError when it is missing or is not a regular file.
SqliteStorage get_storage(const std::filesystem::path& database_path);
// Upgrades an old schema; throws ProgramTerminatedError when a full resync is required.
void raise_on_old_database_version(SqliteStorage& storage);
// Throws ProgramTerminatedError when anything exists at the path.
void raise_on_existing_database(const std::filesystem::path& database_path);
// Creates a new database (deleting an existing file when `force` is set) and opens it.
SqliteStorage initialize_storage(const std::filesystem::path& database_path, bool force);

}  // namespace varnholt
