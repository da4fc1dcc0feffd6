#include "varnholt/desktop/webview_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include "varnholt/common/json_parse.h"
#include "varnholt/common/utf8_util.h"
#include "varnholt/desktop/desktop_logging.h"
#include "varnholt/desktop/log_pump.h"
#include "varnholt/desktop/thread_group.h"

namespace varnholt {
namespace {

constexpr const char* BRIDGE_HANDLER = "varnholt";
// A closing window waits this long at most for its stopping tasks (a command stops at its
// next check, which a network call in flight can delay), and then this long for the
// page's last settings and the calls still running; a page that hangs must not keep it open.
constexpr guint TASKS_WAIT_MS = 15000;
constexpr guint CLOSE_WAIT_MS = 3000;
constexpr guint POLL_MS = 20;
// Asked of the page when the window is to close while tasks run: true when it asks the
// person (and closes the window again once they chose to stop the tasks).
constexpr const char* ASK_BEFORE_CLOSING =
    "typeof window.__onCloseRequest === 'function' ? window.__onCloseRequest() === true : false";
// Told to the page once the window closes: it shows that it waits for the tasks.
constexpr const char* TELL_CLOSING = "window.__onClosing && window.__onClosing()";
// Asked of the page as the window closes: the settings whose save is still pending
// (the window saves them itself), or null.
constexpr const char* TAKE_PENDING_SETTINGS =
    "typeof window.takePendingSettings === 'function' ? window.takePendingSettings() : null";

// Runs `task` on the thread of the default main context (the GTK main loop).
void run_on_main_loop(std::function<void()> task) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The page's side of the bridge: window.varnholt.api.<operation>(...args) posts
// {op, args} as JSON text and resolves with the parsed result or rejects with an Error
// carrying the failure's message.
std::string bridge_script() {
  nlohmann::json names = Api::operation_names();
  return "(() => {\n"
         "  const handler = window.webkit.messageHandlers." + std::string(BRIDGE_HANDLER) + ";\n"
         "  const api = {};\n"
         "  for (const name of " + names.dump() + ") {\n"
         "    api[name] = (...args) => handler.postMessage(JSON.stringify({op: name, args}))\n"
         "      .then((text) => JSON.parse(text), (failure) => {\n"
         "        throw new Error(typeof failure === 'string' ? failure : (failure && failure.message) || String(failure));\n"
         "      });\n"
         "  }\n"
         "  Object.defineProperty(window, 'varnholt', {value: Object.freeze({api: Object.freeze(api)})});\n"
         "})();\n";
}

std::string without_fragment(std::string_view uri) { return std::string(uri.substr(0, uri.find('#'))); }

// "scheme://host:port/" of an http(s) URL, empty for other URLs.
std::string origin_of(const std::string& url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return "";
  const std::size_t path = url.find('/', url.find("//") + 2);
  return path == std::string::npos ? url + "/" : url.substr(0, path + 1);
}

// Content rules for the engine: every load is blocked except the page's own files and, in
// development, its server. The page's own policy says the same; this holds whatever a
// page says.
std::string content_rules(const std::string& page_url) {
  Json rules = Json::array();
  rules.push_back({{"trigger", {{"url-filter", ".*"}}}, {"action", {{"type", "block"}}}});
  rules.push_back({{"trigger", {{"url-filter", "^file:"}}}, {"action", {{"type", "ignore-previous-rules"}}}});
  const std::string origin = origin_of(page_url);
  if (!origin.empty()) {
    std::string pattern = "^";
    for (char c : origin) {
      if (std::string_view(".*+?^$()[]{}|\\/").find(c) != std::string_view::npos) pattern += '\\';
      pattern += c;
    }
    rules.push_back({{"trigger", {{"url-filter", pattern}}}, {"action", {{"type", "ignore-previous-rules"}}}});
  }
  return rules.dump();
}

// A script to run in the page and the thread waiting for its value.
struct Evaluation {
  std::string script;
  std::promise<nlohmann::json> result;
  bool answered = false;  // under Impl::evaluations_mutex
};

// The JSON value of a script's result; null for undefined, null, what JSON cannot hold
// and what is nested too deep to be handled.
nlohmann::json json_of(JSCValue* value) {
  nlohmann::json answer;
  if (jsc_value_is_undefined(value) || jsc_value_is_null(value)) return answer;
  gchar* json = jsc_value_to_json(value, 0);
  if (json) answer = parse_json(json);
  g_free(json);
  return answer.is_discarded() ? nlohmann::json() : answer;
}

}  // namespace

struct WebViewWindow::Impl {
  Impl(const WindowSettings& window_settings, Api& bridge) : settings(window_settings), api(bridge) {}

  // The application's own page (or, in development, its server's origin).
  bool is_own_page(const char* uri) const {
    if (uri == nullptr) return false;
    const std::string address = without_fragment(uri);
    if (address == without_fragment(settings.url)) return true;
    const std::string origin = origin_of(settings.url);
    return !origin.empty() && address.starts_with(origin);
  }

  void create();
  void install_content_rules_then_load();
  void reply_from_worker(JSCValue* message, WebKitScriptMessageReply* reply, const std::string& request);
  void mark_page_ready();
  // Starts an evaluation on the main loop; false when the window is closing.
  bool begin_evaluation(const std::shared_ptr<Evaluation>& evaluation);
  // Settles an evaluation that is still waiting; later answers are dropped.
  void answer(const std::shared_ptr<Evaluation>& evaluation, std::function<void(std::promise<nlohmann::json>&)> set);
  // Closing: asked for by the person or the page. With tasks that run and were not asked
  // to stop, the page asks the person first; then the tasks stop and are waited for,
  // the page's pending settings are saved and the running calls end, each wait bounded.
  void request_close();
  void ask_page_before_closing();
  void begin_close();
  void wait_then(guint limit_ms, std::function<bool()> done, std::function<void()> next);
  void end_wait();
  void save_pending_settings_then_finish();
  void finish_close_when_calls_end();
  void save_pending_settings(const nlohmann::json& settings);
  void finish_close();
  void run_closing_handler();
  bool has_unstopped_tasks() const;

  WindowSettings settings;
  Api& api;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::function<void()> closing;
  std::function<void()> loaded;
  bool page_ready_set = false;
  // Bridge calls whose worker has not finished yet; the workers are owned by bridge_calls.
  std::atomic<int> calls_in_flight = 0;
  ThreadGroup bridge_calls;
  bool asking = false;
  bool close_started = false;
  bool close_finished = false;
  GCancellable* close_cancel = nullptr;
  // The current bounded wait of the close: its deadline and its poll.
  guint wait_deadline = 0;
  guint wait_poll = 0;
  std::function<bool()> wait_done;
  std::function<void()> wait_next;
  // Evaluations from other threads: they wait for the page, and fail once the window closes.
  std::mutex evaluations_mutex;
  std::condition_variable evaluations_cv;
  bool evaluations_ready = false;
  bool evaluations_closed = false;
  std::set<std::shared_ptr<Evaluation>> evaluations;
};

namespace {

using Impl = WebViewWindow::Impl;

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (!impl->is_own_page(webkit_web_view_get_uri(impl->view))) {
    webkit_script_message_reply_return_error_message(reply, "The bridge serves only the application's page");
    return TRUE;
  }
  gchar* text = jsc_value_to_string(message);
  const std::string request = text ? text : "";
  g_free(text);
  impl->reply_from_worker(message, reply, request);
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (impl->is_own_page(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    desktop_logger().warning(std::string("Navigation refused: ") + (uri ? uri : ""));
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (event != WEBKIT_LOAD_FINISHED || impl->page_ready_set) return;
  if (!impl->is_own_page(webkit_web_view_get_uri(view))) return;
  impl->page_ready_set = true;
  impl->mark_page_ready();
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer data) {
  return static_cast<Impl*>(data)->settings.debug ? FALSE : TRUE;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<Impl*>(data)->request_close();
  return TRUE;  // destroyed by finish_close
}

// The page or its driver asked to close the window: as if the person closed it.
void on_view_close(WebKitWebView*, gpointer data) { static_cast<Impl*>(data)->request_close(); }

void on_close_answer(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  auto* impl = static_cast<Impl*>(data);
  impl->asking = false;
  const bool page_asks = value != nullptr && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  if (!page_asks) impl->begin_close();
}

void on_pending_settings(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    // Cancelled once the window has closed without it: nothing of the window may be touched.
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (!cancelled) desktop_logger().warning(std::string("Pending settings not read: ") + error->message);
    g_error_free(error);
    if (!cancelled) static_cast<Impl*>(data)->finish_close_when_calls_end();
    return;
  }
  const nlohmann::json settings = json_of(value);
  g_object_unref(value);
  auto* impl = static_cast<Impl*>(data);
  impl->save_pending_settings(settings);
  impl->finish_close_when_calls_end();
}

WebKitWebView* on_create_web_view_for_automation(WebKitAutomationSession*, gpointer data) {
  return static_cast<Impl*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "varnholt-desktop");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view_for_automation), data);
}

void on_content_rules_saved(GObject* source, GAsyncResult* result, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  auto* store = WEBKIT_USER_CONTENT_FILTER_STORE(source);
  GError* error = nullptr;
  if (WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(store, result, &error)) {
    webkit_user_content_manager_add_filter(impl->content, filter);
    webkit_user_content_filter_unref(filter);
  } else {
    desktop_logger().warning(std::string("Content rules not installed: ") + (error ? error->message : "unknown error"));
    if (error) g_error_free(error);
  }
  g_object_unref(store);
  webkit_web_view_load_uri(impl->view, impl->settings.url.c_str());
}

// The evaluation started by Impl::begin_evaluation; `data` is its Pending.
struct Pending {
  Impl* impl;
  std::shared_ptr<Evaluation> evaluation;
};

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    const std::string message = error ? error->message : "evaluation failed";
    if (error) g_error_free(error);
    pending->impl->answer(pending->evaluation, [&message](std::promise<nlohmann::json>& promise) {
      promise.set_exception(std::make_exception_ptr(ScriptEvaluationError(message)));
    });
    return;
  }
  nlohmann::json answer = json_of(value);
  g_object_unref(value);
  pending->impl->answer(pending->evaluation,
                        [&answer](std::promise<nlohmann::json>& promise) { promise.set_value(std::move(answer)); });
}

}  // namespace

void Impl::create() {
  context = webkit_web_context_new_ephemeral();
  if (settings.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
  }
  content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, BRIDGE_HANDLER, nullptr);
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + BRIDGE_HANDLER).c_str(),
                   G_CALLBACK(on_script_message), this);
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                      "is-controlled-by-automation", settings.automation ? TRUE : FALSE, nullptr));
  WebKitSettings* web_settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(web_settings, settings.debug ? TRUE : FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), this);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), this);

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), settings.width, settings.height);
  gtk_widget_set_size_request(window, settings.min_width, settings.min_height);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), this);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  install_content_rules_then_load();
}

void Impl::run_closing_handler() {
  if (!closing) return;
  try {
    closing();
  } catch (const std::exception&) {
    desktop_logger().error("Error in the closing handler", std::current_exception());
  }
}

bool Impl::has_unstopped_tasks() const {
  const auto tasks = api.runner.active();
  return std::any_of(tasks.begin(), tasks.end(), [](const TaskInfo& task) { return !task.stopping; });
}

void Impl::request_close() {
  if (close_started || asking) return;
  if (page_ready_set && has_unstopped_tasks()) {
    ask_page_before_closing();
  } else {
    begin_close();
  }
}

void Impl::ask_page_before_closing() {
  asking = true;
  webkit_web_view_evaluate_javascript(view, ASK_BEFORE_CLOSING, -1, nullptr, nullptr, nullptr, on_close_answer, this);
}

void Impl::begin_close() {
  if (close_started) return;
  close_started = true;
  close_cancel = g_cancellable_new();
  run_closing_handler();
  if (page_ready_set) {
    webkit_web_view_evaluate_javascript(view, TELL_CLOSING, -1, nullptr, nullptr, close_cancel, nullptr, nullptr);
  }
  wait_then(
      TASKS_WAIT_MS, [this] { return api.runner.active().empty(); },
      [this] { save_pending_settings_then_finish(); });
}

// Calls `next` once `done` holds, or after `limit_ms` at the latest.
void Impl::wait_then(guint limit_ms, std::function<bool()> done, std::function<void()> next) {
  if (done()) {
    next();
    return;
  }
  wait_done = std::move(done);
  wait_next = std::move(next);
  wait_deadline = g_timeout_add(
      limit_ms,
      [](gpointer data) -> gboolean {
        auto* impl = static_cast<Impl*>(data);
        impl->wait_deadline = 0;
        desktop_logger().warning("The window stopped waiting before everything had ended");
        impl->end_wait();
        return G_SOURCE_REMOVE;
      },
      this);
  wait_poll = g_timeout_add(
      POLL_MS,
      [](gpointer data) -> gboolean {
        auto* impl = static_cast<Impl*>(data);
        if (!impl->wait_done()) return G_SOURCE_CONTINUE;
        impl->wait_poll = 0;
        impl->end_wait();
        return G_SOURCE_REMOVE;
      },
      this);
}

void Impl::end_wait() {
  for (guint* source : {&wait_deadline, &wait_poll}) {
    if (*source) g_source_remove(*source);
    *source = 0;
  }
  const std::function<void()> next = std::move(wait_next);
  next();
}

void Impl::save_pending_settings_then_finish() {
  if (!page_ready_set) {
    finish_close();
    return;
  }
  webkit_web_view_evaluate_javascript(view, TAKE_PENDING_SETTINGS, -1, nullptr, nullptr, close_cancel,
                                      on_pending_settings, this);
}

void Impl::save_pending_settings(const nlohmann::json& settings) {
  if (!settings.is_object()) return;
  try {
    api.save_user_config(settings);
  } catch (const std::exception&) {
    desktop_logger().error("The last settings could not be saved", std::current_exception());
  }
}

void Impl::finish_close_when_calls_end() {
  wait_then(
      CLOSE_WAIT_MS, [this] { return calls_in_flight == 0; }, [this] { finish_close(); });
}

void Impl::finish_close() {
  if (close_finished) return;
  close_finished = true;
  g_cancellable_cancel(close_cancel);
  g_clear_object(&close_cancel);
  {
    std::lock_guard lock(evaluations_mutex);
    evaluations_closed = true;
    for (const auto& evaluation : evaluations) {
      evaluation->answered = true;
      evaluation->result.set_exception(std::make_exception_ptr(ScriptEvaluationError("The window has closed")));
    }
    evaluations.clear();
  }
  evaluations_cv.notify_all();
  gtk_widget_destroy(window);
}

void Impl::install_content_rules_then_load() {
  const std::string folder = std::string(g_get_user_cache_dir()) + "/varnholt/content-rules";
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(folder.c_str());
  const std::string rules = content_rules(settings.url);
  GBytes* source = g_bytes_new(rules.data(), rules.size());
  webkit_user_content_filter_store_save(store, "page", source, nullptr, on_content_rules_saved, this);
  g_bytes_unref(source);
}

void Impl::reply_from_worker(JSCValue* message, WebKitScriptMessageReply* reply, const std::string& request) {
  // The message's context makes the reply value; both stay referenced until the reply.
  g_object_ref(message);
  webkit_script_message_reply_ref(reply);
  ++calls_in_flight;
  bridge_calls.start([this, message, reply, request] {
    std::string result;
    std::string failure;
    bool ok = false;
    try {
      // A call nested too deep is refused as a malformed one is.
      const Json call = parse_json_or_throw<Json>(request);
      result = ascii_json(api.call(call.at("op").get<std::string>(), call.value("args", Json::array())));
      ok = true;
    } catch (const std::exception& error) {
      failure = repair_utf8(error.what());
    }
    --calls_in_flight;
    run_on_main_loop([message, reply, ok, result = std::move(result), failure = std::move(failure)] {
      if (ok) {
        JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), result.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(reply, failure.c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(message);
    });
  });
}

void Impl::mark_page_ready() {
  {
    std::lock_guard lock(evaluations_mutex);
    evaluations_ready = true;
  }
  evaluations_cv.notify_all();
}

bool Impl::begin_evaluation(const std::shared_ptr<Evaluation>& evaluation) {
  std::unique_lock lock(evaluations_mutex);
  // Scripts go to the page, not to what comes before it.
  evaluations_cv.wait(lock, [this] { return evaluations_ready || evaluations_closed; });
  if (evaluations_closed) return false;
  evaluations.insert(evaluation);
  run_on_main_loop([this, evaluation] {
    {
      std::lock_guard lock(evaluations_mutex);
      if (evaluation->answered) return;  // failed by the close: the view may be gone
    }
    webkit_web_view_evaluate_javascript(view, evaluation->script.c_str(), -1, nullptr, nullptr, nullptr, on_evaluated,
                                        new Pending{this, evaluation});
  });
  return true;
}

void Impl::answer(const std::shared_ptr<Evaluation>& evaluation,
                  std::function<void(std::promise<nlohmann::json>&)> set) {
  std::lock_guard lock(evaluations_mutex);
  if (evaluation->answered) return;
  evaluation->answered = true;
  evaluations.erase(evaluation);
  set(evaluation->result);
}

WebViewWindow::WebViewWindow(const WindowSettings& settings, Api& api) : _impl(std::make_unique<Impl>(settings, api)) {
  _impl->create();
}

WebViewWindow::~WebViewWindow() = default;

bool WebViewWindow::set_icon(const std::filesystem::path& image) {
  return gtk_window_set_icon_from_file(GTK_WINDOW(_impl->window), image.c_str(), nullptr) == TRUE;
}

void WebViewWindow::present() { gtk_window_present(GTK_WINDOW(_impl->window)); }

void WebViewWindow::on_closing(std::function<void()> handler) { _impl->closing = std::move(handler); }

void WebViewWindow::run(std::function<void()> on_loaded) {
  _impl->loaded = std::move(on_loaded);
  gtk_widget_show_all(_impl->window);
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* impl = static_cast<Impl*>(data);
        if (impl->loaded) impl->loaded();
        return G_SOURCE_REMOVE;
      },
      _impl.get());
  gtk_main();
  _impl->bridge_calls.join_all();
}

nlohmann::json WebViewWindow::evaluate_js(const std::string& script) {
  if (g_main_context_is_owner(g_main_context_default())) {
    throw ScriptEvaluationError("Scripts cannot be awaited on the window's own thread");
  }
  auto evaluation = std::make_shared<Evaluation>();
  evaluation->script = script;
  std::future<nlohmann::json> answer = evaluation->result.get_future();
  if (!_impl->begin_evaluation(evaluation)) throw ScriptEvaluationError("The window has closed");
  return answer.get();
}

}  // namespace varnholt
