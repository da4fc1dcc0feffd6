#pragma once
// The login of the account commands: the fields that init-db and reauth share, and the
// login flow that a backend uses.

#include <optional>
#include <string>

#include "varnholt/common/config_defaults.h"

namespace varnholt {

// What a login needs; `auth_user` and `auth_password` matter for the China-region
// backends only, the OAuth port and host for the international one.
struct LoginOptions {
  std::optional<std::string> auth_user;
  std::optional<std::string> auth_password;
  int auth_oauth_port = config_defaults::OAUTH_LOCAL_PORT;
  std::string auth_oauth_host = config_defaults::OAUTH_HOST;
  // A token given by the person; when present and not empty no login runs.
  std::optional<std::string> auth_token;
  std::string backend = config_defaults::BACKEND;
  int network_retry_count = config_defaults::NETWORK_ERROR_RETRY_COUNT;
  bool use_system_ssl_ca = false;
  std::optional<std::string> custom_api_data;
};

// Logs in with the flow of `options.backend` (password for "china*", OAuth otherwise)
// and returns the new account token; `options.auth_token` is not looked at.
std::string get_auth_token(const LoginOptions& options);

}  // namespace varnholt
