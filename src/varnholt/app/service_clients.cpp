/*
 * Builds the clients that commands use to talk to the service. The sync client is handed out only
 * after its token has been verified, and an authentication error on the way becomes
 * LoginRejectedError; the ping client has no token and skips these steps.
 */
#include "varnholt/app/service_clients.h"

#include "varnholt/common/log_util.h"
#include "varnholt/service/evernote_client_util_ssl.h"
#include "varnholt/app/command_errors.h"
#include "varnholt/service/token_util.h"

namespace varnholt {
namespace {

const Logger& logger() { return get_logger("cli_app_auth"); }

// Converts EvernoteAuthError alone; network and other failures keep their type, so the error table
// can still tell them apart.
template <typename Step>
void terminating_on_auth_error(Step&& step) {
  try {
    step();
  } catch (const EvernoteAuthError& error) {
    throw LoginRejectedError(error);
  }
}

}  // namespace

EvernoteClientSync get_sync_client(const std::string& auth_token, const std::string& backend,
                                   int network_error_retry_count, bool use_system_ssl_ca, int max_chunk_results,
                                   bool is_jwt_needed) {
  logger().info("Authorizing auth token, " + backend + " backend...");
  EvernoteClientSync client(backend, auth_token, network_error_retry_count, max_chunk_results,
                            get_cafile_path(use_system_ssl_ca));
  // Verification comes before the JWT request, so a rejected token ends the command without a
  // second request.
  terminating_on_auth_error([&] { client.verify_token(); });
  if (is_jwt_needed) {
    logger().info("Retrieving JWT token...");
    terminating_on_auth_error([&] { client.refresh_jwt_token(); });
  }
  // Reached only when the steps above returned, so a rejected token never gets a success line.
  logger().info("Successfully authenticated as " + client.user() + "!");
  logger().info("Current login expires at " + client.token()->expiration_human() + ".");
  return client;
}

std::unique_ptr<EvernoteClient> get_ping_client(const std::string& backend, int network_error_retry_count,
                                                bool use_system_ssl_ca) {
  // The empty optional takes the place of the token, since a connection test needs no account.
  auto client = std::make_unique<EvernoteClient>(backend, std::nullopt, network_error_retry_count,
                                                get_cafile_path(use_system_ssl_ca));
  // A test of the connection: a service that refuses it is answered within seconds.
  client->set_reachability(std::make_shared<Reachability>(PING_UNREACHABLE_PATIENCE));
  return client;
}

}  // namespace varnholt
