#pragma once
// Client construction for the commands: the login flow of a backend, the verified sync
// client built from a token, and the tokenless client of `manage ping`.

#include <memory>
#include <optional>
#include <string>

#include "varnholt/service/evernote_client_sync.h"

namespace varnholt {

// Logs in with the flow of the backend (password for "china*", OAuth otherwise) and
// returns the new account token.
std::string get_auth_token(const std::optional<std::string>& auth_user, const std::optional<std::string>& auth_password,
                           int auth_oauth_port, const std::string& auth_oauth_host, const std::string& backend,
                           int network_retry_count, bool use_system_ssl_ca,
                           const std::optional<std::string>& custom_api_data);

// A client for `auth_token` whose token the service has accepted (and, with
// `is_jwt_needed`, whose event-stream access token is fetched). An unparsable token
// fails before any network call; a rejected one ends the command (ProgramTerminatedError).
EvernoteClientSync get_sync_client(const std::string& auth_token, const std::string& backend,
                                   int network_error_retry_count, bool use_system_ssl_ca, int max_chunk_results,
                                   bool is_jwt_needed);

// An EvernoteClient without a token for `manage ping`, with the trust-store choice of
// `use_system_ssl_ca`; it does not contact the service.
std::unique_ptr<EvernoteClient> get_ping_client(const std::string& backend, int network_error_retry_count,
                                                bool use_system_ssl_ca);

}  // namespace varnholt
