#pragma once
// Client construction for the commands: the verified sync client built from a token,
// and the tokenless client of `manage ping`.

#include <memory>
#include <string>

#include "varnholt/service/evernote_client_sync.h"

namespace varnholt {

// A client for `auth_token` whose token the service has accepted (and, with
// `is_jwt_needed`, whose event-stream access token is fetched). An unparsable token
// fails before any network call; a rejected one ends the command (ProgramTerminatedError).
EvernoteClientSync get_sync_client(const std::string& auth_token, const std::string& backend,
                                   int network_error_retry_count, bool use_system_ssl_ca, int max_chunk_results,
                                   bool is_jwt_needed);

// An EvernoteClient without a token for `manage ping`, with the trust-store choice of
// `use_system_ssl_ca` and the patience of PING_UNREACHABLE_PATIENCE; it does not contact
// the service.
std::unique_ptr<EvernoteClient> get_ping_client(const std::string& backend, int network_error_retry_count,
                                                bool use_system_ssl_ca);

}  // namespace varnholt
