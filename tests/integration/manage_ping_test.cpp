// `varnholt manage ping` end to end against the fake service over TLS.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "../fake_service/fake_service_process.h"
#include "run_command.h"

namespace varnholt {
namespace {

using testing::CommandOptions;
using testing::CommandResult;
using testing::log_lines;
using testing::run_varnholt;
using Lines = std::vector<std::string>;

// The failure tests pass this bundle to the program, where the success test passes
// service->ca_file(). They expect verification of the fake service's certificate to fail against
// it, so the fake's CA must not be installed in this file on the machine that runs the tests.
constexpr const char* SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

// One fake service process is shared by the whole suite, and each test starts with an empty
// request record. The ping helper runs the program as a child process against that service and
// hands back its log lines, so a test can check both what was printed and what reached the server.
class ManagePingTest : public ::testing::Test {
 protected:
  // Runs once, before the first test. The same server serves the success and the failure tests:
  // what decides whether its certificate verifies is the CA store the client is told to use, not
  // the server.
  static void SetUpTestSuite() {
    fake::FakeServiceConfig config;
    config.tls = fake::Tls::trusted;
    service = new fake::FakeServiceProcess(config);
  }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }
  // Without this, requests from an earlier test would be counted in the next one: one test expects
  // exactly two checkVersion calls and another expects none.
  void SetUp() override { service->clear_requests(); }

  // Runs `varnholt <args>` against the fake service with `ca_bundle` as the program's bundle.
  Lines ping(const std::vector<std::string>& args, const std::string& ca_bundle, int expected_status) {
    CommandOptions options;
    options.set_env = {{"VARNHOLT_SERVICE_URL", service->url()}, {"VARNHOLT_CA_BUNDLE", ca_bundle}};
    // A proxy configured on the test machine could otherwise take the HTTPS request for the
    // loopback address.
    options.unset_env = {"https_proxy", "HTTPS_PROXY"};
    const CommandResult result = run_varnholt(args, options);
    // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and cannot be used
    // in a function that returns Lines. On a wrong status the caller still gets the lines.
    EXPECT_EQ(result.exit_status, expected_status) << result.stdout_text << result.stderr_text;
    // Standard output comes before standard error in the result, whenever the lines were really
    // written. An order found in the returned lines is therefore the order of writing just for
    // lines of the same stream.
    return log_lines(result.stdout_text + result.stderr_text);
  }

  static bool contains(const Lines& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // Gives the index of the first line that starts with the prefix, or -1 if there is none. For
  // lines "INFO: a", "DEBUG: b" and the prefix "DEBUG: " the result is 1.
  static std::ptrdiff_t position(const Lines& lines, const std::string& prefix) {
    const auto found = std::find_if(lines.begin(), lines.end(), [&](const auto& line) { return line.starts_with(prefix); });
    return found == lines.end() ? -1 : found - lines.begin();
  }

  // The name is compared exactly, including its case. The marker for an absent header differs from
  // an empty string, so a failed comparison shows whether the header was absent or sent empty.
  static std::string header(const fake::RecordedRequest& request, const std::string& name) {
    for (const auto& [key, value] : request.headers) {
      if (key == name) return value;
    }
    return "<missing>";
  }

  static fake::FakeServiceProcess* service;
};

// A static data member that is not inline needs this definition outside the class. It stays null
// until SetUpTestSuite runs.
fake::FakeServiceProcess* ManagePingTest::service = nullptr;

TEST_F(ManagePingTest, TrustedServerPrintsConnectionOk) {
  // Comparing the whole vector means that one extra line of output, on either stream, fails the
  // test.
  EXPECT_EQ(ping({"manage", "ping"}, service->ca_file(), 0), Lines{"INFO: Connection OK!"});

  const Lines verbose = ping({"-v", "manage", "ping", "--backend", "china"}, service->ca_file(), 0);
  EXPECT_EQ(verbose, (Lines{"INFO: Connection OK!", "DEBUG: Backend: china",
                            "DEBUG: UserStore endpoint URL: " + service->url() + "/edam/user",
                            "DEBUG: Version check status: True"}));
  const auto requests = service->requests_for("checkVersion");
  // SetUp cleared the record and the test has pinged twice, so two calls are expected. ASSERT
  // stops here on a smaller number, which keeps the index 1 below in range; that entry belongs to
  // the second run, with the china backend.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(header(requests[1], "User-Agent"), "YXScript Windows/603139;");
  EXPECT_EQ(requests[1].args["clientName"], "YXScript Windows/603139;");
}

TEST_F(ManagePingTest, UntrustedCertificateFailsWithTheHost) {
  // Three retries are allowed, yet exactly one line is expected: a certificate failure must not
  // produce a message per attempt.
  const Lines lines = ping({"manage", "ping", "--network-retry-count", "3"}, SYSTEM_BUNDLE, 1);
  ASSERT_EQ(lines.size(), 1u) << "nothing but the failure in normal mode";
  EXPECT_TRUE(lines[0].starts_with("CRITICAL: SSL certificate verification failed for host '127.0.0.1': SSL certificate "
                                   "problem: "))
      << lines[0];
  // Verification fails during the TLS handshake, before the client sends any HTTP request, so the
  // service has nothing to record.
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(ManagePingTest, VerboseFailureWritesTheReportFirst) {
  const Lines lines = ping({"-v", "manage", "ping"}, SYSTEM_BUNDLE, 1);
  // These are prefixes. Entries that end right after their label, such as the serial number, leave
  // out a value that the test does not fix.
  const std::vector<std::string> ordered = {
      "DEBUG: SSL CA store: varnholt CA bundle",
      std::string("DEBUG: SSL CA store path: ") + SYSTEM_BUNDLE,
      "DEBUG: SSL store stats: ",
      "DEBUG: Received SSL certificate for host '127.0.0.1':",
      "DEBUG: SSL certificate domain(s): localhost",
      "DEBUG: SSL certificate serial number: ",
      "DEBUG: SSL certificate expiration date: ",
      "DEBUG: You can verify it here: https://mxtoolbox.com/SuperTool.aspx?action=https%3a127.0.0.1&run=toolpage",
      "DEBUG: Certificate serial number should match, otherwise your firewall or proxy is intercepting HTTPS traffic",
      "DEBUG: If certificate serial number is OK, then bundled CA store (varnholt CA bundle) is outdated",
      "CRITICAL: SSL certificate verification failed for host '127.0.0.1': ",
  };
  // Starting at -1 lets the first entry match at index 0, while a missing line, also reported as
  // -1, still fails the strict comparison.
  std::ptrdiff_t previous = -1;
  for (const auto& prefix : ordered) {
    const std::ptrdiff_t at = position(lines, prefix);
    EXPECT_GT(at, previous) << "missing or out of order: " << prefix;
    // The maximum keeps one missing line from hiding later errors. With positions 4, -1, 5 the
    // second entry fails, previous stays 4, and the third is still compared with 4.
    previous = std::max(previous, at);
  }
  EXPECT_FALSE(contains(lines, "INFO: Connection OK!"));
}

TEST_F(ManagePingTest, SystemStoreReportHasNoPathLine) {
  // The bundle given here is the one that makes the plain ping succeed. The expected failure thus
  // shows that --use-system-ssl-ca takes precedence over it.
  const Lines lines = ping({"-v", "manage", "ping", "--use-system-ssl-ca"}, service->ca_file(), 1);
  EXPECT_GE(position(lines, "DEBUG: SSL CA store: system"), 0);
  EXPECT_EQ(position(lines, "DEBUG: SSL CA store path: "), -1);
  EXPECT_GE(position(lines, "CRITICAL: SSL certificate verification failed for host '127.0.0.1': "), 0);
}

// After its retries an unreachable service ends with one CRITICAL line naming the host
// and port, not with an unknown error and its type name.
TEST_F(ManagePingTest, UnreachableServiceEndsWithACriticalLineAfterRetries) {
  CommandOptions options;
  // The address replaces the fake service's, so this test builds its own options instead of using
  // ping(). It relies on nothing listening on port 1 of the loopback interface.
  options.set_env = {{"VARNHOLT_SERVICE_URL", "http://127.0.0.1:1"}};
  const CommandResult result = run_varnholt({"manage", "ping", "--network-retry-count", "1"}, options);
  EXPECT_EQ(result.exit_status, 1);
  const Lines lines = log_lines(result.stderr_text);
  ASSERT_FALSE(lines.empty());
  EXPECT_FALSE(contains(lines, "INFO: Connection OK!"));
  EXPECT_TRUE(lines.back().starts_with("CRITICAL: Network error: Cannot reach 127.0.0.1:1")) << result.stderr_text;
  EXPECT_EQ(result.stderr_text.find("ConnectionError"), std::string::npos) << result.stderr_text;
}

// With the default retry count, a service that refuses the connection is answered within
// seconds, not after 50 retries with waits of up to a minute: one CRITICAL line names the
// host and the port, and with -q it is all the command prints.
TEST_F(ManagePingTest, RefusedConnectionIsAnsweredWithinSeconds) {
  for (const bool quiet : {false, true}) {
    CommandOptions options;
    options.set_env = {{"VARNHOLT_SERVICE_URL", "https://127.0.0.1:1"}};
    options.timeout = std::chrono::seconds(10);  // a guard against the old retries
    std::vector<std::string> args{"manage", "ping"};
    // -q goes in front of "manage", giving "-q manage ping".
    if (quiet) args.insert(args.begin(), "-q");
    const CommandResult result = run_varnholt(args, options);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 1) << result.stderr_text;
    const Lines lines = log_lines(result.stderr_text);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("CRITICAL: Network error: Cannot reach 127.0.0.1:1: ")) << lines.back();
    // Counted in both modes: a CRITICAL line for each attempt would fail here even if the last
    // line were right. Together with the size check below, it proves that the single quiet line is
    // the CRITICAL one.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("CRITICAL"); }),
              1)
        << result.stderr_text;
    if (quiet) EXPECT_EQ(lines.size(), 1u) << result.stderr_text;
  }
}

}  // namespace
}  // namespace varnholt
