// `varnholt manage ping` end to end against a loopback UserStore over TLS.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "UserStore.h"
#include "../support/scripted_http_server.h"
#include "../support/test_certificate.h"
#include "run_command.h"

namespace varnholt {
namespace {

using testing::CommandOptions;
using testing::CommandResult;
using testing::log_lines;
using testing::run_varnholt;
using Lines = std::vector<std::string>;

constexpr const char* SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

class ManagePingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& certificate = testing::test_certificate();
    server = std::make_unique<testing::ScriptedHttpServer>(
        std::make_shared<evernote::edam::UserStoreProcessor>(std::make_shared<evernote::edam::UserStoreNull>()),
        testing::ServerTls{certificate.certificate_file, certificate.key_file});
  }

  // Runs `varnholt <args>` against the loopback service with `ca_bundle` as the program's bundle.
  Lines ping(const std::vector<std::string>& args, const std::string& ca_bundle, int expected_status) {
    CommandOptions options;
    options.set_env = {{"VARNHOLT_SERVICE_URL", "https://localhost:" + std::to_string(server->port())},
                       {"VARNHOLT_CA_BUNDLE", ca_bundle}};
    options.unset_env = {"https_proxy", "HTTPS_PROXY"};
    const CommandResult result = run_varnholt(args, options);
    EXPECT_EQ(result.exit_status, expected_status) << result.stdout_text << result.stderr_text;
    return log_lines(result.stdout_text + result.stderr_text);
  }

  static bool contains(const Lines& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  static std::ptrdiff_t position(const Lines& lines, const std::string& prefix) {
    const auto found = std::find_if(lines.begin(), lines.end(), [&](const auto& line) { return line.starts_with(prefix); });
    return found == lines.end() ? -1 : found - lines.begin();
  }

  std::unique_ptr<testing::ScriptedHttpServer> server;
};

TEST_F(ManagePingTest, TrustedServerPrintsConnectionOk) {
  const std::string test_ca = testing::test_certificate().certificate_file;
  EXPECT_EQ(ping({"manage", "ping"}, test_ca, 0), Lines{"INFO: Connection OK!"});

  const std::string endpoint = "https://localhost:" + std::to_string(server->port()) + "/edam/user";
  const Lines verbose = ping({"-v", "manage", "ping", "--backend", "china"}, test_ca, 0);
  EXPECT_EQ(verbose, (Lines{"INFO: Connection OK!", "DEBUG: Backend: china", "DEBUG: UserStore endpoint URL: " + endpoint,
                            "DEBUG: Version check status: False"}));
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].head.find("User-Agent: YXScript Windows/603139;"), std::string::npos);
}

TEST_F(ManagePingTest, UntrustedCertificateFailsWithTheHost) {
  const Lines lines = ping({"manage", "ping", "--network-retry-count", "3"}, SYSTEM_BUNDLE, 1);
  ASSERT_EQ(lines.size(), 1u) << "nothing but the failure in normal mode";
  EXPECT_TRUE(lines[0].starts_with("CRITICAL: SSL certificate verification failed for host 'localhost': SSL certificate "
                                   "problem: "))
      << lines[0];
  EXPECT_EQ(server->connection_count(), 1) << "a TLS failure is not retried";
}

TEST_F(ManagePingTest, VerboseFailureWritesTheReportFirst) {
  const Lines lines = ping({"-v", "manage", "ping"}, SYSTEM_BUNDLE, 1);
  const std::vector<std::string> ordered = {
      "DEBUG: SSL CA store: varnholt CA bundle",
      std::string("DEBUG: SSL CA store path: ") + SYSTEM_BUNDLE,
      "DEBUG: SSL store stats: ",
      "DEBUG: Received SSL certificate for host 'localhost':",
      "DEBUG: SSL certificate domain(s): alt.localhost, localhost",
      "DEBUG: SSL certificate serial number: ",
      "DEBUG: SSL certificate expiration date: ",
      "DEBUG: You can verify it here: https://mxtoolbox.com/SuperTool.aspx?action=https%3alocalhost&run=toolpage",
      "DEBUG: Certificate serial number should match, otherwise your firewall or proxy is intercepting HTTPS traffic",
      "DEBUG: If certificate serial number is OK, then bundled CA store (varnholt CA bundle) is outdated",
      "CRITICAL: SSL certificate verification failed for host 'localhost': ",
  };
  std::ptrdiff_t previous = -1;
  for (const auto& prefix : ordered) {
    const std::ptrdiff_t at = position(lines, prefix);
    EXPECT_GT(at, previous) << "missing or out of order: " << prefix;
    previous = std::max(previous, at);
  }
  EXPECT_FALSE(contains(lines, "INFO: Connection OK!"));
}

TEST_F(ManagePingTest, SystemStoreReportHasNoPathLine) {
  const Lines lines = ping({"-v", "manage", "ping", "--use-system-ssl-ca"}, testing::test_certificate().certificate_file, 1);
  EXPECT_GE(position(lines, "DEBUG: SSL CA store: system"), 0);
  EXPECT_EQ(position(lines, "DEBUG: SSL CA store path: "), -1);
  EXPECT_GE(position(lines, "CRITICAL: SSL certificate verification failed for host 'localhost': "), 0);
}

}  // namespace
}  // namespace varnholt
