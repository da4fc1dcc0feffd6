#pragma once
// The values the page may save and send, checked before anything is saved or started:
// every number within its range, the service among those offered, the export's Markdown
// style, and the schedule text. The page checks them too; these checks hold whatever a
// page sends.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "varnholt/common/config_defaults.h"
#include "varnholt/schedule/desktop_defaults.h"

namespace varnholt {

class SchedulerManager;

// The range of a whole-number setting, the same in the page's settings and in the options
// of a task.
struct NumberSetting {
  const char* key;
  int min;
  int max;
  int default_value;
};

inline constexpr NumberSetting NETWORK_RETRY_COUNT_SETTING{"network_retry_count", 1, 1000,
                                                           desktop_defaults::NETWORK_RETRY_COUNT};
inline constexpr NumberSetting OAUTH_PORT_SETTING{"oauth_port", 1, 65535, config_defaults::OAUTH_LOCAL_PORT};
inline constexpr NumberSetting MAX_CHUNK_RESULTS_SETTING{"max_chunk_results", 1, 256, desktop_defaults::MAX_CHUNK_RESULTS};
inline constexpr NumberSetting MAX_DOWNLOAD_WORKERS_SETTING{"max_download_workers", 1, 256,
                                                            desktop_defaults::MAX_DOWNLOAD_WORKERS};
inline constexpr NumberSetting DOWNLOAD_CACHE_MEMORY_LIMIT_SETTING{"download_cache_memory_limit", 1, 65536,
                                                                   config_defaults::SYNC_DOWNLOAD_CACHE_MEMORY_LIMIT};

// The value of `setting` in `opts`, its default when missing; OptionValueError when it
// is no whole number in range.
int read_number_setting(const nlohmann::ordered_json& opts, const NumberSetting& setting);

// "evernote" and "china"; "china:sandbox" too when VARNHOLT_TEST_SERVERS is 1.
std::vector<std::string> offered_backends();
// The backend of `opts` ("evernote" when missing); OptionValueError for one not offered.
std::string read_backend(const nlohmann::ordered_json& opts);

// Throws OptionValueError or InvalidIntervalError for the first value of `config` (what
// the page saves) that may not be saved: a number out of range or of the wrong kind, a
// backend not offered, a Markdown style other than basic or gfm, a schedule text that is
// no schedule (read by `scheduler`). Keys it does not know are the page's own.
void check_user_settings(const nlohmann::ordered_json& config, const SchedulerManager& scheduler);

}  // namespace varnholt
