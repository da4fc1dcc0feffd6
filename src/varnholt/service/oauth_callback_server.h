#pragma once
// The service side of the browser login: the local callback server and the handler
// that waits for the callback and exchanges it for the account token.

#include <functional>
#include <memory>
#include <string>

#include "varnholt/service/evernote_client_oauth.h"

namespace varnholt {

// The local path the service redirects the browser to.
inline constexpr const char* OAUTH_CALLBACK_PATH = "/oauth_callback";
inline constexpr const char* OAUTH_CALLBACK_PAGE =
    "<html><head><title>OAuth Callback</title></head><body>You can close this tab now...</body></html>";

// An HTTP server that answers GET requests one at a time, closes each connection after
// its response, writes no access log, and records the first callback it receives.
class StoppableHTTPServer {
 public:
  // Binds host:port with address reuse; throws NetworkError when the address is taken.
  StoppableHTTPServer(const std::string& bind_host, int port);
  // Shuts down and closes the socket; run() must have returned or never started.
  ~StoppableHTTPServer();
  StoppableHTTPServer(const StoppableHTTPServer&) = delete;
  StoppableHTTPServer& operator=(const StoppableHTTPServer&) = delete;

  // Serves until shutdown(); call it once, on the thread that is to serve.
  void run();
  // Ends run() after the request in progress is answered; callable from any thread,
  // before, during or after run(), and more than once.
  void shutdown();
  // The request target ("/oauth_callback?...") of the callback, empty until one arrived.
  std::string callback_response() const;

 private:
  class CallbackHandler;
  struct State;
  std::unique_ptr<State> _state;
};

// The callback server's address and the OAuth client that exchanges the callback.
class EvernoteOAuthCallbackHandler {
 public:
  // `client` must outlive the handler.
  EvernoteOAuthCallbackHandler(EvernoteOAuthClient& client, std::string server_host, int server_port);

  // The authorization page URL for the callback "http://<host>:<port>/oauth_callback";
  // this already fetches the request token.
  std::string get_oauth_url();
  // Waits for the callback, then exchanges it for the token. `on_listening` runs once the
  // callback server listens (the browser is sent to the page from there).
  std::string wait_for_token(const std::function<void()>& on_listening = {});

  // Serves on server_host (0.0.0.0 inside a container) until a callback arrives, polling
  // every 0.1 s, and returns its request target. The server is shut down and its thread
  // joined in every case; a stop request of the command ends the wait with
  // StopRequestedError.
  std::string wait_for_callback(const std::function<void()>& on_listening = {});

 private:
  EvernoteOAuthClient& _client;
  std::string _server_host;
  int _server_port;
};

}  // namespace varnholt
