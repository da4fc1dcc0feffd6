#pragma once
// The desktop's trust-store fallback: a network action that fails certificate
// verification with one CA mode is retried once with the other, and a mode that worked
// is remembered by the caller.

#include <exception>
#include <functional>
#include <string>

namespace varnholt {

// True when the failure is a certificate-verification failure of a transfer (the
// transfers raise CertificateVerifyError for it, whatever the TLS library's wording).
bool is_ssl_cert_verify_error(const std::exception& error);

// "system/default" for true, "bundled" for false.
const char* ssl_mode_label(bool use_system_ssl_ca);

// Runs `attempt` with `primary_mode` (true: the system's default CA store). After a
// certificate-verification failure it logs the WARNING, runs `attempt` once more with the
// other mode and, when that works, calls `persist_mode` with it and logs the INFO line.
// Other failures pass unchanged; a second verification failure becomes
// ProgramTerminatedError with the both-modes message.
void run_with_ssl_fallback(const std::string& action, bool primary_mode, const std::function<void(bool)>& attempt,
                            const std::function<void(bool)>& persist_mode);

// The message when neither CA mode verified the service's certificate.
extern const char* const BOTH_CA_MODES_FAILED_MESSAGE;

}  // namespace varnholt
