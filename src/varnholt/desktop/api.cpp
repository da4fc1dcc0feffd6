#include "varnholt/desktop/api.h"

#include <filesystem>
#include <stdexcept>
#include <utility>

#include "varnholt/app/commands.h"
#include "varnholt/app/login.h"
#include "varnholt/common/command_context.h"
#include "varnholt/common/config_defaults.h"
#include "varnholt/desktop/data_folder.h"
#include "varnholt/desktop/desktop_interaction.h"
#include "varnholt/desktop/desktop_logging.h"
#include "varnholt/desktop/output_capture.h"
#include "varnholt/desktop/platform_launcher.h"
#include "varnholt/desktop/ssl_fallback.h"
#include "varnholt/desktop/task_name.h"
#include "varnholt/desktop/user_config.h"
#include "varnholt/storage/note_storage.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;
namespace defaults = config_defaults;

// The login fields that the page may send to authorize and init_db; the CA mode is set
// by each attempt of the trust-store fallback.
LoginOptions read_login_options(const Json& opts) {
  LoginOptions login;
  login.auth_user = read_secret_option(opts, "user");
  login.auth_password = read_secret_option(opts, "password");
  login.auth_oauth_port = read_int_option(opts, "oauth_port", defaults::OAUTH_LOCAL_PORT);
  login.auth_oauth_host = read_text_option(opts, "oauth_host", desktop_defaults::OAUTH_HOST);
  login.backend = read_text_option(opts, "backend", defaults::BACKEND);
  login.network_retry_count = read_int_option(opts, "network_retry_count", desktop_defaults::NETWORK_RETRY_COUNT);
  login.custom_api_data = read_secret_option(opts, "api_data");
  return login;
}

fs::path database_of(const Json& opts) {
  return resolve_database_path(read_text_option(opts, "database", defaults::DATABASE_NAME));
}

bool ssl_mode_of(const Json& opts) {
  return read_flag_option(opts, "use_system_ssl_ca", desktop_defaults::USE_SYSTEM_SSL_CA);
}

const std::string& text_argument(const Json& args, std::size_t index, const std::string& operation) {
  if (!args.is_array() || args.size() <= index || !args[index].is_string()) {
    throw std::invalid_argument(operation + " needs a text argument");
  }
  return args[index].get_ref<const std::string&>();
}

// The options object of a call; a call without one gets the defaults.
Json options_argument(const Json& args) {
  if (!args.is_array() || args.empty() || args[0].is_null()) return Json::object();
  if (!args[0].is_object()) throw std::invalid_argument("The options must be a JSON object");
  return args[0];
}

Json ok_result() { return Json{{"ok", true}}; }

Json failed_result(const std::string& log_message, const std::exception& error) {
  desktop_logger().error(log_message, std::current_exception());
  return Json{{"ok", false}, {"error", error.what()}};
}

// The answer of `operation`; a failure becomes {ok: false, error}, logged as `log_message`.
Json answer_or_failure(const std::string& log_message, const std::function<Json()>& operation) {
  try {
    return operation();
  } catch (const std::exception& error) {
    return failed_result(log_message, error);
  }
}

using Operation = std::function<Json(Api&, const Json& args)>;

const std::vector<std::pair<std::string, Operation>>& operation_table() {
  static const std::vector<std::pair<std::string, Operation>> table{
      {"open_external_url",
       [](Api& api, const Json& args) { return api.open_external_url(text_argument(args, 0, "open_external_url")); }},
      {"open_folder", [](Api& api, const Json& args) { return api.open_folder(text_argument(args, 0, "open_folder")); }},
      {"get_user_config", [](Api& api, const Json&) { return api.get_user_config(); }},
      {"save_user_config",
       [](Api& api, const Json& args) {
         return api.save_user_config(args.is_array() && !args.empty() ? args[0] : Json());
       }},
      {"get_stats", [](Api& api, const Json& args) { return api.get_stats(options_argument(args)); }},
      {"authorize", [](Api& api, const Json& args) { return api.authorize(options_argument(args)); }},
      {"init_db", [](Api& api, const Json& args) { return api.init_db(options_argument(args)); }},
      {"sync", [](Api& api, const Json& args) { return api.sync(options_argument(args)); }},
      {"export", [](Api& api, const Json& args) { return api.export_notes(options_argument(args)); }},
      {"enable_scheduler", [](Api& api, const Json& args) { return api.enable_scheduler(options_argument(args)); }},
      {"disable_scheduler", [](Api& api, const Json&) { return api.disable_scheduler(); }},
      {"get_scheduler_status", [](Api& api, const Json&) { return api.get_scheduler_status(); }},
      {"run_sync_now", [](Api& api, const Json& args) { return api.run_sync_now(options_argument(args)); }},
  };
  return table;
}

}  // namespace

void run_with_command_context(const std::function<void()>& command) {
  CommandContext context;
  context.root = RootOptions{/*quiet=*/false, /*verbose=*/true, /*log_file=*/std::nullopt};
  context.interaction = std::make_shared<DesktopInteraction>();
  context.progress = captured_progress();  // null outside a capture: the process-wide hook decides
  context.task_name = current_task_name();
  CommandScope scope(std::move(context));
  command();
}

Api::Api(TaskRunner& task_runner, std::shared_ptr<Clock> clock)
    : runner(task_runner),
      scheduler(std::make_unique<SchedulerManager>(
          [this](bool success, const std::string& message) { _scheduled_sync.on_sync_complete(success, message); },
          clock)),
      _scheduled_sync(*scheduler, runner.queues().log, clock, [this](bool mode) { persist_ssl_mode(mode); }) {
  _scheduled_sync.load_scheduler_config();
}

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
    if (operation == name) return run(*this, args);
  }
  throw std::invalid_argument("Unknown operation: " + name);
}

Json Api::open_external_url(const std::string& url) {
  try {
    open_url_in_browser(url);
    return ok_result();
  } catch (const std::exception& error) {
    return failed_result("Failed to open external URL", error);
  }
}

Json Api::open_folder(const std::string& folder_path) {
  try {
    const fs::path folder = make_data_folder_path(folder_path);
    open_folder_in_file_manager(folder);
    return Json{{"ok", true}, {"path", folder.string()}};
  } catch (const std::exception& error) {
    return failed_result("Failed to open folder", error);
  }
}

Json Api::get_user_config() {
  desktop_logger().info("get_user_config called");
  UserConfig config = read_user_config();
  if (config.contains("token")) {
    config.erase("token");
    try {
      update_user_config([](UserConfig& stored) { stored.erase("token"); });
    } catch (const std::exception& error) {
      // The page still gets the configuration without the token.
      desktop_logger().warning(std::string("Could not remove a token from the settings file: ") + error.what());
    }
  }
  return Json{{"ok", true}, {"config", config}};
}

Json Api::save_user_config(const Json& config) {
  desktop_logger().info("save_user_config called");
  if (!config.is_null() && !config.is_object()) throw std::invalid_argument("The configuration must be a JSON object");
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
  return Json{{"ok", true},
              {"notebooks_count", notebooks},
              {"notes_count", storage.notes().get_notes_count(true)},
              {"trash_count", storage.notes().get_notes_count(false)}};
}

std::string Api::login(const Json& opts, const std::string& action, bool primary_mode) {
  LoginOptions login = read_login_options(opts);
  std::string token;
  run_with_ssl_fallback(action, primary_mode, [&](bool mode) {
    login.use_system_ssl_ca = mode;
    run_with_command_context([&] { token = get_auth_token(login); });
  });
  return token;
}

Json Api::authorize(const Json& opts) {
  desktop_logger().info("authorize called");
  std::optional<std::string> not_stored;
  capture_output(runner.queues(), [&] {
    const bool primary_mode = ssl_mode_of(opts);
    const std::string token = login(opts, "authorization", primary_mode);
    const fs::path database = database_of(opts);
    try {
      if (!fs::exists(database)) {
        runner.queues().log.push("INFO: token acquired; run Init DB to create database.");
        return;
      }
      app::ReauthOptions reauth{database.string(), read_login_options(opts)};
      reauth.login.auth_user.reset();
      reauth.login.auth_password.reset();
      reauth.login.auth_token = token;
      run_with_ssl_fallback("database re-authorization", primary_mode, [&](bool mode) {
        reauth.login.use_system_ssl_ca = mode;
        run_with_command_context([&] { app::reauth(reauth); });
      });
      runner.queues().log.push("INFO: token refreshed in DB: " + database.string());
    } catch (const std::exception& error) {
      // The login itself worked; a database that refuses the token keeps its own.
      not_stored = error.what();
      desktop_logger().warning("The new login was not stored in " + database.string() + ": " + *not_stored);
    }
  });
  if (not_stored) {
    return Json{{"ok", true}, {"warning", "Signed in, but the backup file keeps its old login: " + *not_stored}};
  }
  return ok_result();
}

Json Api::init_db(const Json& opts) {
  desktop_logger().info("init_db called");
  runner.start("init-db", [this, opts] { run_init_db(opts); });
  return ok_result();
}

Json Api::sync(const Json& opts) {
  desktop_logger().info("sync called");
  runner.start("sync", [this, opts] { run_sync(opts); });
  return ok_result();
}

Json Api::export_notes(const Json& opts) {
  desktop_logger().info("export called");
  runner.start("export", [this, opts] { run_export(opts); });
  return ok_result();
}

Json Api::enable_scheduler(const Json& opts) {
  desktop_logger().info("enable_scheduler called");
  return answer_or_failure("Failed to enable scheduler", [&] { return _scheduled_sync.enable_scheduler(opts); });
}

Json Api::disable_scheduler() {
  desktop_logger().info("disable_scheduler called");
  return answer_or_failure("Failed to disable scheduler", [&] { return _scheduled_sync.disable_scheduler(); });
}

Json Api::get_scheduler_status() {
  desktop_logger().info("get_scheduler_status called");
  return answer_or_failure("Failed to get scheduler status", [&] { return _scheduled_sync.get_scheduler_status(); });
}

Json Api::run_sync_now(const Json& opts) {
  desktop_logger().info("run_sync_now called");
  return answer_or_failure("Failed to run sync now", [&] { return _scheduled_sync.run_sync_now(opts); });
}

void Api::run_init_db(const Json& opts) {
  const bool primary_mode = ssl_mode_of(opts);
  app::InitDbOptions init{database_of(opts).string(), read_login_options(opts),
                              read_flag_option(opts, "force", false)};
  init.login.auth_token = read_secret_option(opts, "token");
  if (!init.login.auth_token) init.login.auth_token = login(opts, "authorization for database initialization", primary_mode);
  init.login.auth_user.reset();
  init.login.auth_password.reset();
  run_with_ssl_fallback("database initialization", primary_mode, [&](bool mode) {
    init.login.use_system_ssl_ca = mode;
    run_with_command_context([&] { app::init_db(init); });
  });
}

void Api::run_sync(const Json& opts) {
  app::SyncOptions options;
  options.database = database_of(opts).string();
  options.max_chunk_results = read_int_option(opts, "max_chunk_results", desktop_defaults::MAX_CHUNK_RESULTS);
  options.max_download_workers =
      read_int_option(opts, "max_download_workers", desktop_defaults::MAX_DOWNLOAD_WORKERS);
  options.download_cache_memory_limit =
      read_int_option(opts, "download_cache_memory_limit", defaults::SYNC_DOWNLOAD_CACHE_MEMORY_LIMIT);
  options.network_retry_count = read_int_option(opts, "network_retry_count", desktop_defaults::NETWORK_RETRY_COUNT);
  options.include_tasks = read_flag_option(opts, "include_tasks", false);
  options.token = read_secret_option(opts, "token");
  if (!options.token) options.token = read_secret_option(opts, "token_one_off");
  run_with_ssl_fallback("sync", ssl_mode_of(opts), [&](bool mode) {
    options.use_system_ssl_ca = mode;
    run_with_command_context([&] { app::sync(options); });
  });
}

void Api::run_export(const Json& opts) {
  app::ExportOptions options;
  options.database = database_of(opts).string();
  NoteExporterOptions& flags = options.flags;
  for (const auto& [key, field] : export_flags()) flags.*field = read_flag_option(opts, key, false);
  flags.filter_notebooks = read_text_list_option(opts, "notebooks");
  flags.filter_tags = read_text_list_option(opts, "tags");
  const fs::path output = make_data_folder_path(read_text_option(opts, "output_path", desktop_defaults::OUTPUT_PATH));
  options.output_path = output.string();
  run_with_command_context([&] { app::export_notes(options); });
  try {
    update_user_config([&output](UserConfig& config) { config["outputDir"] = output.string(); });
  } catch (const std::exception& error) {
    // The export itself succeeded; only the remembered folder is not updated.
    desktop_logger().warning(std::string("Could not remember the export folder in the settings file: ") + error.what());
  }
}

void Api::persist_ssl_mode(bool use_system_ssl_ca) {
  update_user_config([use_system_ssl_ca](UserConfig& config) { config["use_system_ssl_ca"] = use_system_ssl_ca; });
}

void Api::run_with_ssl_fallback(const std::string& action, bool primary_mode,
                                 const std::function<void(bool)>& attempt) {
  varnholt::run_with_ssl_fallback(action, primary_mode, attempt,
                                   [this](bool mode) { persist_ssl_mode(mode); });
}

}  // namespace varnholt
