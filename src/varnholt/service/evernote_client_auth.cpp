/*
 * Runs the two steps of a password login against the user store. login() sends the credentials and
 * the consumer key pair; when a one-time code is needed, two_factor_auth() takes the token from
 * that first answer, adopts it and sends the code. Both go through one helper, so they report
 * failures alike.
 */
#include "varnholt/service/evernote_client_auth.h"

#include "Errors_types.h"
#include "varnholt/service/token_util.h"

namespace varnholt {
namespace {

// Runs one login call; user errors with a known meaning become EvernoteAuthError.
template <typename Call>
evernote::edam::AuthenticationResult translating_auth_errors(Call&& call) {
  try {
    return call();
  } catch (const evernote::edam::EDAMUserException& error) {
    // Throws for the codes it knows and returns for the others, which the bare throw then passes
    // on with their original type.
    raise_auth_error(error);
    throw;
  }
}

}  // namespace

EvernoteClientAuth::EvernoteClientAuth(std::string backend, int network_error_retry_count, std::string consumer_key,
                                       std::string consumer_secret, std::optional<std::string> cafile)
    : EvernoteClient(std::move(backend), std::nullopt, network_error_retry_count, std::move(cafile)),
      _consumer_key(std::move(consumer_key)),
      _consumer_secret(std::move(consumer_secret)) {}

evernote::edam::AuthenticationResult EvernoteClientAuth::login(const std::string& username,
                                                               const std::string& password) {
  evernote::edam::AuthenticationParameters params;
  params.__set_usernameOrEmail(username);
  params.__set_password(password);
  params.__set_ssoLoginToken("");
  params.__set_consumerKey(_consumer_key);
  params.__set_consumerSecret(_consumer_secret);
  params.__set_deviceIdentifier("");
  params.__set_deviceDescription(device_description());
  params.__set_supportsTwoFactor(true);
  params.__set_supportsBusinessOnlyAccounts(true);
  // user_store() is called inside the lambda, so a user exception raised while the client is set
  // up is translated too.
  return translating_auth_errors([&] { return user_store()->authenticateLongSessionV2(params); });
}

evernote::edam::AuthenticationResult EvernoteClientAuth::two_factor_auth(const std::string& auth_token,
                                                                         const std::string& ota_code) {
  // Must come before user_store(), whose completeTwoFactorAuthentication sends the client's own
  // token instead of taking one as an argument.
  _token = EvernoteToken::from_string(auth_token);
  _shard = _token->shard;
  return translating_auth_errors(
      [&] { return user_store()->completeTwoFactorAuthentication(ota_code, "", device_description()); });
}

}  // namespace varnholt
