#pragma once
// The trust-store choice of every HTTPS connection and the certificate report that
// `manage ping -v` writes when verification fails.

#include <optional>
#include <string>

namespace varnholt {

// Absent (the system trust store) when `use_system_ssl_ca`, else the program's own CA
// bundle: VARNHOLT_CA_BUNDLE when set, else the installed bundle, else (a run from the
// build tree) the copy in the build tree.
std::optional<std::string> get_cafile_path(bool use_system_ssl_ca);

// Fetches the certificate that `host` presents on `port` without verifying it and
// writes the report as DEBUG records of the ssl module. Throws NetworkError (nothing
// logged) when the certificate cannot be fetched.
void log_ssl_debug_info(const std::string& host, bool use_system_ssl_ca, int port = 443);

}  // namespace varnholt
