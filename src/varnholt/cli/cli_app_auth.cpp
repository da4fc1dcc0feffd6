/*
 * Builds the client for the ping command, passing std::nullopt as its token and the result of
 * get_cafile_path as its CA file setting.
 */
#include "varnholt/cli/cli_app_auth.h"

#include "varnholt/service/evernote_client_util_ssl.h"

namespace varnholt {

std::unique_ptr<EvernoteClient> get_ping_client(const std::string& backend, int network_error_retry_count,
                                                bool use_system_ssl_ca) {
  return std::make_unique<EvernoteClient>(backend, std::nullopt, network_error_retry_count,
                                          get_cafile_path(use_system_ssl_ca));
}

}  // namespace varnholt
