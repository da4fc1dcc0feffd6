/*
 * Checks settings by reading them and dropping the results, so that a value its reader refuses
 * ends the check with that reader's exception. check_user_settings goes through the top-level
 * numbers, the sync numbers, the backend, the export options and last the schedule text, and stops
 * at the first refusal. The single readers also serve callers that need the value itself.
 */
#include "varnholt/desktop/settings_check.h"

#include <algorithm>

#include "varnholt/common/config_defaults.h"
#include "varnholt/desktop/data_folder.h"
#include "varnholt/schedule/export_settings.h"
#include "varnholt/schedule/json_options.h"
#include "varnholt/schedule/scheduler.h"

namespace varnholt {
namespace {

constexpr const char* TEST_SERVERS_VARIABLE = "VARNHOLT_TEST_SERVERS";

// The saved settings keep the sync's numbers in their own object.
constexpr NumberSetting TOP_LEVEL_NUMBERS[] = {NETWORK_RETRY_COUNT_SETTING, OAUTH_PORT_SETTING};
// These are looked up inside "sync_options", so a number moved between the two lists is read from
// another place.
constexpr NumberSetting SYNC_NUMBERS[] = {MAX_CHUNK_RESULTS_SETTING, MAX_DOWNLOAD_WORKERS_SETTING,
                                          DOWNLOAD_CACHE_MEMORY_LIMIT_SETTING};

}  // namespace

int read_number_setting(const Json& opts, const NumberSetting& setting) {
  return read_int_option(opts, setting.key, setting.default_value, setting.min, setting.max);
}

std::vector<std::string> offered_backends() {
  std::vector<std::string> backends{"evernote", "china"};
  // Read anew at each call, and no value but exactly "1" adds the sandbox.
  if (env_text(TEST_SERVERS_VARIABLE) == "1") backends.emplace_back("china:sandbox");
  return backends;
}

std::string read_backend(const Json& opts) {
  const std::string backend = read_text_option(opts, "backend", config_defaults::BACKEND);
  const std::vector<std::string> offered = offered_backends();
  if (std::find(offered.begin(), offered.end(), backend) == offered.end()) {
    throw OptionValueError("Option 'backend' must be one of the offered services, not '" + backend + "'");
  }
  return backend;
}

void check_user_settings(const Json& config, const SchedulerManager& scheduler) {
  if (!config.is_object()) return;
  for (const NumberSetting& setting : TOP_LEVEL_NUMBERS) read_number_setting(config, setting);
  for (const NumberSetting& setting : SYNC_NUMBERS) read_number_setting(option_value(config, "sync_options"), setting);
  read_backend(config);
  desktop_export_options(option_value(config, "export"));
  const Json& interval = option_value(option_value(config, "scheduler"), "interval");
  // The trigger is dropped; the call is made for its exception, as for "0h", whose count is below
  // 1.
  if (!interval.is_null()) scheduler.parse_interval(read_text_option(option_value(config, "scheduler"), "interval", ""));
}

}  // namespace varnholt
