/*
 * Chooses a login flow from the backend name and returns the token it produces. The CA file choice
 * and the custom API data go to either flow, whichever one runs.
 */
#include "varnholt/app/login.h"

#include "varnholt/app/login_oauth.h"
#include "varnholt/app/login_password.h"
#include "varnholt/common/log_util.h"
#include "varnholt/service/evernote_client.h"
#include "varnholt/service/evernote_client_util_ssl.h"

namespace varnholt {
namespace {

const Logger& logger() { return get_logger("cli_app_auth"); }

}  // namespace

std::string get_auth_token(const LoginOptions& options) {
  logger().info("Logging in to Evernote...");
  const std::optional<std::string> cafile = get_cafile_path(options.use_system_ssl_ca);
  // Only the password flow receives the network retry count; the OAuth call takes the callback
  // port and host in its place.
  if (is_china_backend(options.backend)) {
    logger().info("Using password authentication...");
    return evernote_login_password(options.auth_user, options.auth_password, options.backend,
                                   options.network_retry_count, cafile, options.custom_api_data);
  }
  logger().info("Using OAuth authentication...");
  return evernote_login_oauth(options.backend, options.auth_oauth_port, options.auth_oauth_host,
                              options.custom_api_data, cafile);
}

}  // namespace varnholt
