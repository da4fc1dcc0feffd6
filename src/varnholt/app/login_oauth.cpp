/*
 * Runs the browser login: it refuses early when nobody can answer, builds a client from the API
 * credentials, asks for an authorization URL and blocks until the callback handler delivers a
 * token. Messages and the browser go through the interaction of the current command context.
 */
#include "varnholt/app/login_oauth.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "varnholt/common/api_credentials.h"
#include "varnholt/common/ascii_util.h"
#include "varnholt/common/command_context.h"
#include "varnholt/common/log_util.h"
#include "varnholt/service/oauth_callback_server.h"

namespace varnholt {
namespace {

const Logger& logger() { return get_logger("login_oauth"); }

}  // namespace

bool is_non_tty_auth_allowed() {
  const char* value = std::getenv("VARNHOLT_ALLOW_NON_TTY_AUTH");
  if (value == nullptr) return false;
  // Letter case does not matter, so "YES" and "True" count; an empty value or "0" leaves the
  // permission off.
  const std::string lower = to_lower_ascii(value);
  return lower == "1" || lower == "on" || lower == "yes" || lower == "true";
}

EvernoteOAuthClient get_oauth_client(const std::string& backend, const std::optional<std::string>& custom_api_data,
                                     const std::optional<std::string>& cafile) {
  ApiData api_data = get_api_data(backend, custom_api_data);
  return EvernoteOAuthClient(backend, std::move(api_data.key), std::move(api_data.secret), cafile);
}

std::string evernote_login_oauth(const std::string& backend, int oauth_port, const std::string& oauth_host,
                                 const std::optional<std::string>& custom_api_data,
                                 const std::optional<std::string>& cafile) {
  UserInteraction& person = current_interaction();
  // Tested before a client exists, so a refused run never asks for an authorization URL.
  if (!person.is_interactive() && !is_non_tty_auth_allowed()) {
    throw ProgramTerminatedError(
        "OAuth requires user input! Set VARNHOLT_ALLOW_NON_TTY_AUTH=1 to allow non-tty OAuth.");
  }
  EvernoteOAuthClient client = get_oauth_client(backend, custom_api_data, cafile);
  EvernoteOAuthCallbackHandler handler(client, oauth_host, oauth_port);
  const std::string url = handler.get_oauth_url();
  try {
    // The page is offered only once the callback server listens, so a quick browser
    // never finds the port closed.
    return handler.wait_for_token([&person, &url] {
      // The URL is shown before open_url runs, so it is already there to copy if no browser
      // starts.
      person.show_message("Opening authorization page...");
      person.show_message("If it didn't open automatically, please copy this URL into your browser:");
      person.show_message(url);
      person.open_url(url);
    });
  } catch (const OAuthDeclinedError& e) {
    // The exception's own text goes to the debug log and the person gets a fixed message; other
    // exceptions leave unchanged.
    logger().debug(e.what());
    throw ProgramTerminatedError("Authorization declined!");
  }
}

}  // namespace varnholt
