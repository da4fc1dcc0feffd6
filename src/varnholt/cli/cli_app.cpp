#include "varnholt/cli/cli_app.h"

#include "varnholt/common/cli_app_util.h"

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

void manage_ping(const ManagePingOptions&) { not_available("manage ping"); }

void manage_check(const ManageCheckOptions&) { not_available("manage check"); }

void manage_list(const ManageListOptions&) { not_available("manage list"); }

}  // namespace varnholt::cli_app
