#pragma once
// The application layer: one function per command. The command line and the desktop
// front end both call these with their own values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnholt/app/login.h"
#include "varnholt/common/config_defaults.h"
#include "varnholt/export/note_exporter.h"
#include "varnholt/inspect/history_pruner.h"
#include "varnholt/inspect/history_report.h"
#include "varnholt/inspect/note_checker.h"
#include "varnholt/inspect/note_lister.h"
#include "varnholt/sync/note_synchronizer.h"

namespace varnholt::app {

struct InitDbOptions {
  std::string database = config_defaults::DATABASE_NAME;
  LoginOptions login;
  bool force = false;
};

// The backend of `login` is not used: the database's own backend is.
struct ReauthOptions {
  std::string database = config_defaults::DATABASE_NAME;
  LoginOptions login;
};

struct SyncOptions {
  std::string database = config_defaults::DATABASE_NAME;
  int max_chunk_results = config_defaults::SYNC_CHUNK_MAX_RESULTS;
  int max_download_workers = config_defaults::SYNC_MAX_DOWNLOAD_WORKERS;
  int download_cache_memory_limit = config_defaults::SYNC_DOWNLOAD_CACHE_MEMORY_LIMIT;
  int network_retry_count = config_defaults::NETWORK_ERROR_RETRY_COUNT;
  bool use_system_ssl_ca = false;
  bool include_tasks = false;
  std::optional<std::string> token;
};

// Why an export is refused that asks for both the deleted notes and a past day.
inline constexpr std::string_view AS_OF_WITH_DELETED = "--as-of and --include-deleted cannot be combined";

struct ExportOptions {
  std::string database = config_defaults::DATABASE_NAME;
  NoteExporterOptions flags;
  std::string output_path;
};

struct ManagePingOptions {
  std::string backend = config_defaults::BACKEND;
  int network_retry_count = config_defaults::NETWORK_ERROR_RETRY_COUNT;
  bool use_system_ssl_ca = false;
};

struct ManageCheckOptions {
  std::string database = config_defaults::DATABASE_NAME;
  bool mark_corrupted = false;
};

struct ManageListOptions {
  std::string database = config_defaults::DATABASE_NAME;
  std::optional<std::string> notebook;
  bool is_list_all = false;
  bool log_listing = true;  // off when the caller shows the listing in its own form
};

struct ManageDeletedOptions {
  std::string database = config_defaults::DATABASE_NAME;
  std::optional<std::string> notebook;
};

struct ManageHistoryOptions {
  std::string database = config_defaults::DATABASE_NAME;
  // Turn the history on or off; absent: show it.
  std::optional<bool> enable;
  // A note's GUID or title: show its versions.
  std::optional<std::string> note;
};

struct ManagePruneOptions {
  std::string database = config_defaults::DATABASE_NAME;
  PruneSettings settings;
};

// The account a login or a token belongs to.
struct AccountResult {
  std::string user;
};

// What an export wrote and skipped.
struct ExportSummary {
  std::int64_t exported_notes = 0;
  std::int64_t exported_files = 0;
  std::int64_t skipped_unchanged_files = 0;
  std::int64_t skipped_empty_batches = 0;
  std::int64_t renamed_files = 0;  // written under new names beside an earlier export's files
};

struct PingResult {
  std::string user_store_url;
  // Whether the service accepts this program's protocol version.
  bool version_ok = false;
};

// Every function may throw what its command fails with (see map_error) and
// StopRequestedError when the current command context's stop is requested.

// Log in (or take the given token), verify it and create the database.
AccountResult init_db(const InitDbOptions& options);
// Replace the token of an existing database after checking it belongs to the same user.
AccountResult reauth(const ReauthOptions& options);
// Download everything new or changed since the last sync.
SyncCounters sync(const SyncOptions& options);
// Write ENEX files (and optionally attachments, Markdown and HTML) from the database.
// Named export_notes because "export" is a C++ keyword.
ExportSummary export_notes(const ExportOptions& options);
// Test the connection to the service.
PingResult manage_ping(const ManagePingOptions& options);
// Decode every stored note and run SQLite's integrity check; notes that cannot be decoded
// (without mark_corrupted) end it with CorruptNotesError, which carries the counts.
CheckCounts manage_check(const ManageCheckOptions& options);
// List the notebooks (and with is_list_all the notes) of the database.
Listing manage_list(const ManageListOptions& options);
// List the notes deleted in the service that the database's history keeps.
std::vector<NoteVersion> manage_list_deleted(const ManageDeletedOptions& options);
// Show the note history's state and size, turn it on or off, or show one note's versions.
HistoryStatus manage_history(const ManageHistoryOptions& options);
// Remove the kept versions the retention rules do not keep.
PruneOutcome manage_prune(const ManagePruneOptions& options);

}  // namespace varnholt::app
