#pragma once
// A self-signed CA certificate for "localhost" and 127.0.0.1, made once per test run
// with the openssl command; it serves as both the test server's certificate and the
// CA file that trusts it.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace varnholt::testing {

struct TestCertificate {
  std::string certificate_file;
  std::string key_file;
};

inline const std::filesystem::path& test_certificate_directory() {
  static const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / ("varnholt-test-cert-" + std::to_string(::getpid()));
  return directory;
}

inline const TestCertificate& test_certificate() {
  static const TestCertificate certificate = [] {
    const auto& directory = test_certificate_directory();
    std::filesystem::create_directories(directory);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(test_certificate_directory(), ignored);
    });
    TestCertificate made{(directory / "cert.pem").string(), (directory / "key.pem").string()};
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=localhost -addext subjectAltName=DNS:localhost,DNS:alt.localhost,IP:127.0.0.1"
        " -addext basicConstraints=critical,CA:TRUE"
        " -keyout '" + made.key_file + "' -out '" + made.certificate_file + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a test certificate");
    return made;
  }();
  return certificate;
}

}  // namespace varnholt::testing
