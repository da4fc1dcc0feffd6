#pragma once
// The browser login on the console: a local callback server, the authorization page
// opened in the browser, and the exchange for the account token. Also the process-wide
// source of two-factor one-time codes.

#include <functional>
#include <memory>
#include <optional>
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
  // joined in every case; Ctrl+C does that first and then ends the process as usual.
  std::string _wait_for_callback(const std::function<void()>& on_listening = {});

 private:
  EvernoteOAuthClient& _client;
  std::string _server_host;
  int _server_port;
};

// Returns a one-time code for the delivery hint (may be empty).
using OtaProvider = std::function<std::string(const std::string& delivery_hint)>;
// Installs the process-wide provider; an empty function removes it.
void set_ota_provider(OtaProvider provider);
// The provider's code; without one, asks on the console ("Enter one-time code (<hint>): ",
// again while empty). Without a terminal and provider: ProgramTerminatedError.
std::string prompt_ota(const std::string& delivery_hint);

// True when VARNHOLT_ALLOW_NON_TTY_AUTH, lower-cased, is "1", "on", "yes" or "true".
bool is_non_tty_auth_allowed();

// The OAuth client with the consumer key and secret of the backend or of `custom_api_data`.
EvernoteOAuthClient get_oauth_client(const std::string& backend, const std::optional<std::string>& custom_api_data);

// The whole browser login; returns the account token. ProgramTerminatedError when it
// cannot run without a terminal or the user declines.
std::string evernote_login_oauth(const std::string& backend, int oauth_port, const std::string& oauth_host,
                                 const std::optional<std::string>& custom_api_data);

}  // namespace varnholt
