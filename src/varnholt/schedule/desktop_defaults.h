#pragma once
// The desktop's defaults where they differ from the command line's; scheduled runs
// always use them.

namespace varnholt::desktop_defaults {

inline constexpr const char* OAUTH_HOST = "127.0.0.1";
inline constexpr int NETWORK_RETRY_COUNT = 5;
inline constexpr int MAX_CHUNK_RESULTS = 50;
inline constexpr int MAX_DOWNLOAD_WORKERS = 4;
inline constexpr const char* OUTPUT_PATH = "output";
inline constexpr bool USE_SYSTEM_SSL_CA = true;

}  // namespace varnholt::desktop_defaults
