/*
 * Implements the commands as plain functions over their option structs. Checking and listing
 * follow one path: open the storage, run raise_on_old_database_version on it, then hand it to
 * NoteChecker or NoteLister. The other commands end at once with ProgramTerminatedError and do not
 * read their options.
 */
#include "varnholt/cli/cli_app.h"

#include "varnholt/cli/cli_app_storage.h"
#include "varnholt/common/cli_app_util.h"
#include "varnholt/common/log_util.h"
#include "varnholt/inspect/note_checker.h"
#include "varnholt/inspect/note_lister.h"

namespace varnholt::cli_app {
namespace {

// Commands whose layers have not landed yet end with a clear message instead of
// pretending to work.
[[noreturn]] void not_available(const char* command) {
  throw ProgramTerminatedError(std::string("The command '") + command + "' is not available in this build.");
}

}  // namespace

void init_db(const InitDbOptions&) { not_available("init-db"); }

void reauth(const ReauthOptions&) { not_available("reauth"); }

void sync(const SyncOptions&) { not_available("sync"); }

void export_notes(const ExportOptions&) { not_available("export"); }

void manage_ping(const ManagePingOptions&) { not_available("manage ping"); }

void manage_check(const ManageCheckOptions& options) {
  SqliteStorage storage = get_storage(options.database);
  raise_on_old_database_version(storage);
  try {
    // Only the two database errors below are turned into messages for the user; anything else that
    // check_notes throws passes through to the caller unchanged.
    NoteChecker(storage, options.mark_corrupted).check_notes();
  } catch (const DatabaseEmptyError&) {
    throw ProgramTerminatedError(
        "Database is empty, nothing to check. Execute sync command to populate database first!");
  } catch (const DatabaseCorruptError&) {
    throw ProgramTerminatedError(
        "Database integrity check failed. You can try recovering your database or create a new one and do full "
        "resync.");
  }
  // Reached only when check_notes returned normally, because both handlers leave by throwing.
  get_logger("cli_app").info("All notes have been checked!");
}

void manage_list(const ManageListOptions& options) {
  SqliteStorage storage = get_storage(options.database);
  raise_on_old_database_version(storage);
  // The storage is a local object, so it must outlive the lister, which is a temporary here.
  NoteLister(storage, options.notebook, options.is_list_all).list_notebooks();
}

}  // namespace varnholt::cli_app
