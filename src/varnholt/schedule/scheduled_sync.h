#pragma once
// The scheduled sync: the work that scheduled and one-shot runs do (a sync with fixed
// values, then the automatic export when the user asked for it), the schedule restored
// at start with one catch-up run for a run missed while the application was closed, and
// the record of every run in the saved settings.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "varnholt/common/config_defaults.h"
#include "varnholt/schedule/clock.h"
#include "varnholt/schedule/scheduler.h"

namespace varnholt {

// The saved settings as the scheduled sync reads and writes them: one JSON object, read
// and rewritten whole, and the folder in which names saved there are taken. The desktop
// keeps them in its configuration file.
class SavedSettings {
 public:
  virtual ~SavedSettings() = default;
  // The saved object; an empty object when there is none or it cannot be read.
  virtual nlohmann::ordered_json read() const = 0;
  // One read-modify-write, serialised with every other writer; throws when it cannot be written.
  virtual void update(const std::function<void(nlohmann::ordered_json&)>& change) = 0;
  // The path of a database named as the user typed or saved it.
  virtual std::filesystem::path database_path(std::string_view name) const = 0;
  // The export folder named as saved, created with its parents.
  virtual std::filesystem::path export_folder(std::string_view name) const = 0;
};

// Runs a scheduled run's work on the calling thread inside a command context whose stop
// follows `stop`; the owner may make it wait for its turn on `database` and report it. The
// work's failure passes on.
using RunHost = std::function<void(const std::filesystem::path& database, std::stop_token stop,
                                   const std::function<void()>& work)>;

// Told after a run's outcome has been saved: its success and message.
using RunRecorded = std::function<void(bool success, const std::string& message)>;

// The `scheduler` object of the saved settings as the program reads it. A key that is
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

SavedSchedule read_saved_schedule(const nlohmann::ordered_json& settings);

// What the user chose when turning the schedule on.
struct ScheduleChoice {
  std::string interval = DEFAULT_SYNC_INTERVAL;
  bool run_on_startup = false;
  bool auto_export = false;
  // As typed: the name is resolved anew at each run.
  std::string database = config_defaults::DATABASE_NAME;
};

// The names of a comma-separated filter: each piece without blanks at its ends, empty
// pieces dropped.
std::vector<std::string> split_name_filter(std::string_view text);

class ScheduledSync {
 public:
  // `scheduler` and `settings` must outlive this object, and this object every run of the
  // scheduler. `clock` gives the present; `host` runs each run's work; `recorded` (may be
  // empty) hears of every saved outcome.
  ScheduledSync(SchedulerManager& scheduler, SavedSettings& settings, std::shared_ptr<Clock> clock, RunHost host,
                RunRecorded recorded);
  ScheduledSync(const ScheduledSync&) = delete;
  ScheduledSync& operator=(const ScheduledSync&) = delete;

  // Installs the sync function of `choice`, enables its schedule (a text that is no
  // schedule is refused and nothing is saved) and saves it: the scheduler's answer.
  nlohmann::ordered_json enable_scheduler(const ScheduleChoice& choice);
  // Removes the schedule and saves `enabled` false: the scheduler's answer.
  nlohmann::ordered_json disable_scheduler();
  // The scheduler's status with the saved settings and the last run; a missed run that
  // the scheduler knows of is saved.
  nlohmann::ordered_json get_scheduler_status();
  // Queues one run at once: of the saved schedule's database and export choice when the
  // schedule is on, else of `database` without export. {ok, message}.
  nlohmann::ordered_json run_sync_now(const std::string& database);

  // A sync of `database` with the fixed desktop values and the saved trust-store mode,
  // followed by the automatic export when `auto_export`; it throws when the sync fails.
  SyncFunction build_scheduler_sync_function(const std::string& database, bool auto_export);
  // Builds that function and installs it for both kinds of run.
  void configure_scheduler_sync_function(const std::string& database, bool auto_export);
  // Restores a saved enabled schedule and catches up a run missed meanwhile. Never
  // throws ("Failed to load scheduler config").
  void load_scheduler_config();
  // Queues one run when the saved next run time has passed and no run finished since.
  void run_overdue_scheduler_once(const nlohmann::ordered_json& next_run_time,
                                  const nlohmann::ordered_json& last_sync_time);
  // Exports `database` with the saved export settings into the saved `outputDir` (default
  // "output"), in place, between "Auto export started: ..." and "Auto export completed
  // successfully". A failure is only logged ("Auto export failed"); a stop request
  // passes on.
  void run_auto_export(const std::string& database);
  // The completion callback: saves the run's time, success and message with the
  // scheduler's next and missed runs, then tells `recorded`. Never throws ("Error in sync
  // complete callback").
  void on_sync_complete(bool success, const std::string& message);

 private:
  void persist_ssl_mode(bool use_system_ssl_ca);

  SchedulerManager& _scheduler;
  SavedSettings& _settings;
  const std::shared_ptr<Clock> _clock;
  const RunHost _host;
  const RunRecorded _recorded;
};

}  // namespace varnholt
