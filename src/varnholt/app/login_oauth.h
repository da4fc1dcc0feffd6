#pragma once
// The browser login as a person sees it: the refusal without a person to ask, the
// authorization page offered through the command's user interaction, and the wait for
// the service's callback.

#include <optional>
#include <string>

#include "varnholt/service/evernote_client_oauth.h"

namespace varnholt {

// True when VARNHOLT_ALLOW_NON_TTY_AUTH, lower-cased, is "1", "on", "yes" or "true".
bool is_non_tty_auth_allowed();

// The OAuth client with the consumer key and secret of the backend or of `custom_api_data`,
// verifying the service against `cafile` (absent: the system trust store).
EvernoteOAuthClient get_oauth_client(const std::string& backend, const std::optional<std::string>& custom_api_data,
                                     const std::optional<std::string>& cafile = std::nullopt);

// The whole browser login; returns the account token. ProgramTerminatedError when it
// cannot run without a person to ask or the user declines; StopRequestedError when the
// command is stopped while it waits for the browser.
std::string evernote_login_oauth(const std::string& backend, int oauth_port, const std::string& oauth_host,
                                 const std::optional<std::string>& custom_api_data,
                                 const std::optional<std::string>& cafile = std::nullopt);

}  // namespace varnholt
