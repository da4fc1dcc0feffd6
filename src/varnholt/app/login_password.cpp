/*
 * Carries out the password login in order: collect the credentials, build the client, log in and,
 * when the service asks for it, exchange a one-time code for the final token. Questions go through
 * the current command's interaction, and without a person to ask they become errors that end the
 * command. Rejections in either service step are turned into LoginRejectedError.
 */
#include "varnholt/app/login_password.h"

#include "varnholt/common/api_credentials.h"
#include "varnholt/common/command_context.h"
#include "varnholt/app/command_errors.h"
#include "varnholt/service/token_util.h"

namespace varnholt {
namespace {

// An empty string counts as missing, so an empty --user leads to the question just as an absent
// one does.
bool is_given(const std::optional<std::string>& value) { return value && !value->empty(); }

// Runs one login step; EvernoteAuthError messages end the command as they are.
template <typename Step>
evernote::edam::AuthenticationResult terminating_on_auth_error(Step&& step) {
  try {
    return step();
  } catch (const EvernoteAuthError& error) {
    throw LoginRejectedError(error);
  }
}

}  // namespace

Credentials prompt_credentials(const std::optional<std::string>& username, const std::optional<std::string>& password) {
  UserInteraction& person = current_interaction();
  // Both values are needed here: a user name without a password also ends the command when nobody
  // can be asked.
  if (!person.is_interactive() && !(is_given(username) && is_given(password))) {
    throw ProgramTerminatedError("--user and --password are required!");
  }
  Credentials credentials;
  // The two questions are separate statements, which fixes their order: the user name comes first,
  // and a value already given is not asked for.
  credentials.username = is_given(username) ? *username : person.ask("Username or Email");
  credentials.password = is_given(password) ? *password : person.ask_secret("Password");
  return credentials;
}

std::string prompt_ota(const std::string& delivery_hint) {
  UserInteraction& person = current_interaction();
  if (!person.is_interactive()) {
    throw ProgramTerminatedError(
        "Two-factor authentication requires user input! Set VARNHOLT_ALLOW_NON_TTY_AUTH=1 and provide an OTA "
        "provider.");
  }
  return person.ask_one_time_code(delivery_hint);
}

EvernoteClientAuth get_auth_client(const std::string& backend, int network_retry_count,
                                   const std::optional<std::string>& cafile,
                                   const std::optional<std::string>& custom_api_data) {
  ApiData api_data = get_api_data(backend, custom_api_data);
  return EvernoteClientAuth(backend, network_retry_count, std::move(api_data.key), std::move(api_data.secret), cafile);
}

evernote::edam::AuthenticationResult handle_two_factor_auth(EvernoteClientAuth& client, const std::string& auth_token,
                                                            const std::string& delivery_hint) {
  // The code is asked for outside the wrapper, so only the service call has its authentication
  // errors converted.
  const std::string ota_code = prompt_ota(delivery_hint);
  return terminating_on_auth_error([&] { return client.two_factor_auth(auth_token, ota_code); });
}

std::string evernote_login_password(const std::optional<std::string>& username,
                                    const std::optional<std::string>& password, const std::string& backend,
                                    int network_retry_count, const std::optional<std::string>& cafile,
                                    const std::optional<std::string>& custom_api_data) {
  const Credentials credentials = prompt_credentials(username, password);
  EvernoteClientAuth client = get_auth_client(backend, network_retry_count, cafile, custom_api_data);
  evernote::edam::AuthenticationResult result =
      terminating_on_auth_error([&] { return client.login(credentials.username, credentials.password); });
  // Until the second step succeeds, the result's token only identifies the login in progress.
  // Replacing the whole result makes the return below yield the token of the completed login.
  if (result.secondFactorRequired) {
    result = handle_two_factor_auth(client, result.authenticationToken, result.secondFactorDeliveryHint);
  }
  return result.authenticationToken;
}

}  // namespace varnholt
