/*
 * Implements the commands as functions that take an options struct, return a result for the front
 * end and report failure by throwing. Commands that only read open the database through the
 * for-reading helpers. Those that write check that the file is writable and let the version check
 * upgrade an old schema; sync, a change of the history setting and pruning hold the database's
 * lock from before that check to their end. init_db and reauth log in first and store the token
 * only once the service has named its user.
 */
#include "varnholt/app/commands.h"

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "varnholt/app/command_errors.h"
#include "varnholt/app/database_access.h"
#include "varnholt/app/filter_check.h"
#include "varnholt/app/service_clients.h"
#include "varnholt/common/config.h"
#include "varnholt/common/log_util.h"
#include "varnholt/export/attachment_exporter.h"
#include "varnholt/export/note_content_exporter.h"
#include "varnholt/service/evernote_client_util_ssl.h"
#include "varnholt/service/network_errors.h"
#include "varnholt/service/token_util.h"
#include "varnholt/storage/database_errors.h"

namespace varnholt::app {
namespace {

// The side exporters that the options ask for, each with the run's overwrite and
// only_modified: attachments beside the ENEX files, Markdown and HTML in the sibling
// format directories.
SideExporters make_side_exporters(const ExportOptions& options) {
  const std::filesystem::path output = options.output_path;
  const NoteExporterOptions& flags = options.flags;
  SideExporters exporters;
  // An exporter whose option is off is left unset.
  if (flags.separate_attachments) {
    exporters.attachments = std::make_unique<AttachmentExporter>(output, flags.overwrite, flags.only_modified);
  }
  if (flags.export_md) {
    // A style name that does not parse falls back to basic instead of ending the export.
    const MarkdownOptions markdown{parse_markdown_style(flags.markdown_style).value_or(MarkdownStyle::basic),
                                   flags.markdown_front_matter};
    exporters.markdown = std::make_unique<NoteContentExporter>(derive_format_dir(output, "md"), ContentFormat::markdown,
                                                               flags.overwrite, flags.only_modified, markdown);
  }
  if (flags.export_html) {
    exporters.html = std::make_unique<NoteContentExporter>(derive_format_dir(output, "html"), ContentFormat::html,
                                                           flags.overwrite, flags.only_modified);
  }
  return exporters;
}

// Checks up front, without making anything, that the output folder exists or can be
// made, so that a folder that cannot be made ends the export with a clear line.
void raise_on_unmakeable_output_folder(const std::string& output_path) {
  namespace fs = std::filesystem;
  // Climbs to the nearest ancestor that exists, since that is where the missing folders would be
  // made. With only /data present, /data/out/enex climbs to /data.
  fs::path existing = output_path;
  std::error_code ec;
  // The root is its own parent, which ends the climb there. Links are not followed, so a dangling
  // link stops it as well and then fails the directory test below.
  while (!existing.empty() && existing != existing.parent_path() && !fs::exists(fs::symlink_status(existing, ec))) {
    existing = existing.parent_path();
  }
  // A relative path such as out/enex climbs to an empty path when no part of it exists; that
  // stands for the current folder.
  if (existing.empty()) existing = ".";
  std::error_code reason;
  // This test does follow links, so a link to a folder is accepted.
  if (!fs::is_directory(existing, ec)) {
    reason = std::make_error_code(std::errc::not_a_directory);
  } else if (existing != fs::path(output_path) && access(existing.c_str(), W_OK | X_OK) != 0) {
    // Making an entry in a folder takes both write and search permission on it. An output folder
    // that already exists is not tested for this, as nothing has to be made above it.
    reason = std::make_error_code(std::errc::permission_denied);
  }
  if (reason) {
    throw ProgramTerminatedError("Cannot create the output folder " + output_path + ": " + reason.message() + ".");
  }
}

// Runs the synchronisation; a token the service rejects on the way (expired or revoked
// during a long run) ends it with the authentication message, like the rate limit does.
void run_synchronizer(NoteSynchronizer& synchronizer) {
  // Two levels are needed because a handler's exception is not caught by the other handlers of its
  // own try. What raise_auth_error throws in the inner handler reaches the EvernoteAuthError
  // handler of the outer one.
  try {
    try {
      synchronizer.sync();
    } catch (const evernote::edam::EDAMUserException& error) {
      // Returns when the error is not about authentication; the bare throw then passes the
      // original on.
      raise_auth_error(error);
      throw;
    }
  } catch (const WrongAuthUserError& e) {
    throw ProgramTerminatedError("Current user of this database is " + e.local_user + ", not " + e.remote_user +
                                 "! Each user must use a different database file.");
  } catch (const EvernoteAuthError& e) {
    throw LoginRejectedError(e);
  }
}

// The given token, or a new one from the login when none was given.
std::string token_or_login(const LoginOptions& login) {
  // A missing token and an empty one are treated alike: both lead to a login.
  const std::string given = login.auth_token.value_or("");
  return given.empty() ? get_auth_token(login) : given;
}

}  // namespace

AccountResult init_db(const InitDbOptions& options) {
  const LoginOptions& login = options.login;
  // Checked before the login, so that an existing file costs no login at all.
  if (!options.force) raise_on_existing_database(options.database);
  // This and the folder step also come before the login, so that a problem with the path costs the
  // user none.
  raise_on_unwritable_database(options.database, "varnholt init-db --force");
  prepare_database_folder(options.database);
  const std::string token = token_or_login(login);
  // The client serves only to have the token accepted and to learn the user's name, hence a chunk
  // size of 1 and no tasks.
  EvernoteClientSync client =
      get_sync_client(token, login.backend, login.network_retry_count, login.use_system_ssl_ca, 1, false);
  // Only now, with a login the service accepted, may --force replace the old file, and
  // only with a new one that holds every setting.
  initialize_storage(options.database, options.force,
                     {{"DB_VERSION", std::to_string(config::CURRENT_DB_VERSION)},
                      {"USN", "0"},
                      {"auth_token", token},
                      {"user", client.user()},
                      {"backend", login.backend},
                      {"last_connection_tasks", "0"},
                      {"note_history", "on"}});
  get_logger("cli_app").info("Successfully initialized database for " + client.user() + "!");
  return {client.user()};
}

AccountResult reauth(const ReauthOptions& options) {
  SqliteStorage storage = get_storage(options.database);
  raise_on_unwritable_database(options.database, "varnholt reauth");
  raise_on_old_database_version(storage);
  ConfigStorage& settings = storage.config();
  // A copy, because the backend is replaced by the one stored in the database: the new token has
  // to be for the service its notes came from, whatever the caller's options say.
  LoginOptions login = options.login;
  login.backend = settings.get_config_value("backend");
  const std::string token = token_or_login(login);
  EvernoteClientSync client =
      get_sync_client(token, login.backend, login.network_retry_count, login.use_system_ssl_ca, 1, false);
  // Compared before the token is stored, so that a login to another account leaves the old token
  // in place. Otherwise the next sync would run as that other user.
  const std::string stored_user = settings.get_config_value("user");
  if (stored_user != client.user()) {
    throw ProgramTerminatedError("Current user of this database is " + stored_user + ", not " + client.user() +
                                 "! Each user must use a different database file.");
  }
  // The only setting changed here, and the last step: a failed login or a wrong user leaves it as
  // it was.
  settings.set_config_value("auth_token", token);
  get_logger("cli_app").info("Successfully refreshed auth token for " + stored_user + "!");
  return {stored_user};
}

SyncCounters sync(const SyncOptions& options) {
  const Logger& logger = get_logger("cli_app");
  SqliteStorage storage = get_storage(options.database);
  raise_on_unwritable_database(options.database, "varnholt sync");
  // Written before the wait for the lock. It tells only whether a one-run token was given, never
  // the token itself.
  logger.info(fmt::format(
      "Sync config: database={}, max_chunk_results={}, max_download_workers={}, download_cache_memory_limit={}, "
      "network_retry_count={}, use_system_ssl_ca={}, include_tasks={}, token_override={}",
      options.database, options.max_chunk_results, options.max_download_workers, options.download_cache_memory_limit,
      options.network_retry_count, log_bool(options.use_system_ssl_ca), log_bool(options.include_tasks),
      log_bool(options.token && !options.token->empty())));
  // One sync per database: a second one waits for this one, or ends with a message.
  const DatabaseLock lock = lock_database(options.database);
  // Comes after the lock because it may upgrade the schema, which must not happen under another
  // running sync. The settings are read only after that.
  raise_on_old_database_version(storage);

  const std::string backend = storage.config().get_config_value("backend");
  // A one-run token is used for this run only and never written to the database.
  const std::string token = options.token && !options.token->empty() ? *options.token
                                                                       : storage.config().get_config_value("auth_token");
  EvernoteClientSync client = get_sync_client(token, backend, options.network_retry_count, options.use_system_ssl_ca,
                                options.max_chunk_results, options.include_tasks);
  NoteSynchronizer synchronizer(client, storage, options.max_download_workers, options.download_cache_memory_limit,
                                options.include_tasks);
  run_synchronizer(synchronizer);
  logger.info("Synchronization completed!");
  const SyncCounters& counters = synchronizer.counters();
  // Skipped notes do not fail the command: it warns, and the caller finds the number in the
  // returned counters.
  if (counters.skipped_notes > 0) {
    logger.warning(fmt::format("{} note(s) could not be downloaded and were skipped; the next sync retries them.",
                               counters.skipped_notes));
  }
  // Returned as a copy, since the synchronizer ends with this function.
  return counters;
}

ExportSummary export_notes(const ExportOptions& options) {
  const Logger& logger = get_logger("cli_app");
  SqliteStorage storage = get_storage_for_reading(options.database);
  logger.info("Export request: database=" + options.database + ", output_path=" + options.output_path + ", " +
              format_export_options(options.flags));
  // Refused before the version check and before anything is written.
  if (options.flags.as_of && options.flags.include_deleted) {
    // An export as of a day holds the notes deleted since among the others.
    throw ProgramTerminatedError(std::string(AS_OF_WITH_DELETED));
  }
  raise_on_old_database_for_reading(storage, options.database);
  // The filter check and the exporter share this one source, so the filters are tested against the
  // same notes that are then exported.
  const std::shared_ptr<ExportSource> source = make_export_source(storage, options.flags);
  // Stops on filters that cannot be met before the output folder is looked at.
  check_note_filters(storage, *source,
                     {options.flags.filter_notebooks, options.flags.filter_tags, options.flags.export_trash,
                      options.flags.include_deleted},
                     "nothing was exported.");
  raise_on_unmakeable_output_folder(options.output_path);
  NoteExporter exporter(storage, options.output_path, options.flags, make_side_exporters(options), source);
  try {
    // Only the empty database gets a wording of its own here, with a type that lets a front end
    // suggest a sync. Other failures pass through.
    exporter.export_notebooks();
  } catch (const DatabaseEmptyError&) {
    throw NothingToExportError(
        "Database is empty, nothing to export. Execute sync command to populate database first!");
  }
  const std::int64_t unreadable = exporter.unreadable_notes_count();
  // Unreadable notes fail the export only when it has nothing else to show. With 3 unreadable
  // notes and 5 files skipped as unchanged it still ends normally; with 3 unreadable and neither
  // exports nor unchanged files it throws.
  if (unreadable > 0 && exporter.exported_notes_count() == 0 && exporter.skipped_unchanged_files_count() == 0) {
    throw ProgramTerminatedError(fmt::format(
        "No note could be exported: {} note(s) cannot be decoded. Run 'varnholt manage check --mark-corrupted' so "
        "that the next sync downloads them again.",
        unreadable));
  }
  logger.info(exporter.exported_notes_count() > 0 ? "All notes have been exported!" : "Export completed.");
  const std::int64_t renamed = exporter.renamed_files_count();
  // Renaming is no failure, but it leaves the files of two exports side by side, so the user is
  // told how to avoid it.
  if (renamed > 0) {
    logger.warning(fmt::format(
        "{} file(s) were written under new names because files of an earlier export had their names. An export "
        "with --only-modified updates an earlier export in place (add --overwrite the first time over a folder "
        "written without it).",
        renamed));
  }
  // The values are matched by position: notes, files, unchanged files, empty batches, renamed
  // files. A change of order in ExportSummary has to be made here too.
  return {exporter.exported_notes_count(), exporter.exported_files_count(), exporter.skipped_unchanged_files_count(),
          exporter.skipped_empty_batches_count(), renamed};
}

PingResult manage_ping(const ManagePingOptions& options) {
  const Logger& logger = get_logger("cli_app");
  const auto client = get_ping_client(options.backend, options.network_retry_count, options.use_system_ssl_ca);
  const auto user_store = client->user_store();
  // Taken before the call, so that the handler below can name the host and port when the
  // connection fails.
  const BinaryHttpThriftClient& endpoint = user_store->base_client();

  bool version_ok = false;
  try {
    // A false result is not an error: the service was reached, so the ping succeeds and passes the
    // answer on in its result. Only certificate failures are reworded; other exceptions go to the
    // caller as they are.
    version_ok = client->check_version();
  } catch (const SslError& error) {
    // The extra certificate details are logged only at debug level, and before the throw, which
    // ends the command.
    if (logger.is_debug()) log_ssl_debug_info(endpoint.host(), options.use_system_ssl_ca, endpoint.port());
    throw ProgramTerminatedError("SSL certificate verification failed for host '" + endpoint.host() +
                                 "': " + error.what());
  }
  logger.info("Connection OK!");
  logger.debug("Backend: " + options.backend);
  logger.debug("UserStore endpoint URL: " + endpoint.url());
  logger.debug(std::string("Version check status: ") + log_bool(version_ok));
  return {endpoint.url(), version_ok};
}

CheckCounts manage_check(const ManageCheckOptions& options) {
  // Only marking writes to the database.
  SqliteStorage storage =
      options.mark_corrupted ? get_storage(options.database) : get_storage_for_reading(options.database);
  // Marking needs a writable file and the current schema, so it takes the checks of a writing
  // command. A plain check also works on a database that may only be read.
  if (options.mark_corrupted) {
    raise_on_unwritable_database(options.database, "varnholt manage check --mark-corrupted");
    raise_on_old_database_version(storage);
  } else {
    raise_on_old_database_for_reading(storage, options.database);
  }
  CheckCounts counts;
  try {
    // Notes that cannot be decoded come back as counts. The exceptions handled here are about the
    // database as a whole: it is empty, or its integrity check failed.
    counts = NoteChecker(storage, options.mark_corrupted).check_notes();
  } catch (const DatabaseEmptyError&) {
    throw ProgramTerminatedError(
        "Database is empty, nothing to check. Execute sync command to populate database first!");
  } catch (const DatabaseCorruptError&) {
    throw ProgramTerminatedError(
        "Database integrity check failed. You can try recovering your database or create a new one and do full "
        "resync.");
  }
  // Without marking, damaged notes fail the command. The counts go along in the exception, so
  // damaged history versions are known to a front end even though this message leaves them out.
  if (counts.corrupt_notes > 0 && !options.mark_corrupted) {
    throw CorruptNotesError(fmt::format(
        "{} note(s) cannot be decoded. Run 'varnholt manage check --mark-corrupted' so that the next sync "
        "downloads them again.",
        counts.corrupt_notes), counts);
  }
  // Once marked, the notes can be fetched again, so this is only a warning and the check goes on.
  if (counts.corrupt_notes > 0) {
    get_logger("cli_app").warning(
        fmt::format("{} note(s) marked for re-download; the next sync downloads them again.", counts.corrupt_notes));
  }
  // Fails even with marking, because marking cannot bring versions back. With 2 damaged notes and
  // 1 damaged version, a marking run first warns about the 2 and then throws for the 1.
  if (counts.corrupt_versions > 0) {
    throw CorruptNotesError(fmt::format("{} kept version(s) of the note history cannot be decoded; no sync can "
                                        "download them again. A copy of the database file from before the damage "
                                        "still holds them.",
                                        counts.corrupt_versions),
                            counts);
  }
  get_logger("cli_app").info("All notes have been checked!");
  return counts;
}

Listing manage_list(const ManageListOptions& options) {
  SqliteStorage storage = get_storage_for_reading(options.database);
  raise_on_old_database_for_reading(storage, options.database);
  // An empty notebook name counts as no filter, so it skips the check.
  if (options.notebook && !options.notebook->empty()) {
    // Checks the notebook alone, with no tags and without the trash, so that an unknown name ends
    // with a message instead of an empty list.
    check_note_filters(storage, {{*options.notebook}, {}, false}, "nothing to list.");
  }
  return NoteLister(storage, options.notebook, options.is_list_all).list_notebooks(options.log_listing);
}

std::vector<NoteVersion> manage_list_deleted(const ManageDeletedOptions& options) {
  SqliteStorage storage = get_storage_for_reading(options.database);
  raise_on_old_database_for_reading(storage, options.database);
  return report_deleted_notes(storage, options.notebook);
}

HistoryStatus manage_history(const ManageHistoryOptions& options) {
  // Without a value for `enable` the command only reports: it opens the database for reading and
  // takes no lock.
  if (!options.enable) {
    SqliteStorage storage = get_storage_for_reading(options.database);
    raise_on_old_database_for_reading(storage, options.database);
    // With a note given, its versions are reported and the status is only returned; without one,
    // report_history_status reports the status itself.
    if (options.note) report_note_versions(storage, *options.note);
    return options.note ? HistoryStatus{storage.history().is_enabled(), storage.history().size()}
                        : report_history_status(storage);
  }
  // From here on the setting is changed. The lock makes this wait for a running sync, so that the
  // setting does not switch in the middle of one.
  SqliteStorage storage = get_storage(options.database);
  raise_on_unwritable_database(options.database, "varnholt manage history");
  const DatabaseLock lock = lock_database(options.database);
  raise_on_old_database_version(storage);
  storage.history().set_enabled(*options.enable);
  get_logger("cli_app").info(*options.enable
                                 ? "Note history turned on: the sync keeps the notes the service changes or deletes."
                                 : "Note history turned off: the sync keeps no replaced or deleted notes from now on; "
                                   "what is kept stays until 'varnholt manage prune' removes it.");
  // The size is read after the change; turning the history off removes nothing, so kept versions
  // still count.
  return {*options.enable, storage.history().size()};
}

PruneOutcome manage_prune(const ManagePruneOptions& options) {
  SqliteStorage storage = get_storage(options.database);
  raise_on_unwritable_database(options.database, "varnholt manage prune");
  // Keeps a sync from adding versions while old ones are being removed.
  const DatabaseLock lock = lock_database(options.database);
  raise_on_old_database_version(storage);
  // The current time is read once and passed in, so the whole pruning is measured against one
  // moment.
  return prune_note_history(storage, options.settings, history_now());
}

}  // namespace varnholt::app
