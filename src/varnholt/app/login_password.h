#pragma once
// The password login as a person sees it (China-region backends): the credentials asked
// for what is missing, the login, and the two-factor step with a one-time code, all
// through the command's user interaction.

#include <optional>
#include <string>

#include "varnholt/service/evernote_client_auth.h"

namespace evernote::edam {
class AuthenticationResult;
}  // namespace evernote::edam

namespace varnholt {

struct Credentials {
  std::string username;
  std::string password;
};

// The given user name and password, asking for what is missing or empty ("Username or
// Email", then "Password" without echo). Without a person to ask both must be given:
// ProgramTerminatedError "--user and --password are required!".
Credentials prompt_credentials(const std::optional<std::string>& username, const std::optional<std::string>& password);

// A one-time code from the person for the delivery hint (may be empty). Without a person
// to ask: ProgramTerminatedError.
std::string prompt_ota(const std::string& delivery_hint);

// The authentication client with the consumer key and secret of the backend or of
// `custom_api_data`.
EvernoteClientAuth get_auth_client(const std::string& backend, int network_retry_count,
                                   const std::optional<std::string>& cafile,
                                   const std::optional<std::string>& custom_api_data);

// Gets a one-time code (prompt_ota) and completes the login begun with `auth_token`.
// EvernoteAuthError becomes ProgramTerminatedError with the same message.
evernote::edam::AuthenticationResult handle_two_factor_auth(EvernoteClientAuth& client, const std::string& auth_token,
                                                            const std::string& delivery_hint);

// The whole password login; returns the account token. Neither password nor code is
// logged or kept.
std::string evernote_login_password(const std::optional<std::string>& username,
                                    const std::optional<std::string>& password, const std::string& backend,
                                    int network_retry_count, const std::optional<std::string>& cafile,
                                    const std::optional<std::string>& custom_api_data);

}  // namespace varnholt
