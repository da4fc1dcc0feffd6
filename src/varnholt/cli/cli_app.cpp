#include "varnholt/cli/cli_app.h"

#include "varnholt/cli/cli_app_auth.h"
#include "varnholt/common/cli_app_util.h"
#include "varnholt/common/log_util.h"
#include "varnholt/service/evernote_client_util_ssl.h"
#include "varnholt/service/network_errors.h"

namespace varnholt::cli_app {
namespace {

// Commands whose layers have not landed yet end with a clear message instead of
// pretending to work.
[[noreturn]] void not_available(const char* command) {
  throw ProgramTerminatedError(std::string("The command '") + command + "' is not available in this build.");
}

}  // namespace

void init_db(const InitDbOptions&) { not_available("init-db"); }

void reauth(const ReauthOptions&) { not_available("reauth"); }

void sync(const SyncOptions&) { not_available("sync"); }

void export_notes(const ExportOptions&) { not_available("export"); }

void manage_ping(const ManagePingOptions& options) {
  const Logger& logger = get_logger("cli_app");
  const auto client = get_ping_client(options.backend, options.network_retry_count, options.use_system_ssl_ca);
  const auto user_store = client->user_store();
  const BinaryHttpThriftClient& endpoint = user_store->base_client();

  bool version_ok = false;
  try {
    version_ok = client->check_version();
  } catch (const SslError& error) {
    if (logger.is_debug()) log_ssl_debug_info(endpoint.host(), options.use_system_ssl_ca, endpoint.port());
    throw ProgramTerminatedError("SSL certificate verification failed for host '" + endpoint.host() +
                                 "': " + error.what());
  }
  logger.info("Connection OK!");
  logger.debug("Backend: " + options.backend);
  logger.debug("UserStore endpoint URL: " + endpoint.url());
  logger.debug(std::string("Version check status: ") + (version_ok ? "True" : "False"));
}

void manage_check(const ManageCheckOptions&) { not_available("manage check"); }

void manage_list(const ManageListOptions&) { not_available("manage list"); }

}  // namespace varnholt::cli_app
