/*
 * Gives the fallback values of options for retries, login, sync and storage as compile-time
 * constants; being inline, each is one object however many source files include the header.
 */
#pragma once
// Defaults of the command-line options.

namespace varnholt::config_defaults {

inline constexpr int NETWORK_ERROR_RETRY_COUNT = 50;
inline constexpr int OAUTH_LOCAL_PORT = 10500;
inline constexpr const char* OAUTH_HOST = "localhost";
// Must stay within the server limit of 256 below.
inline constexpr int SYNC_CHUNK_MAX_RESULTS = 200;
inline constexpr int SYNC_CHUNK_MAX_RESULTS_SERVER_LIMIT = 256;
inline constexpr int SYNC_MAX_DOWNLOAD_WORKERS = 5;
inline constexpr int SYNC_MAX_DOWNLOAD_WORKERS_SANE_LIMIT = 256;
inline constexpr int SYNC_DOWNLOAD_CACHE_MEMORY_LIMIT = 256;  // megabytes
inline constexpr const char* DATABASE_NAME = "varnholt.db";
inline constexpr const char* BACKEND = "evernote";

}  // namespace varnholt::config_defaults
