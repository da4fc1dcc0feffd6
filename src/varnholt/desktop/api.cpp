/*
 * Turns the page's calls into work. Api::call finds the name in one fixed table, whose entry
 * unpacks the JSON arguments and runs an Api method; what the method throws becomes a failed
 * answer. Short operations answer directly. Long ones check their options first, then hand a
 * lambda to the TaskRunner and answer with its task id, so later failures belong to the task and
 * not to the call. Steps that talk to the service run inside run_with_ssl_fallback, which gives
 * each attempt its CA mode. Scheduled runs go through the same runner by way of
 * host_scheduled_run.
 */
#include "varnholt/desktop/api.h"

#include <filesystem>
#include <stdexcept>
#include <utility>

#include "varnholt/app/commands.h"
#include "varnholt/app/login.h"
#include "varnholt/app/ssl_fallback.h"
#include "varnholt/common/command_context.h"
#include "varnholt/common/config_defaults.h"
#include "varnholt/common/local_day.h"
#include "varnholt/desktop/data_folder.h"
#include "varnholt/desktop/desktop_logging.h"
#include "varnholt/desktop/desktop_messages.h"
#include "varnholt/desktop/platform_launcher.h"
#include "varnholt/desktop/settings_check.h"
#include "varnholt/desktop/user_config.h"
#include "varnholt/schedule/desktop_defaults.h"
#include "varnholt/schedule/export_settings.h"
#include "varnholt/schedule/json_options.h"
#include "varnholt/storage/note_storage.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;
namespace defaults = config_defaults;

constexpr const char* SCHEDULED_SYNC_TASK = "scheduled-sync";

// The login worked, but the backup file refused the new token and keeps its own.
class SignInNotStoredError : public ProgramTerminatedError {
 public:
  // The reason is worded by desktop_message, as in a failed answer, so the user reads both that
  // the sign-in worked and why the file did not take it.
  explicit SignInNotStoredError(std::exception_ptr reason)
      : ProgramTerminatedError("You are signed in, but the backup file keeps its old sign-in: " +
                               desktop_message(reason).text) {}
};

// The login fields that the page may send to authorize and init_db, checked; the CA mode
// is set by each attempt of the trust-store fallback.
LoginOptions read_login_options(const Json& opts) {
  LoginOptions login;
  login.auth_user = read_secret_option(opts, "user");
  login.auth_password = read_secret_option(opts, "password");
  login.auth_oauth_port = read_number_setting(opts, OAUTH_PORT_SETTING);
  login.auth_oauth_host = read_text_option(opts, "oauth_host", desktop_defaults::OAUTH_HOST);
  login.backend = read_backend(opts);
  login.network_retry_count = read_number_setting(opts, NETWORK_RETRY_COUNT_SETTING);
  login.custom_api_data = read_secret_option(opts, "api_data");
  return login;
}

// A missing option means the default name. A bare name such as "a.db" lands in the data folder,
// which is created while the path is resolved.
fs::path database_of(const Json& opts) {
  return resolve_database_path(read_text_option(opts, "database", defaults::DATABASE_NAME));
}

// This is the mode handed to run_with_ssl_fallback as the primary one; the mode an attempt must
// use is the argument it receives.
bool ssl_mode_of(const Json& opts) {
  return read_flag_option(opts, "use_system_ssl_ca", desktop_defaults::USE_SYSTEM_SSL_CA);
}

// The CA mode is not set here, because the task in Api::sync writes it anew for each attempt.
app::SyncOptions read_sync_options(const Json& opts) {
  app::SyncOptions options;
  options.database = database_of(opts).string();
  options.max_chunk_results = read_number_setting(opts, MAX_CHUNK_RESULTS_SETTING);
  options.max_download_workers = read_number_setting(opts, MAX_DOWNLOAD_WORKERS_SETTING);
  options.download_cache_memory_limit = read_number_setting(opts, DOWNLOAD_CACHE_MEMORY_LIMIT_SETTING);
  options.network_retry_count = read_number_setting(opts, NETWORK_RETRY_COUNT_SETTING);
  options.include_tasks = read_flag_option(opts, "include_tasks", false);
  options.token = read_secret_option(opts, "token");
  // "token" wins when both are sent; "token_one_off" is looked at only when the first is absent.
  if (!options.token) options.token = read_secret_option(opts, "token_one_off");
  return options;
}

// The day of `as_of`, absent when the option is missing or empty.
std::optional<LocalDay> read_as_of(const Json& opts) {
  const std::string text = read_text_option(opts, "as_of", "");
  if (text.empty()) return std::nullopt;
  auto day = parse_local_day(text);
  if (!day) throw OptionValueError("Option 'as_of' must be a date as YYYY-MM-DD, not '" + text + "'");
  return day;
}

// The export of the page, in place; its folder is created when the task runs.
app::ExportOptions read_export_options(const Json& opts) {
  app::ExportOptions options;
  options.database = database_of(opts).string();
  // The flags are assigned as a whole, so this must come before the filters and the date are set,
  // or it would wipe them. The check for a past date together with deleted notes needs both values
  // and therefore comes last.
  options.flags = desktop_export_options(opts);
  options.flags.filter_notebooks = read_text_list_option(opts, "notebooks");
  options.flags.filter_tags = read_text_list_option(opts, "tags");
  options.flags.as_of = read_as_of(opts);
  if (options.flags.as_of && options.flags.include_deleted) {
    throw OptionValueError(
        "A past date and the notes deleted in Evernote cannot be exported together: the notes as they were on "
        "that day include those deleted since.");
  }
  options.output_path = resolve_data_folder_path(read_text_option(opts, "output_path", desktop_defaults::OUTPUT_PATH)).string();
  return options;
}

// The database stays the name the page sent, unlike in database_of;
// UserConfigSettings::database_path is what turns such a name into a path.
ScheduleChoice read_schedule_choice(const Json& opts) {
  ScheduleChoice choice;
  choice.interval = read_text_option(opts, "interval", DEFAULT_SYNC_INTERVAL);
  choice.run_on_startup = read_flag_option(opts, "run_on_startup", false);
  choice.auto_export = read_flag_option(opts, "auto_export", false);
  choice.database = read_text_option(opts, "database", defaults::DATABASE_NAME);
  return choice;
}

// The result refers into `args`, which must outlive it. The size is tested before the index, since
// reading past the end of a constant JSON array is undefined.
const std::string& text_argument(const Json& args, std::size_t index, const std::string& operation) {
  if (!args.is_array() || args.size() <= index || !args[index].is_string()) {
    throw OptionValueError(operation + " needs a text argument");
  }
  return args[index].get_ref<const std::string&>();
}

// The options object of a call; a call without one gets the defaults.
Json options_argument(const Json& args) {
  if (!args.is_array() || args.empty() || args[0].is_null()) return Json::object();
  if (!args[0].is_object()) throw OptionValueError("The options must be a JSON object");
  return args[0];
}

Json ok_result() { return Json{{"ok", true}}; }

Json task_result(std::uint64_t id) { return Json{{"ok", true}, {"task_id", id}}; }

// The answer of a failed call in the window's words; the failure with its trace goes to
// the log file as `log_message` at `level`.
Json failed_result(const std::string& log_message, std::exception_ptr failure, LogLevel level = LogLevel::ERROR) {
  file_only_logger().log(level, log_message, failure);
  const UserMessage message = desktop_message(failure);
  Json result{{"ok", false}, {"error", message.text}};
  // The key is left out when there is no action, so a reader of the answer must not count on
  // finding it.
  if (!message.action.empty()) result["action"] = message.action;
  return result;
}

using Operation = std::function<Json(Api&, const Json& args)>;

// Built at the first use and shared by all Api objects, which is why each entry takes the Api as
// an argument. Both call and operation_names read this table, so an entry here is all that makes
// an operation callable, and the order here is the order the page sees. A name may differ from its
// method: "export" runs export_notes.
const std::vector<std::pair<std::string, Operation>>& operation_table() {
  static const std::vector<std::pair<std::string, Operation>> table{
      {"open_external_url",
       [](Api& api, const Json& args) { return api.open_external_url(text_argument(args, 0, "open_external_url")); }},
      {"open_folder", [](Api& api, const Json& args) { return api.open_folder(text_argument(args, 0, "open_folder")); }},
      {"get_user_config", [](Api& api, const Json&) { return api.get_user_config(); }},
      {"save_user_config",
       [](Api& api, const Json& args) {
         // A call without an argument passes null on, which save_user_config accepts as "nothing
         // to merge"; options_argument would make it an empty object.
         return api.save_user_config(args.is_array() && !args.empty() ? args[0] : Json());
       }},
      {"get_stats", [](Api& api, const Json& args) { return api.get_stats(options_argument(args)); }},
      {"set_history", [](Api& api, const Json& args) { return api.set_history(options_argument(args)); }},
      {"authorize", [](Api& api, const Json& args) { return api.authorize(options_argument(args)); }},
      {"init_db", [](Api& api, const Json& args) { return api.init_db(options_argument(args)); }},
      {"sync", [](Api& api, const Json& args) { return api.sync(options_argument(args)); }},
      {"export", [](Api& api, const Json& args) { return api.export_notes(options_argument(args)); }},
      {"enable_scheduler", [](Api& api, const Json& args) { return api.enable_scheduler(options_argument(args)); }},
      {"disable_scheduler", [](Api& api, const Json&) { return api.disable_scheduler(); }},
      {"get_scheduler_status", [](Api& api, const Json&) { return api.get_scheduler_status(); }},
      {"run_sync_now", [](Api& api, const Json& args) { return api.run_sync_now(options_argument(args)); }},
      {"cancel_task",
       [](Api& api, const Json& args) { return api.cancel_task(args.is_array() && !args.empty() ? args[0] : Json()); }},
      {"get_app_info", [](Api& api, const Json&) { return api.get_app_info(); }},
  };
  return table;
}

}  // namespace

// Members are built in the order of the header: runner, scheduler, _settings, _scheduled_sync. The
// scheduler's completion callback therefore names _scheduled_sync before that object exists.
// Loading the saved schedule can queue a sync at once, so it has to wait for the constructor's
// body, when every member is ready.
Api::Api(TaskRunner& task_runner, std::shared_ptr<Clock> clock)
    : runner(task_runner),
      scheduler(std::make_unique<SchedulerManager>(
          [this](bool success, const std::string& message) { _scheduled_sync.on_sync_complete(success, message); },
          clock, [](std::exception_ptr failure) { return desktop_message(failure).text; })),
      _scheduled_sync(
          *scheduler, _settings, clock,
          [this](const fs::path& database, std::stop_token stop, const std::function<void()>& work) {
            host_scheduled_run(database, stop, work);
          },
          [this](bool success, const std::string& message) {
            // A finished run is reported twice: as a line of text in the log queue and as an event
            // that carries the outcome.
            runner.queues().log.push("[Scheduler] " + message);
            runner.queues().events.push(ScheduleEvent{success, message});
          }) {
  _scheduled_sync.load_scheduler_config();
}

// Members are destroyed in reverse order, so without the explicit reset _scheduled_sync would be
// gone before the scheduler whose callback uses it.
Api::~Api() {
  // A run still under way reports to _scheduled_sync: the scheduler waits for it first.
  scheduler.reset();
}

const std::vector<std::string>& Api::operation_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> list;
    for (const auto& entry : operation_table()) list.push_back(entry.first);
    return list;
  }();
  return names;
}

Json Api::call(const std::string& name, const Json& args) {
  for (const auto& [operation, run] : operation_table()) {
    if (operation != name) continue;
    file_only_logger().info(name + " called");
    try {
      // The try block covers unpacking the arguments as well as the operation itself. A failure
      // inside open_external_url or open_folder does not get here: they catch it themselves and
      // log it as an error instead of a warning. An unknown name leaves the loop and throws
      // outside this block, so it is not turned into an answer.
      return run(*this, args);
    } catch (...) {
      // Refused input and a missing backup file are everyday answers, not faults.
      return failed_result(name + " failed", std::current_exception(), LogLevel::WARNING);
    }
  }
  throw std::invalid_argument("Unknown operation: " + name);
}

Json Api::open_external_url(const std::string& url) {
  try {
    open_url_in_browser(url);
    return ok_result();
  } catch (...) {
    return failed_result("Failed to open external URL", std::current_exception());
  }
}

Json Api::open_folder(const std::string& folder_path) {
  try {
    // The folder is created before it is opened, so an export folder that no export has made yet
    // can be opened too. The answer carries the absolute path.
    const fs::path folder = make_data_folder_path(folder_path);
    open_folder_in_file_manager(folder);
    return Json{{"ok", true}, {"path", folder.string()}};
  } catch (...) {
    return failed_result("Failed to open folder", std::current_exception());
  }
}

Json Api::get_user_config() {
  UserConfig config = read_user_config();
  if (config.contains("token")) {
    config.erase("token");
    try {
      // The token is erased from the stored configuration handed to the function, not by writing
      // back the copy read above, which may be out of date by now. The file is touched only when a
      // token was found.
      update_user_config([](UserConfig& stored) { stored.erase("token"); });
    } catch (const std::exception& error) {
      // The page still gets the configuration without the token.
      desktop_logger().warning(std::string("Could not remove a token from the settings file: ") + error.what());
    }
  }
  return Json{{"ok", true}, {"config", config}};
}

Json Api::save_user_config(const Json& config) {
  if (!config.is_null() && !config.is_object()) throw OptionValueError("The configuration must be a JSON object");
  // The check comes before the update, so a refused value throws while the file is still as it
  // was.
  check_user_settings(config, *scheduler);
  // Keys that are not sent keep their stored value, and a nested object replaces the stored one
  // whole. With {"a": 1, "b": 2} stored, sending {"b": 3, "token": "x"} leaves {"a": 1, "b": 3}. A
  // null configuration only drops a stored token.
  update_user_config([&config](UserConfig& stored) {
    stored.erase("token");
    if (config.is_null()) return;
    for (const auto& [key, value] : config.items()) {
      if (key != "token") stored[key] = value;
    }
  });
  return ok_result();
}

Json Api::get_stats(const Json& opts) {
  SqliteStorage storage(database_of(opts));
  std::int64_t notebooks = 0;
  storage.notebooks().iter_notebooks([&notebooks](evernote::edam::Notebook&&) { ++notebooks; });
  NoteHistory& history = storage.history();
  // A file of an older version has no history yet; its upgrade turns the history on.
  const bool present = history.has_tables();
  // The history is asked for its size only when its tables exist; otherwise a default HistorySize
  // stands in. In the answer below, `!present` is tested first for the same reason, so
  // is_enabled() is not called on a file without the tables.
  const HistorySize size = present ? history.size() : HistorySize{};
  return Json{{"ok", true},
              {"notebooks_count", notebooks},
              {"notes_count", storage.notes().get_notes_count(true)},
              {"trash_count", storage.notes().get_notes_count(false)},
              {"deleted_count", size.deleted_notes},
              {"history_enabled", !present || history.is_enabled()},
              {"history_versions", size.versions},
              {"history_bytes", size.bytes}};
}

Json Api::set_history(const Json& opts) {
  app::ManageHistoryOptions options;
  options.database = database_of(opts).string();
  options.enable = read_flag_option(opts, "enabled", true);
  // The task can run after this call has returned, so it holds its own copy of the options.
  return task_result(runner.start("history", options.database, [options] { app::manage_history(options); }));
}

Json Api::authorize(const Json& opts) {
  // The result is dropped on purpose: reading the fields here makes a bad one fail the call at
  // once instead of the task later. run_sign_in reads them again from its copy of `opts`.
  read_login_options(opts);
  return task_result(runner.start("sign-in", database_of(opts), [this, opts] { run_sign_in(opts); }));
}

Json Api::init_db(const Json& opts) {
  // As in authorize, this only checks the login fields before the task is queued.
  read_login_options(opts);
  return task_result(runner.start("init-db", database_of(opts), [this, opts] { run_init_db(opts); }));
}

Json Api::sync(const Json& opts) {
  app::SyncOptions options = read_sync_options(opts);
  const bool primary_mode = ssl_mode_of(opts);
  // The lambda is mutable because each attempt writes its CA mode into the captured options before
  // it syncs.
  return task_result(runner.start("sync", options.database, [this, options, primary_mode]() mutable {
    run_with_ssl_fallback("sync", primary_mode, [&options](bool mode) {
      options.use_system_ssl_ca = mode;
      app::sync(options);
    });
  }));
}

Json Api::export_notes(const Json& opts) {
  const app::ExportOptions options = read_export_options(opts);
  return task_result(runner.start("export", options.database, [options] {
    // The folder is made only now, when the task runs, so a queued export that is cancelled before
    // it starts leaves no empty folder behind.
    make_data_folder_path(options.output_path);
    app::export_notes(options);
    // The remembered folder is the one automatic exports keep up to date: a past state
    // written elsewhere does not take its place.
    if (options.flags.as_of) return;
    try {
      // This is reached only after the export has returned, so a failed export leaves the
      // remembered folder alone. The path stored is the resolved one, not the text the page sent.
      update_user_config([&options](UserConfig& config) { config["outputDir"] = options.output_path; });
    } catch (const std::exception& error) {
      // The export itself succeeded; only the remembered folder is not updated.
      desktop_logger().warning(std::string("Could not remember the export folder in the settings file: ") +
                               error.what());
    }
  }));
}

Json Api::enable_scheduler(const Json& opts) {
  return _scheduled_sync.enable_scheduler(read_schedule_choice(opts));
}

Json Api::disable_scheduler() { return _scheduled_sync.disable_scheduler(); }

Json Api::get_scheduler_status() { return _scheduled_sync.get_scheduler_status(); }

Json Api::run_sync_now(const Json& opts) {
  return _scheduled_sync.run_sync_now(read_text_option(opts, "database", defaults::DATABASE_NAME));
}

Json Api::cancel_task(const Json& task_id) {
  // 3 passes, while 3.0, "3", null and -1 are refused. An unsigned number too large for long long
  // turns negative in the conversion and is refused as well, so the cast below gets a value that
  // fits.
  if (!task_id.is_number_integer() || task_id.get<long long>() < 0) {
    throw OptionValueError("cancel_task needs the id of a task");
  }
  return Json{{"ok", true}, {"cancelled", runner.cancel(task_id.get<std::uint64_t>())}};
}

Json Api::get_app_info() { return Json{{"ok", true}, {"backends", offered_backends()}}; }

void Api::stop_all() {
  // The scheduler stops first: in the other order a scheduled run could still start after
  // cancel_all had gone through the tasks.
  scheduler->shutdown();
  desktop_logger().info("Scheduler shutdown on window close");
  runner.cancel_all();
}

// Signs in and returns the token without storing it; run_sign_in and run_init_db decide what
// becomes of it. All attempts share one set of options, and the attempt that succeeds sets the
// token.
std::string Api::login(const Json& opts, const std::string& action, bool primary_mode) {
  LoginOptions login = read_login_options(opts);
  std::string token;
  run_with_ssl_fallback(action, primary_mode, [&](bool mode) {
    login.use_system_ssl_ca = mode;
    token = get_auth_token(login);
  });
  return token;
}

void Api::run_sign_in(const Json& opts) {
  const bool primary_mode = ssl_mode_of(opts);
  const std::string token = login(opts, "authorization", primary_mode);
  const fs::path database = database_of(opts);
  // Without a database there is nothing to store the token in, so it is dropped here. A later
  // init-db signs in again unless the page sends a token.
  if (!fs::exists(database)) {
    runner.queues().log.push("INFO: token acquired; run Init DB to create database.");
    return;
  }
  app::ReauthOptions reauth{database.string(), read_login_options(opts)};
  // The database step gets the token just obtained in place of the user name and password, so it
  // has no need to sign in a second time.
  reauth.login.auth_user.reset();
  reauth.login.auth_password.reset();
  reauth.login.auth_token = token;
  try {
    run_with_ssl_fallback("database re-authorization", primary_mode, [&](bool mode) {
      reauth.login.use_system_ssl_ca = mode;
      app::reauth(reauth);
    });
  } catch (const StopRequestedError&) {
    // A stop must pass through unchanged. If the handler below caught it, a cancelled task would
    // be reported as a sign-in that could not be stored.
    throw;
  } catch (...) {
    throw SignInNotStoredError(std::current_exception());
  }
  runner.queues().log.push("INFO: token refreshed in DB: " + database.string());
}

void Api::run_init_db(const Json& opts) {
  const bool primary_mode = ssl_mode_of(opts);
  app::InitDbOptions init{database_of(opts).string(), read_login_options(opts), read_flag_option(opts, "force", false)};
  init.login.auth_token = read_secret_option(opts, "token");
  // A token sent by the page saves the sign-in. Otherwise login runs its own round of attempts
  // before the one for the database; it reads the user name and password from `opts` itself, so
  // clearing them in `init.login` does not affect it.
  if (!init.login.auth_token) init.login.auth_token = login(opts, "authorization for database initialization", primary_mode);
  init.login.auth_user.reset();
  init.login.auth_password.reset();
  run_with_ssl_fallback("database initialization", primary_mode, [&](bool mode) {
    init.login.use_system_ssl_ca = mode;
    app::init_db(init);
  });
}

void Api::persist_ssl_mode(bool use_system_ssl_ca) {
  // The key has the same name as the option ssl_mode_of reads, so the two must change together.
  update_user_config([use_system_ssl_ca](UserConfig& config) { config["use_system_ssl_ca"] = use_system_ssl_ca; });
}

void Api::run_with_ssl_fallback(const std::string& action, bool primary_mode,
                                const std::function<void(bool)>& attempt) {
  // The qualified name is needed: inside the class the plain name finds this member, which hides
  // the free function and takes only three arguments.
  varnholt::run_with_ssl_fallback(action, primary_mode, attempt, [this](bool mode) { persist_ssl_mode(mode); });
}

void Api::host_scheduled_run(const fs::path& database, std::stop_token stop, const std::function<void()>& work) {
  // A scheduled run brings its own stop token, which is passed on with the work.
  runner.run_here(SCHEDULED_SYNC_TASK, database, std::move(stop), work);
}

}  // namespace varnholt
