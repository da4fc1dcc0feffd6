/*
 * Connects the scheduler with the saved settings. It builds the function that performs one run,
 * hands it to the scheduler before enabling or triggering it, and keeps the choices and results in
 * the saved `scheduler` object. The function runs later inside the host's callback: first the sync
 * with its SSL fallback, then the export if chosen. load_scheduler_config() brings a saved
 * schedule back, on_sync_complete() stores each outcome, and get_scheduler_status() merges what
 * was stored with the scheduler's live state.
 */
#include "varnholt/schedule/scheduled_sync.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <exception>
#include <utility>

#include "varnholt/app/commands.h"
#include "varnholt/app/ssl_fallback.h"
#include "varnholt/common/command_context.h"
#include "varnholt/common/log_util.h"
#include "varnholt/schedule/desktop_defaults.h"
#include "varnholt/schedule/export_settings.h"
#include "varnholt/schedule/json_options.h"
#include "varnholt/schedule/local_time.h"

namespace varnholt {
namespace {

constexpr const char* SCHEDULER_KEY = "scheduler";
// These keys have the same names in the scheduler's status and in the settings, so loops can copy
// them from one to the other.
constexpr const char* MISSED_KEYS[] = {"last_missed_time", "last_missed_message"};

const Logger& logger() { return get_logger("scheduled_sync"); }

// Saved values are taken only with the type the program writes; others count as missing.
std::string saved_text(const Json& object, const char* key, const std::string& fallback) {
  const Json& value = option_value(object, key);
  return value.is_string() ? value.get<std::string>() : fallback;
}

// Stricter than read_flag_option(): a saved 1 or "true" gives the fallback here, not true.
bool saved_flag(const Json& object, const char* key, bool fallback) {
  const Json& value = option_value(object, key);
  return value.is_boolean() ? value.get<bool>() : fallback;
}

// The type test comes in as a member pointer, so one function serves texts and booleans. A value
// of another type becomes null and does not reach the status.
Json saved_or_null(const Json& object, const char* key, bool (Json::*has_type)() const noexcept) {
  const Json& value = option_value(object, key);
  return (value.*has_type)() ? value : Json(nullptr);
}

bool is_nonempty_text(const Json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

// The saved `scheduler` object, created (or replacing a value of another type) for writing.
Json& scheduler_object(Json& settings) {
  // A missing key is created as null, which the next line turns into an object. ordered_json keeps
  // its members in a vector, so adding another key to `settings` may invalidate the returned
  // reference.
  Json& saved = settings[SCHEDULER_KEY];
  if (!saved.is_object()) saved = Json::object();
  return saved;
}

}  // namespace

SavedSchedule read_saved_schedule(const Json& settings) {
  SavedSchedule schedule;
  const Json& saved = option_value(settings, SCHEDULER_KEY);
  if (!saved.is_object()) {
    // A missing or null schedule is normal and stays silent; any other type is noted so that the
    // caller can warn about it.
    if (!saved.is_null()) schedule.ignored_keys.emplace_back(SCHEDULER_KEY);
    return schedule;
  }
  // The saved value when it has the type the program writes; a note of the key otherwise.
  const auto usable = [&](const char* key, bool (Json::*has_type)() const noexcept) -> const Json* {
    const Json& value = option_value(saved, key);
    if ((value.*has_type)()) return &value;
    if (!value.is_null()) schedule.ignored_keys.emplace_back(key);
    return nullptr;
  };
  if (const Json* value = usable("enabled", &Json::is_boolean)) schedule.enabled = value->get<bool>();
  if (const Json* value = usable("interval", &Json::is_string)) schedule.interval = value->get<std::string>();
  if (const Json* value = usable("run_on_startup", &Json::is_boolean)) schedule.run_on_startup = value->get<bool>();
  if (const Json* value = usable("auto_export", &Json::is_boolean)) schedule.auto_export = value->get<bool>();
  if (const Json* value = usable("database", &Json::is_string)) schedule.database = value->get<std::string>();
  return schedule;
}

// Splits at commas and trims each piece. Blank pieces are dropped, so " a, ,b " gives "a" and "b",
// and an empty text gives no names.
std::vector<std::string> split_name_filter(std::string_view text) {
  std::vector<std::string> names;
  constexpr std::string_view blanks = " \t\r\n\f\v";
  while (true) {
    const std::size_t comma = text.find(',');
    // Without a further comma the count is npos and the piece is all the remaining text, so the
    // last name needs no special case.
    std::string_view piece = text.substr(0, comma);
    const std::size_t start = piece.find_first_not_of(blanks);
    if (start != std::string_view::npos) {
      names.emplace_back(piece.substr(start, piece.find_last_not_of(blanks) - start + 1));
    }
    if (comma == std::string_view::npos) return names;
    text.remove_prefix(comma + 1);
  }
}

ScheduledSync::ScheduledSync(SchedulerManager& scheduler, SavedSettings& settings, std::shared_ptr<Clock> clock,
                             RunHost host, RunRecorded recorded)
    : _scheduler(scheduler),
      _settings(settings),
      _clock(std::move(clock)),
      _host(std::move(host)),
      _recorded(std::move(recorded)) {}

Json ScheduledSync::enable_scheduler(const ScheduleChoice& choice) {
  try {
    _scheduler.parse_interval(choice.interval);  // a text that is no schedule changes nothing
  } catch (const InvalidIntervalError& error) {
    return Json{{"ok", false}, {"error", error.what()}};
  }
  // Set before enabling, so that a run started by the new schedule already uses the chosen
  // database and export flag.
  configure_scheduler_sync_function(choice.database, choice.auto_export);
  Json result = _scheduler.enable_auto_sync(choice.interval, choice.run_on_startup);
  // The choice is saved only once the scheduler has accepted it, so a refused one does not come
  // back at the next start.
  if (result.value("ok", false)) {
    _settings.update([&](Json& settings) {
      Json& saved = scheduler_object(settings);
      saved["enabled"] = true;
      saved["interval"] = choice.interval;
      saved["run_on_startup"] = choice.run_on_startup;
      saved["auto_export"] = choice.auto_export;
      saved["database"] = choice.database;
      saved["next_run_time"] = result["next_run_time"];
    });
  }
  return result;
}

Json ScheduledSync::disable_scheduler() {
  Json result = _scheduler.disable_auto_sync();
  // Without a saved object nothing is written, so disabling does not create one. The update looks
  // again because reading and updating are separate calls. Only `enabled` changes; the interval,
  // database and export choice stay saved.
  if (option_value(_settings.read(), SCHEDULER_KEY).is_object()) {
    _settings.update([](Json& settings) {
      if (const auto saved = settings.find(SCHEDULER_KEY); saved != settings.end() && saved->is_object()) {
        (*saved)["enabled"] = false;
      }
    });
  }
  return result;
}

Json ScheduledSync::get_scheduler_status() {
  const Json status = _scheduler.get_status();
  // Copied because option_value() returns a reference into its argument, which need not outlive
  // this statement.
  const Json saved = option_value(_settings.read(), SCHEDULER_KEY);
  Json result{{"ok", status.at("ok")},
              {"enabled", status.at("enabled")},
              {"next_run_time", status.at("next_run_time")},
              {"last_run_time", status.at("last_run_time")},
              {"interval", saved_text(saved, "interval", DEFAULT_SYNC_INTERVAL)},
              {"run_on_startup", saved_flag(saved, "run_on_startup", false)},
              {"last_sync_time", saved_or_null(saved, "last_sync_time", &Json::is_string)},
              {"last_sync_success", saved_or_null(saved, "last_sync_success", &Json::is_boolean)},
              {"last_sync_message", saved_or_null(saved, "last_sync_message", &Json::is_string)},
              {"auto_export", saved_flag(saved, "auto_export", false)}};
  bool changed = false;
  for (const char* key : MISSED_KEYS) {
    const Json& own = option_value(status, key);
    // The scheduler's own report of a missed run wins; the saved one fills in where it has none.
    result[key] = is_nonempty_text(own) ? own : saved_or_null(saved, key, &Json::is_string);
    changed = changed || result[key] != option_value(saved, key);
  }
  const bool missed_known = is_nonempty_text(result["last_missed_time"]) || is_nonempty_text(result["last_missed_message"]);
  // Saved only when a missed run is known and differs from what is stored, so repeated status
  // queries do not rewrite the settings each time.
  if (missed_known && changed) {
    _settings.update([&result](Json& settings) {
      Json& scheduler = scheduler_object(settings);
      for (const char* key : MISSED_KEYS) scheduler[key] = result[key];
    });
  }
  return result;
}

Json ScheduledSync::run_sync_now(const std::string& database) {
  const SavedSchedule schedule = read_saved_schedule(_settings.read());
  // The function set here also replaces that of the recurring run, so an enabled schedule keeps
  // its own database and export choice, and the argument counts only if it saved no database.
  // Without an enabled schedule the argument is used and no export follows.
  if (schedule.enabled) {
    configure_scheduler_sync_function(schedule.database.value_or(database), schedule.auto_export);
  } else {
    configure_scheduler_sync_function(database, false);
  }
  _scheduler.run_sync_now();
  return Json{{"ok", true}, {"message", "Sync triggered"}};
}

SyncFunction ScheduledSync::build_scheduler_sync_function(const std::string& database, bool auto_export) {
  // The SSL mode and the path are settled when the function is built and then captured by value. A
  // later change of these settings takes effect once the function is built again.
  const bool ssl_mode = saved_flag(_settings.read(), "use_system_ssl_ca", desktop_defaults::USE_SYSTEM_SSL_CA);
  const std::filesystem::path path = _settings.database_path(database);
  // `this` is captured as well, so the object must outlive every run of the returned function.
  return [this, database, path, auto_export, ssl_mode](std::stop_token stop) {
    // The inner function reaches the outer one's copies by reference, so the host has to call it
    // before returning and must not keep it.
    _host(path, stop, [&] {
      logger().info("Scheduler sync config: database=" + path.string() + ", auto_export=" + log_bool(auto_export) +
                    ", use_system_ssl_ca=" + log_bool(ssl_mode));
      // Scheduled runs always use these values, whatever the page sends to its own sync.
      app::SyncOptions options;
      options.database = path.string();
      options.max_chunk_results = desktop_defaults::MAX_CHUNK_RESULTS;
      options.max_download_workers = desktop_defaults::MAX_DOWNLOAD_WORKERS;
      options.download_cache_memory_limit = config_defaults::SYNC_DOWNLOAD_CACHE_MEMORY_LIMIT;
      options.network_retry_count = desktop_defaults::NETWORK_RETRY_COUNT;
      options.include_tasks = false;
      // The mode comes in as an argument, so each attempt puts the one it is given into the same
      // options. The last function stores a mode in the settings.
      run_with_ssl_fallback(
          "scheduled sync", ssl_mode,
          [&options](bool mode) {
            options.use_system_ssl_ca = mode;
            app::sync(options);
          },
          [this](bool mode) { persist_ssl_mode(mode); });
      // An exception that leaves the sync skips this line, so no export follows a failed sync.
      if (auto_export) run_auto_export(database);
    });
  };
}

void ScheduledSync::configure_scheduler_sync_function(const std::string& database, bool auto_export) {
  _scheduler.set_sync_function(build_scheduler_sync_function(database, auto_export));
}

// Failures are logged and not passed on, so a settings problem does not stop the caller's startup.
void ScheduledSync::load_scheduler_config() {
  try {
    const Json settings = _settings.read();
    const SavedSchedule schedule = read_saved_schedule(settings);
    // Comes before the check of `enabled`, so unusable values are reported even when the schedule
    // is off.
    if (!schedule.ignored_keys.empty()) {
      logger().warning(fmt::format("Saved scheduler settings of the wrong type are ignored: {}",
                                   fmt::join(schedule.ignored_keys, ", ")));
    }
    if (!schedule.enabled) return;
    const Json& saved = option_value(settings, SCHEDULER_KEY);
    configure_scheduler_sync_function(schedule.database.value_or(config_defaults::DATABASE_NAME), schedule.auto_export);
    // Its answer is not needed: a schedule it cannot read is logged there and leaves no job.
    _scheduler.enable_auto_sync(schedule.interval, false, ScheduleText::SAVED);
    // Enabling was told not to run at startup, whatever is saved, so this check alone decides
    // about an immediate sync. It uses the times from `settings` as read above, from before the
    // schedule was enabled again.
    run_overdue_scheduler_once(option_value(saved, "next_run_time"), option_value(saved, "last_sync_time"));
    logger().info("Scheduler loaded from config: interval=" + schedule.interval +
                  ", auto_export=" + log_bool(schedule.auto_export));
  } catch (...) {
    logger().error("Failed to load scheduler config", std::current_exception());
  }
}

// Starts at most one sync for a run that was planned but did not happen. With a saved next run of
// 09:00 and the time now 11:00, a last sync at 08:00 leads to a run, while one at 09:02 does not.
// A due time that is missing or unreadable means no catch-up.
void ScheduledSync::run_overdue_scheduler_once(const Json& next_run_time, const Json& last_sync_time) {
  const auto due = parse_config_datetime(next_run_time);
  if (!due || *due > _clock->now()) return;
  const auto last = parse_config_datetime(last_sync_time);
  if (last && *last >= *due) return;
  logger().info(fmt::format("Scheduler startup catch-up: missed run at {}, triggering sync now",
                            _scheduler.format_run_time(*due).value_or("None")));
  _scheduler.run_sync_now();
}

void ScheduledSync::run_auto_export(const std::string& database) {
  try {
    // Read when the export starts, not when the sync function was built, so changed export
    // settings apply to the next run without configuring the scheduler again.
    const Json settings = _settings.read();
    const Json& saved = option_value(settings, "export");
    app::ExportOptions options;
    options.database = _settings.database_path(database).string();
    // An unknown Markdown style throws here and is logged below like any other export failure.
    options.flags = desktop_export_options(saved);
    options.flags.filter_notebooks = split_name_filter(saved_text(saved, "notebooks_filter", ""));
    options.flags.filter_tags = split_name_filter(saved_text(saved, "tags_filter", ""));
    options.output_path =
        _settings.export_folder(saved_text(settings, "outputDir", desktop_defaults::OUTPUT_PATH)).string();
    logger().info("Auto export started: output=" + options.output_path + ", database=" + options.database + ", " +
                  format_export_options(options.flags));
    app::export_notes(options);
    logger().info("Auto export completed successfully");
  } catch (const StopRequestedError&) {
    // A requested stop has to get past the catch-all below, or the run would end as if it had
    // completed. Other failures stay here, so a failed export does not turn a finished sync into a
    // failed one.
    throw;
  } catch (...) {
    logger().error("Auto export failed", std::current_exception());
  }
}

void ScheduledSync::on_sync_complete(bool success, const std::string& message) {
  try {
    const Json status = _scheduler.get_status();
    _settings.update([&](Json& settings) {
      Json& saved = scheduler_object(settings);
      saved["last_sync_time"] = *_scheduler.format_run_time(_clock->now());
      saved["last_sync_success"] = success;
      saved["last_sync_message"] = message;
      for (const char* key : {"next_run_time", "last_missed_time", "last_missed_message"}) {
        // Null or empty values are not copied, so a missed run recorded earlier survives a status
        // that knows of none.
        if (is_nonempty_text(option_value(status, key))) saved[key] = status.at(key);
      }
    });
    // Called after the settings are updated, so a receiver that reads them finds this result. It
    // may be unset, and an exception from it is logged below.
    if (_recorded) _recorded(success, message);
  } catch (...) {
    logger().error("Error in sync complete callback", std::current_exception());
  }
}

// The key lies at the top level of the settings, beside `scheduler`, where
// build_scheduler_sync_function() looks for it when the next function is built.
void ScheduledSync::persist_ssl_mode(bool use_system_ssl_ca) {
  _settings.update([use_system_ssl_ca](Json& settings) { settings["use_system_ssl_ca"] = use_system_ssl_ca; });
}

}  // namespace varnholt
