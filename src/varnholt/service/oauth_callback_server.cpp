#include "varnholt/service/oauth_callback_server.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "varnholt/common/host.h"
#include "varnholt/common/command_context.h"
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
  return _client.get_access_token(wait_for_callback(on_listening));
}

std::string EvernoteOAuthCallbackHandler::wait_for_callback(const std::function<void()>& on_listening) {
  // In a container the browser reaches us through a published port, not the loopback.
  const std::string bind_host = is_inside_docker() ? "0.0.0.0" : _server_host;
  StoppableHTTPServer server(bind_host, _server_port);
  const StopCheckingSection stop_checking;
  std::string response;
  {
    ServingThread serving(server);
    if (on_listening) on_listening();
    while ((response = server.callback_response()).empty() && !stop_requested()) {
      std::this_thread::sleep_for(CALLBACK_POLL_INTERVAL);
    }
  }
  logger().debug("OAuth callback server stopped.");
  if (response.empty()) throw StopRequestedError();
  return response;
}

}  // namespace varnholt
