// Certificates for TLS tests, made with the OpenSSL library: a test CA with a
// server certificate for localhost/127.0.0.1, the same from a second CA that
// clients do not trust, and one from the test CA for another host name.
#pragma once

#include <string>

namespace varnholt::fake {

struct TestCertFiles {
  std::string ca;              // the CA a client should trust
  std::string server_cert;     // localhost and 127.0.0.1, signed by `ca`
  std::string server_key;
  std::string untrusted_ca;    // a CA nobody trusts
  std::string untrusted_cert;  // localhost and 127.0.0.1, signed by `untrusted_ca`
  std::string untrusted_key;
  std::string wrong_host_cert; // only "wrong.example", signed by `ca`
  std::string wrong_host_key;
};

// Writes fresh PEM files into `dir` (which must exist) and returns their paths.
TestCertFiles make_test_certs(const std::string& dir);

}  // namespace varnholt::fake
