#pragma once
// The password-login client of the China-region service: the long-session login and
// the two-factor completion, each on a fresh (retrying) UserStore client.

#include <optional>
#include <string>

#include "varnholt/service/evernote_client.h"

namespace evernote::edam {
class AuthenticationResult;
}  // namespace evernote::edam

namespace varnholt {

class EvernoteClientAuth : public EvernoteClient {
 public:
  // Starts without a token; throws std::out_of_range for an unknown backend.
  EvernoteClientAuth(std::string backend, int network_error_retry_count, std::string consumer_key,
                     std::string consumer_secret, std::optional<std::string> cafile);

  // authenticateLongSessionV2 with the user name or e-mail and password, sent without a
  // token. Known authentication failures become EvernoteAuthError; other service
  // exceptions propagate.
  evernote::edam::AuthenticationResult login(const std::string& username, const std::string& password);
  // Makes the short-lived `auth_token` of login() this client's token and completes the
  // login with the one-time code; the result carries the long-lived token. Errors as login().
  evernote::edam::AuthenticationResult two_factor_auth(const std::string& auth_token, const std::string& ota_code);

 private:
  std::string _consumer_key;
  std::string _consumer_secret;
};

}  // namespace varnholt
