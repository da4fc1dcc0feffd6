#pragma once
// Api, the bridge object of the desktop window: the operations the page may call, with
// the desktop's defaults, long operations as background tasks, and the user's settings
// in the user configuration. Every operation answers {ok: true, ...} or {ok: false,
// error, action} with the failure in the window's words; a task's outcome reaches the
// page as its events.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "varnholt/desktop/config_settings.h"
#include "varnholt/desktop/task_runner.h"
#include "varnholt/schedule/clock.h"
#include "varnholt/schedule/scheduled_sync.h"
#include "varnholt/schedule/scheduler.h"

namespace varnholt {

using Json = nlohmann::ordered_json;

class Api {
 public:
  // `runner` must outlive the Api. Restores the saved schedule, which may queue a
  // catch-up sync at once; `clock` is the scheduler's time source and time zone.
  explicit Api(TaskRunner& runner, std::shared_ptr<Clock> clock = system_clock_instance());
  // Stops the scheduler and waits for its run.
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // The operations the page sees, in order.
  static const std::vector<std::string>& operation_names();
  // Runs the operation `name` with the page's arguments (a JSON array). A failure is
  // answered {ok: false, error, action}; only an unknown name throws
  // (std::invalid_argument), which only a page other than the program's own sends.
  Json call(const std::string& name, const Json& args);

  // {ok}; {ok: false, error} when the browser cannot be asked (logged with its trace).
  Json open_external_url(const std::string& url);
  // Creates the folder ("~" expanded, relative under the data folder) and opens it: {ok, path}.
  Json open_folder(const std::string& folder_path);
  // {ok, config}: the stored configuration without "token" (which is removed from the file).
  Json get_user_config();
  // Checks `config` and merges it shallowly into the stored configuration, never with a
  // "token": {ok}. A value that may not be saved fails the whole call; nothing is saved.
  Json save_user_config(const Json& config);
  // {ok, notebooks_count, notes_count, trash_count, deleted_count, history_enabled,
  // history_versions, history_bytes} of the database of `opts`: the notes kept after the
  // service deleted them, whether the history keeps more, and its size.
  Json get_stats(const Json& opts);
  // Starts the task "history" that turns the history of the database of `opts` on or off
  // (`enabled`, default true): {ok, task_id}.
  Json set_history(const Json& opts);
  // Start the tasks "sign-in", "init-db", "sync" and "export" with the checked `opts` and
  // answer {ok, task_id} at once.
  Json authorize(const Json& opts);
  Json init_db(const Json& opts);
  Json sync(const Json& opts);
  Json export_notes(const Json& opts);
  // The automatic sync (see ScheduledSync).
  Json enable_scheduler(const Json& opts);
  Json disable_scheduler();
  Json get_scheduler_status();
  Json run_sync_now(const Json& opts);
  // Stops the task `task_id` (queued or running): {ok, cancelled}, false when there is
  // no such task any more.
  Json cancel_task(const Json& task_id);
  // {ok, backends}: the services offered for signing in.
  Json get_app_info();

  // The window closes: no scheduled run starts any more and every task is asked to stop.
  void stop_all();

  TaskRunner& runner;
  // The automatic sync; never null.
  std::unique_ptr<SchedulerManager> scheduler;

 private:
  std::string login(const Json& opts, const std::string& action, bool primary_mode);
  void run_sign_in(const Json& opts);
  void run_init_db(const Json& opts);
  void persist_ssl_mode(bool use_system_ssl_ca);
  void run_with_ssl_fallback(const std::string& action, bool primary_mode, const std::function<void(bool)>& attempt);
  // Runs a scheduled run's work as the task "scheduled-sync".
  void host_scheduled_run(const std::filesystem::path& database, std::stop_token stop,
                          const std::function<void()>& work);

  UserConfigSettings _settings;
  // After `scheduler`, which it reports to and installs sync functions in.
  ScheduledSync _scheduled_sync;
};

}  // namespace varnholt
