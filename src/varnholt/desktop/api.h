#pragma once
// Api, the bridge object of the desktop window: the operations the page may call, with
// the desktop's defaults, long operations as background tasks, and the user's settings
// in the user configuration.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "varnholt/desktop/api_options.h"
#include "varnholt/desktop/clock.h"
#include "varnholt/desktop/scheduled_sync.h"
#include "varnholt/desktop/scheduler.h"
#include "varnholt/desktop/task_runner.h"

namespace varnholt {

// The desktop's defaults where they differ from the command line's.
namespace desktop_defaults {
inline constexpr const char* OAUTH_HOST = "127.0.0.1";
inline constexpr int NETWORK_RETRY_COUNT = 5;
inline constexpr int MAX_CHUNK_RESULTS = 50;
inline constexpr int MAX_DOWNLOAD_WORKERS = 4;
inline constexpr const char* OUTPUT_PATH = "output";
inline constexpr bool USE_SYSTEM_SSL_CA = true;
}  // namespace desktop_defaults

// Runs a package command on the calling thread as the command "Varnholt" with quiet off,
// verbose on and no log file; the previous settings come back afterwards, also when the
// command fails (its error passes unchanged).
void run_with_command_context(const std::function<void()>& command);

class Api {
 public:
  // `runner` must outlive the Api. Restores the saved schedule, which may queue a
  // catch-up sync at once; `clock` is the scheduler's time source.
  explicit Api(TaskRunner& runner, std::shared_ptr<Clock> clock = system_clock_instance());
  // Waits for a scheduled sync that is still running.
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // The operations the page sees, in order.
  static const std::vector<std::string>& operation_names();
  // Runs the operation `name` with the page's arguments (a JSON array); throws
  // std::invalid_argument for an unknown name or arguments of the wrong kind. A thrown
  // error is a failed call whose message the page receives.
  Json call(const std::string& name, const Json& args);

  // {ok}; {ok: false, error} when the browser cannot be asked (logged with its trace).
  Json open_external_url(const std::string& url);
  // Creates the folder ("~" expanded, relative under the data folder) and opens it:
  // {ok, path}; {ok: false, error} on any failure (logged with its trace).
  Json open_folder(const std::string& folder_path);
  // {ok, config}: the stored configuration without "token" (which is removed from the file).
  Json get_user_config();
  // Shallow merge of `config` into the stored configuration, never with a "token": {ok}.
  Json save_user_config(const Json& config);
  // {ok, notebooks_count, notes_count, trash_count} of the database of `opts`.
  Json get_stats(const Json& opts);
  // Logs in on the calling thread and refreshes the token of an existing database: {ok}.
  Json authorize(const Json& opts);
  // Start the tasks "init-db", "sync" and "export" and answer {ok} at once.
  Json init_db(const Json& opts);
  Json sync(const Json& opts);
  Json export_notes(const Json& opts);
  // The automatic sync (see ScheduledSync); each answers {ok: false, error} on a failure,
  // logged with its trace.
  Json enable_scheduler(const Json& opts);
  Json disable_scheduler();
  Json get_scheduler_status();
  Json run_sync_now(const Json& opts);

  TaskRunner& runner;
  // The automatic sync; never null.
  std::unique_ptr<SchedulerManager> scheduler;

  // Saves `use_system_ssl_ca` in the configuration.
  void persist_ssl_mode(bool use_system_ssl_ca);
  // The trust-store fallback with this Api's configuration as the place of the saved mode.
  void run_with_ssl_fallback(const std::string& action, bool primary_mode, const std::function<void(bool)>& attempt);

 private:
  std::string login(const Json& opts, const std::string& action, bool primary_mode);
  void run_init_db(const Json& opts);
  void run_sync(const Json& opts);
  void run_export(const Json& opts);

  // After `scheduler`, which it reports to and installs sync functions in.
  ScheduledSync _scheduled_sync;
};

}  // namespace varnholt
