#pragma once
// The application layer: one function per command. The command line and the desktop
// front end both call these with their own values.

#include <optional>
#include <string>
#include <vector>

#include "varnholt/common/config_defaults.h"

namespace varnholt::cli_app {

struct InitDbOptions {
  std::string database = config_defaults::DATABASE_NAME;
  std::optional<std::string> auth_user;
  std::optional<std::string> auth_password;
  int auth_oauth_port = config_defaults::OAUTH_LOCAL_PORT;
  std::string auth_oauth_host = config_defaults::OAUTH_HOST;
  std::optional<std::string> auth_token;
  bool force = false;
  std::string backend = config_defaults::BACKEND;
  int network_retry_count = config_defaults::NETWORK_ERROR_RETRY_COUNT;
  bool use_system_ssl_ca = false;
  std::optional<std::string> custom_api_data;
};

struct ReauthOptions {
  std::string database = config_defaults::DATABASE_NAME;
  std::optional<std::string> auth_user;
  std::optional<std::string> auth_password;
  int auth_oauth_port = config_defaults::OAUTH_LOCAL_PORT;
  std::string auth_oauth_host = config_defaults::OAUTH_HOST;
  std::optional<std::string> auth_token;
  int network_retry_count = config_defaults::NETWORK_ERROR_RETRY_COUNT;
  bool use_system_ssl_ca = false;
  std::optional<std::string> custom_api_data;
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

struct ExportOptions {
  std::string database = config_defaults::DATABASE_NAME;
  bool single_notes = false;
  bool include_trash = false;
  bool no_export_date = false;
  bool add_guid = false;
  bool add_metadata = false;
  bool overwrite = false;
  bool only_modified = false;
  bool separate_attachments = false;
  bool export_md = false;
  bool export_html = false;
  std::string markdown_style = "basic";  // "basic" or "gfm"
  bool markdown_front_matter = false;
  std::vector<std::string> notebooks;
  std::vector<std::string> tags;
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
};

// Log in (or take the given token), verify it and create the database.
void init_db(const InitDbOptions& options);
// Replace the token of an existing database after checking it belongs to the same user.
void reauth(const ReauthOptions& options);
// Download everything new or changed since the last sync.
void sync(const SyncOptions& options);
// Write ENEX files (and optionally attachments, Markdown and HTML) from the database.
// Named export_notes because "export" is a C++ keyword.
void export_notes(const ExportOptions& options);
// Test the connection to the service.
void manage_ping(const ManagePingOptions& options);
// Decode every stored note and run SQLite's integrity check.
void manage_check(const ManageCheckOptions& options);
// List the notebooks (and with is_list_all the notes) of the database.
void manage_list(const ManageListOptions& options);

}  // namespace varnholt::cli_app
