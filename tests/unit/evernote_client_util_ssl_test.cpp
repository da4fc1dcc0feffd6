/*
 * Checks which CA bundle gets chosen and what the SSL debug report logs about a server's
 * certificate. The report tests share a fixture that runs a local TLS server with a test
 * certificate and points the bundle variable at a system file. They call log_ssl_debug_info on
 * that server's port and compare the captured messages by position. Expected serial number and
 * expiry date come from the openssl command-line tool, which makes them independent of the
 * reporting code.
 */
#include "varnholt/service/evernote_client_util_ssl.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>

#include "UserStore.h"
#include "../support/log_capture.h"
#include "../support/scoped_env.h"
#include "../support/scripted_http_server.h"
#include "../support/test_certificate.h"
#include "varnholt/common/config.h"
#include "varnholt/service/network_errors.h"

namespace varnholt {
namespace {

using testing::LogCapture;
using testing::ScopedEnv;

// Runs a shell command and gives its standard output without trailing newlines. The exit status is
// dropped, so a failed command shows up only as missing text.
std::string command_output(const std::string& command) {
  std::string output;
  // unique_ptr skips its deleter for null, so a failed popen yields an empty string without
  // reaching pclose.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::array<char, 256> buffer{};
  while (pipe && std::fgets(buffer.data(), buffer.size(), pipe.get())) output += buffer.data();
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

TEST(GetCafilePath, ChoosesSystemOverrideInstalledOrBuildTreeBundle) {
  EXPECT_EQ(get_cafile_path(true), std::nullopt);
  {
    // The test never creates this file: the override is expected back as given. The block ends it
    // before the default is examined.
    ScopedEnv bundle("VARNHOLT_CA_BUNDLE", "/tmp/test-ca.pem");
    EXPECT_EQ(get_cafile_path(false), "/tmp/test-ca.pem");
    EXPECT_EQ(get_cafile_path(true), std::nullopt);
  }
  ScopedEnv no_bundle("VARNHOLT_CA_BUNDLE", nullptr);
  // The expected path depends on the machine, so the test holds with or without an installed
  // bundle.
  const bool installed = std::filesystem::exists(config::CA_BUNDLE_PATH);
  EXPECT_EQ(get_cafile_path(false), installed ? config::CA_BUNDLE_PATH : config::CA_BUNDLE_BUILD_TREE_PATH);
  EXPECT_TRUE(std::filesystem::exists(*get_cafile_path(false)));
}

class SslReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& certificate = testing::test_certificate();
    server = std::make_unique<testing::ScriptedHttpServer>(
        std::make_shared<evernote::edam::UserStoreProcessor>(std::make_shared<evernote::edam::UserStoreNull>()),
        testing::ServerTls{certificate.certificate_file, certificate.key_file});
  }

  std::unique_ptr<testing::ScriptedHttpServer> server;
  // Built with the fixture, before SetUp, so it covers the whole test. The file must exist and
  // hold certificates, or the store count below is zero.
  ScopedEnv bundle{"VARNHOLT_CA_BUNDLE", "/etc/ssl/certs/ca-certificates.crt"};
};

TEST_F(SslReportTest, WritesEveryLineInOrder) {
  LogCapture capture(LogLevel::DEBUG);
  log_ssl_debug_info("127.0.0.1", false, server->port());
  const auto lines = capture.messages(LogLevel::DEBUG);
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], "SSL CA store: varnholt CA bundle");
  EXPECT_EQ(lines[1], "SSL CA store path: /etc/ssl/certs/ca-certificates.crt");
  EXPECT_TRUE(lines[2].starts_with("SSL store stats: x509: ")) << lines[2];
  // The leading space matters: "x509: 10," does not match, only a count of exactly zero does.
  EXPECT_EQ(lines[2].find("x509: 0,"), std::string::npos) << "the bundle was not loaded";
  EXPECT_EQ(lines[3], "Received SSL certificate for host '127.0.0.1':");
  for (const char* field : {"Subject:", "Issuer:", "Not After", "Serial Number", "DNS:alt.localhost"}) {
    EXPECT_NE(lines[4].find(field), std::string::npos) << field << " missing in\n" << lines[4];
  }
  EXPECT_EQ(lines[5], "SSL certificate domain(s): alt.localhost, localhost");

  const std::string cert = testing::test_certificate().certificate_file;
  const std::string serial = command_output("openssl x509 -noout -serial -in '" + cert + "'");  // serial=HEX
  // For "serial=0A1B" the '=' is at 6, so substr(7) leaves "0A1B".
  EXPECT_EQ(lines[6], "SSL certificate serial number: " + serial.substr(serial.find('=') + 1));
  const std::string end = command_output("openssl x509 -noout -enddate -in '" + cert + "'");  // notAfter=...
  EXPECT_EQ(lines[7], "SSL certificate expiration date: " + end.substr(end.find('=') + 1));
  EXPECT_EQ(lines[8], "You can verify it here: https://mxtoolbox.com/SuperTool.aspx?action=https%3a127.0.0.1&run=toolpage");
  EXPECT_EQ(lines[9],
            "Certificate serial number should match, otherwise your firewall or proxy is intercepting HTTPS traffic");
  EXPECT_EQ(lines[10],
            "If certificate serial number is OK, then bundled CA store (varnholt CA bundle) is outdated and you "
            "should try using --use-system-ssl-ca flag");
}

TEST_F(SslReportTest, SystemStoreHasNoPathLine) {
  LogCapture capture(LogLevel::DEBUG);
  log_ssl_debug_info("127.0.0.1", true, server->port());
  const auto lines = capture.messages(LogLevel::DEBUG);
  // Without the path line the statistics move up to index 1.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "SSL CA store: system");
  EXPECT_TRUE(lines[1].starts_with("SSL store stats: ")) << lines[1];
  for (const auto& line : lines) EXPECT_FALSE(line.starts_with("SSL CA store path: ")) << line;
}

TEST_F(SslReportTest, UnreachableHostWritesNothing) {
  // The port has to be read first, as reset() leaves the pointer null.
  const int port = server->port();
  server.reset();
  LogCapture capture(LogLevel::DEBUG);
  EXPECT_THROW(log_ssl_debug_info("127.0.0.1", false, port), NetworkError);
  // Not even the CA store lines may appear when the connection fails.
  EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace varnholt
