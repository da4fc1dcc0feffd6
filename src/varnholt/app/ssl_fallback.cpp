/*
 * Runs a network action with one CA mode and, if the certificate cannot be verified, once more
 * with the other. The mode that worked on the retry is passed to the caller's persist function.
 */
#include "varnholt/app/ssl_fallback.h"

#include <fmt/format.h>

#include "varnholt/common/log_util.h"
#include "varnholt/service/network_errors.h"

namespace varnholt {
namespace {

const Logger& logger() { return get_logger("ssl_fallback"); }

}  // namespace

const char* const BOTH_CA_MODES_FAILED_MESSAGE =
    "SSL certificate verification failed with both CA modes. "
    "Both the bundled CA file and the system/default CA store of the TLS library were tried. "
    "This usually means a local proxy, firewall, antivirus HTTPS inspection, or trust-store issue on this machine.";

bool is_ssl_cert_verify_error(const std::exception& error) {
  // The cast also accepts types derived from CertificateVerifyError.
  return dynamic_cast<const CertificateVerifyError*>(&error) != nullptr;
}

const char* ssl_mode_label(bool use_system_ssl_ca) { return use_system_ssl_ca ? "system/default" : "bundled"; }

void run_with_ssl_fallback(const std::string& action, bool primary_mode, const std::function<void(bool)>& attempt,
                            const std::function<void(bool)>& persist_mode) {
  try {
    // The action may run twice, so it must tolerate a start after a failed first try. A first
    // success returns without touching the saved mode.
    attempt(primary_mode);
    return;
  } catch (const std::exception& error) {
    if (!is_ssl_cert_verify_error(error)) throw;
  }
  const bool other_mode = !primary_mode;
  logger().warning(fmt::format(
      "SSL certificate verification failed during {} with {} CA mode. Retrying once with {} CA mode.", action,
      ssl_mode_label(primary_mode), ssl_mode_label(other_mode)));
  try {
    // With a bundled primary mode (false) this call receives true, the system store.
    attempt(other_mode);
  } catch (const std::exception& error) {
    if (is_ssl_cert_verify_error(error)) throw ProgramTerminatedError(BOTH_CA_MODES_FAILED_MESSAGE);
    throw;
  }
  // Outside the try block, so a failure while saving is not taken for a failed attempt.
  persist_mode(other_mode);
  logger().info(fmt::format("SSL fallback succeeded during {}. Saved 'Use system SSL CA' = {} for future runs.",
                                    action, log_bool(other_mode)));
}

}  // namespace varnholt
