#pragma once
// Building the service clients that the commands use.

#include <memory>
#include <string>

#include "varnholt/service/evernote_client.h"

namespace varnholt {

// An EvernoteClient without a token for `manage ping`, with the trust-store choice of
// `use_system_ssl_ca`; it does not contact the service.
std::unique_ptr<EvernoteClient> get_ping_client(const std::string& backend, int network_error_retry_count,
                                                bool use_system_ssl_ca);

}  // namespace varnholt
