#pragma once
// The transfer failure that starts the desktop's trust-store fallback: the peer's
// certificate did not verify against the chosen CA store.

#include <exception>
#include <string_view>

#include "varnholt/service/network_errors.h"

namespace varnholt {

// True for a certificate-verification failure of a transfer. SslError also covers other
// handshake failures, so its text decides: the TLS library's verification messages.
inline bool is_certificate_verify_failure(const std::exception& error) {
  if (dynamic_cast<const SslError*>(&error) == nullptr) return false;
  const std::string_view text = error.what();
  for (std::string_view mark : {"CERTIFICATE_VERIFY_FAILED", "unable to get local issuer certificate",
                                "SSL certificate problem", "certificate verify failed"}) {
    if (text.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace varnholt
