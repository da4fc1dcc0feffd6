#pragma once
// The desktop's scheduled sync: the sync function that scheduled and one-shot runs call,
// the schedule restored at start with one catch-up run for a run missed while the
// application was closed, the export after a run when the user asked for it, and the
// record of every run in the user configuration and on the page's log.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnholt/desktop/api_options.h"
#include "varnholt/desktop/clock.h"
#include "varnholt/desktop/page_queues.h"
#include "varnholt/desktop/scheduler.h"
#include "varnholt/desktop/user_config.h"

namespace varnholt {

// The `scheduler` object of the user configuration as the program reads it. A key that is
// missing, or whose value has the wrong JSON type, takes its default.
struct SavedSchedule {
  bool enabled = false;
  std::string interval = DEFAULT_SYNC_INTERVAL;
  bool run_on_startup = false;
  bool auto_export = false;
  // Absent when not saved: each caller has its own fallback.
  std::optional<std::string> database;
  // The keys above (or "scheduler" itself) that were present with a value of the wrong type.
  std::vector<std::string> ignored_keys;
};

SavedSchedule read_saved_schedule(const UserConfig& config);

// The names of a comma-separated filter: each piece without blanks at its ends, empty
// pieces dropped.
std::vector<std::string> split_name_filter(std::string_view text);

// Exports the database named `database` with the saved export settings into the saved
// `outputDir` (default "output" in the data folder), between the lines "Auto export
// started: ..." and "Auto export completed successfully". Never throws: a failure is
// logged with its trace as "Auto export failed".
void run_auto_export(const std::string& database);

// The closing handler's work: stops the scheduler without waiting for a running sync and
// logs "Scheduler shutdown on window close". Never throws ("Error shutting down scheduler").
void shutdown_scheduler_on_close(SchedulerManager& scheduler);

class ScheduledSync {
 public:
  // `scheduler` and `log_queue` must outlive this object and every run of the scheduler;
  // `clock` gives the present for catch-up decisions and run records; `persist_ssl_mode`
  // saves a trust-store mode that worked after a fallback.
  ScheduledSync(SchedulerManager& scheduler, LogQueue& log_queue, std::shared_ptr<Clock> clock,
                std::function<void(bool)> persist_ssl_mode);
  ScheduledSync(const ScheduledSync&) = delete;
  ScheduledSync& operator=(const ScheduledSync&) = delete;

  // The bridge operations. They may throw on options of the wrong kind or a configuration
  // that cannot be written; the bridge turns that into {ok: false, error}.
  // Installs the sync function for `database` and `auto_export` of `opts`, enables the
  // schedule `interval` and, when that worked, saves it: the scheduler's answer.
  nlohmann::ordered_json enable_scheduler(const nlohmann::ordered_json& opts);
  // Removes the automatic job and saves `enabled` false: the scheduler's answer.
  nlohmann::ordered_json disable_scheduler();
  // The scheduler's status with the saved settings and the last run; a missed run that
  // the scheduler knows of is saved.
  nlohmann::ordered_json get_scheduler_status();
  // Queues one run at once: of the saved schedule's database and export choice when the
  // schedule is on, else of the database of `opts` without export. {ok, message}.
  nlohmann::ordered_json run_sync_now(const nlohmann::ordered_json& opts);

  // A sync of `database` with the fixed desktop values and the saved trust-store mode,
  // followed by the automatic export when `auto_export`; it throws when the sync fails.
  SyncFunction build_scheduler_sync_function(const std::string& database, bool auto_export) const;
  // Builds that function and installs it for both the automatic and the one-shot job.
  void configure_scheduler_sync_function(const std::string& database, bool auto_export);
  // Restores a saved enabled schedule and catches up a run missed meanwhile. Never
  // throws ("Failed to load scheduler config").
  void load_scheduler_config();
  // Queues one run when the saved next run time has passed and no run finished since.
  void run_overdue_scheduler_once(const nlohmann::ordered_json& next_run_time,
                                   const nlohmann::ordered_json& last_sync_time);
  // The completion callback: saves the run's time, success and message with the
  // scheduler's next and missed runs, and shows "[Scheduler] <message>" on the page.
  // Never throws ("Error in sync complete callback").
  void on_sync_complete(bool success, const std::string& message);

 private:
  std::string local_now_text() const;

  SchedulerManager& _scheduler;
  LogQueue& _log_queue;
  const std::shared_ptr<Clock> _clock;
  const std::function<void(bool)> _persist_ssl_mode;
};

}  // namespace varnholt
