#include "varnholt/service/cli_app_auth_oauth.h"

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "varnholt/common/cli_app_util.h"
#include "varnholt/common/log_util.h"
#include "varnholt/service/network_errors.h"

namespace varnholt {
namespace {

const Logger& logger() { return get_logger("cli_app_auth_oauth"); }

constexpr auto CALLBACK_POLL_INTERVAL = std::chrono::milliseconds(100);

// httplib's own socket options add SO_REUSEPORT, which would let a second login share
// the port silently; plain address reuse is what the server needs. Close-on-exec keeps
// the socket out of the browser started meanwhile.
void callback_socket_options(int sock) {
  const int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  fcntl(sock, F_SETFD, fcntl(sock, F_GETFD) | FD_CLOEXEC);
}

// Exposes the listening socket so that a server that never ran can still close it.
class CallbackServer : public httplib::Server {
 public:
  void close_unused_socket() {
    const int sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) ::close(sock);
  }
};

// Ctrl+C while waiting for the browser: noted here so that the server is shut down and
// its thread joined before the process ends the way an interruption always ends it.
volatile sig_atomic_t interrupted = 0;

extern "C" void note_interrupt(int) { interrupted = 1; }

class InterruptWatch {
 public:
  InterruptWatch() {
    interrupted = 0;
    struct sigaction action {};
    action.sa_handler = note_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, nullptr, &_previous);
    // An ignored SIGINT (a background job) stays ignored.
    _installed = _previous.sa_handler != SIG_IGN && sigaction(SIGINT, &action, nullptr) == 0;
  }
  ~InterruptWatch() { restore(); }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  bool triggered() const { return interrupted != 0; }

  // Hands the interruption on to the handler that was there before.
  void reraise() {
    restore();
    raise(SIGINT);
  }

 private:
  void restore() {
    if (_installed) sigaction(SIGINT, &_previous, nullptr);
    _installed = false;
  }

  struct sigaction _previous {};
  bool _installed = false;
};

// run() on a thread of its own; leaving the scope shuts the server down and joins.
class ServingThread {
 public:
  explicit ServingThread(StoppableHTTPServer& server) : _server(server), _thread([&server] { server.run(); }) {}
  ~ServingThread() {
    _server.shutdown();
    _thread.join();
  }
  ServingThread(const ServingThread&) = delete;
  ServingThread& operator=(const ServingThread&) = delete;

 private:
  StoppableHTTPServer& _server;
  std::thread _thread;
};

#ifdef __APPLE__
constexpr const char* URL_OPENER = "open";
#else
constexpr const char* URL_OPENER = "xdg-open";
#endif

// The opener's absolute path from PATH; empty entries (the current folder) are skipped.
std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view entries = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!entries.empty()) {
    const std::size_t colon = entries.find(':');
    const std::string_view dir = entries.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      const std::string candidate = std::string(dir) + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    entries.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Starts the platform's URL opener directly (no shell) in a detached grandchild, so
// nobody waits for it and it leaves no zombie; its outcome is ignored.
void open_in_browser(const std::string& url) {
  const std::optional<std::string> opener = find_program(URL_OPENER);
  if (!opener) {
    logger().debug(std::string("No ") + URL_OPENER + " found to open the browser.");
    return;
  }
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  char* const argv[] = {const_cast<char*>(opener->c_str()), const_cast<char*>(url.c_str()), nullptr};
  const pid_t child = fork();
  if (child == 0) {
    if (fork() == 0) {
      setsid();
      if (devnull >= 0) {
        dup2(devnull, STDIN_FILENO);
        dup2(devnull, STDOUT_FILENO);
        dup2(devnull, STDERR_FILENO);
      }
      close_range(3, ~0U, 0);
      execv(argv[0], argv);
      _exit(127);
    }
    _exit(0);
  }
  if (child > 0) waitpid(child, nullptr, 0);
  if (devnull >= 0) ::close(devnull);
}

void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

struct OtaState {
  std::mutex mutex;
  OtaProvider provider;
};

OtaState& ota_state() {
  static OtaState state;
  return state;
}

}  // namespace

// --- StoppableHTTPServer ------------------------------------------------------------

struct StoppableHTTPServer::State {
  CallbackServer server;
  mutable std::mutex mutex;
  std::condition_variable finished_changed;
  std::string callback_response;
  bool stopping = false;
  bool running = false;
  bool finished = false;
};

// GET only: a callback target is recorded and answered with the closing page; every
// other path gets an empty 404 and the server keeps serving.
class StoppableHTTPServer::CallbackHandler {
 public:
  explicit CallbackHandler(State& state) : _state(state) {}

  void operator()(const httplib::Request& request, httplib::Response& response) const {
    if (!request.target.starts_with(std::string(OAUTH_CALLBACK_PATH) + "?")) {
      response.status = 404;
      return;
    }
    {
      std::lock_guard lock(_state.mutex);
      if (_state.callback_response.empty()) _state.callback_response = request.target;
    }
    response.status = 200;
    response.set_content(OAUTH_CALLBACK_PAGE, "text/html");
  }

 private:
  State& _state;
};

StoppableHTTPServer::StoppableHTTPServer(const std::string& bind_host, int port) : _state(std::make_unique<State>()) {
  httplib::Server& server = _state->server;
  server.new_task_queue = [] { return new httplib::ThreadPool(1); };
  server.set_keep_alive_max_count(1);
  server.set_socket_options(callback_socket_options);
  server.Get(".*", CallbackHandler(*_state));
  if (!server.bind_to_port(bind_host, port)) {
    throw NetworkError("Cannot listen on " + bind_host + ":" + std::to_string(port) +
                       " for the OAuth callback (address in use or unavailable).");
  }
  logger().debug("OAuth callback server listening on " + bind_host + ":" + std::to_string(port));
}

StoppableHTTPServer::~StoppableHTTPServer() {
  shutdown();
  _state->server.close_unused_socket();
}

void StoppableHTTPServer::run() {
  {
    std::lock_guard lock(_state->mutex);
    if (_state->stopping || _state->running) return;
    _state->running = true;
  }
  _state->server.listen_after_bind();
  std::lock_guard lock(_state->mutex);
  _state->finished = true;
  _state->finished_changed.notify_all();
}

void StoppableHTTPServer::shutdown() {
  std::unique_lock lock(_state->mutex);
  _state->stopping = true;
  // run() may not have reached its accept loop yet, where stop() has no effect: repeat.
  while (_state->running && !_state->finished) {
    lock.unlock();
    _state->server.stop();
    lock.lock();
    _state->finished_changed.wait_for(lock, std::chrono::milliseconds(10), [this] { return _state->finished; });
  }
}

std::string StoppableHTTPServer::callback_response() const {
  std::lock_guard lock(_state->mutex);
  return _state->callback_response;
}

// --- EvernoteOAuthCallbackHandler ---------------------------------------------------

EvernoteOAuthCallbackHandler::EvernoteOAuthCallbackHandler(EvernoteOAuthClient& client, std::string server_host,
                                                           int server_port)
    : _client(client), _server_host(std::move(server_host)), _server_port(server_port) {}

std::string EvernoteOAuthCallbackHandler::get_oauth_url() {
  return _client.get_authorize_url("http://" + _server_host + ":" + std::to_string(_server_port) +
                                   OAUTH_CALLBACK_PATH);
}

std::string EvernoteOAuthCallbackHandler::wait_for_token(const std::function<void()>& on_listening) {
  return _client.get_access_token(_wait_for_callback(on_listening));
}

std::string EvernoteOAuthCallbackHandler::_wait_for_callback(const std::function<void()>& on_listening) {
  // In a container the browser reaches us through a published port, not the loopback.
  const std::string bind_host = is_inside_docker() ? "0.0.0.0" : _server_host;
  StoppableHTTPServer server(bind_host, _server_port);
  InterruptWatch interrupt;
  std::string response;
  {
    ServingThread serving(server);
    if (on_listening) on_listening();
    while ((response = server.callback_response()).empty() && !interrupt.triggered()) {
      std::this_thread::sleep_for(CALLBACK_POLL_INTERVAL);
    }
  }
  logger().debug("OAuth callback server stopped.");
  if (response.empty()) {
    interrupt.reraise();
    // A handler installed by the host program returned instead of ending the process.
    throw OAuthDeclinedError("The wait for the authorization was interrupted.");
  }
  return response;
}

// --- one-time codes -------------------------------------------------------------------

void set_ota_provider(OtaProvider provider) {
  std::lock_guard lock(ota_state().mutex);
  ota_state().provider = std::move(provider);
}

std::string prompt_ota(const std::string& delivery_hint) {
  OtaProvider provider;
  {
    std::lock_guard lock(ota_state().mutex);
    provider = ota_state().provider;
  }
  if (provider) return provider(delivery_hint);
  if (!is_output_to_terminal()) {
    throw ProgramTerminatedError(
        "Two-factor authentication requires user input! Set VARNHOLT_ALLOW_NON_TTY_AUTH=1 and provide an OTA "
        "provider.");
  }
  return prompt(delivery_hint.empty() ? "Enter one-time code" : "Enter one-time code (" + delivery_hint + ")");
}

// --- the console flow -------------------------------------------------------------------

bool is_non_tty_auth_allowed() {
  const char* value = std::getenv("VARNHOLT_ALLOW_NON_TTY_AUTH");
  if (value == nullptr) return false;
  std::string lower(value);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "1" || lower == "on" || lower == "yes" || lower == "true";
}

EvernoteOAuthClient get_oauth_client(const std::string& backend, const std::optional<std::string>& custom_api_data) {
  ApiData api_data = get_api_data(backend, custom_api_data);
  return EvernoteOAuthClient(backend, std::move(api_data.key), std::move(api_data.secret));
}

std::string evernote_login_oauth(const std::string& backend, int oauth_port, const std::string& oauth_host,
                                 const std::optional<std::string>& custom_api_data) {
  if (!is_output_to_terminal() && !is_non_tty_auth_allowed()) {
    throw ProgramTerminatedError(
        "OAuth requires user input! Set VARNHOLT_ALLOW_NON_TTY_AUTH=1 to allow non-tty OAuth.");
  }
  EvernoteOAuthClient client = get_oauth_client(backend, custom_api_data);
  EvernoteOAuthCallbackHandler handler(client, oauth_host, oauth_port);
  const std::string url = handler.get_oauth_url();
  try {
    // The page is offered only once the callback server listens, so a quick browser
    // never finds the port closed.
    return handler.wait_for_token([&url] {
      print_line("Opening authorization page...");
      print_line("If it didn't open automatically, please copy this URL into your browser:");
      print_line(url);
      open_in_browser(url);
    });
  } catch (const OAuthDeclinedError& e) {
    logger().debug(e.what());
    throw ProgramTerminatedError("Authorization declined!");
  }
}

}  // namespace varnholt
