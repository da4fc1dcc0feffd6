/*
 * Checks how a command gets a working client or login token, against a fake service in a process
 * of its own. The fixture points the service address in the environment at that process, so the
 * code under test makes real calls, and the tests then count the requests that arrived by method
 * name. Log lines and exceptions are compared with what the user would see.
 */
#include "varnholt/app/service_clients.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "../fake_service/fake_service_process.h"
#include "../support/log_capture.h"
#include "../support/scoped_env.h"
#include "varnholt/app/login.h"
#include "varnholt/service/token_util.h"

namespace varnholt {
namespace {

using fake::FakeServiceProcess;
using ::testing::Contains;
using ::testing::MatchesRegex;

// The order of the members matters: the address is read from the service while the environment
// variable is being set, so the service has to be built first. On the way out the variable is
// restored before the service goes.
class CliAppAuthTest : public ::testing::Test {
 protected:
  FakeServiceProcess service;
  testing::ScopedEnv url{"VARNHOLT_SERVICE_URL", service.url().c_str()};
};

TEST_F(CliAppAuthTest, SyncClientIsVerifiedAndAnnounced) {
  testing::LogCapture log;
  EvernoteClientSync client = get_sync_client(service.token(), "evernote", 2, true, 7, false);
  EXPECT_EQ(client.max_chunk_results(), 7);
  EXPECT_EQ(client.user(), "testuser");
  const auto messages = log.messages(LogLevel::INFO);
  // Reading with at() makes a missing line fail the test with an exception instead of reading past
  // the end.
  EXPECT_EQ(messages.at(0), "Authorizing auth token, evernote backend...");
  EXPECT_EQ(messages.at(1), "Successfully authenticated as testuser!");
  EXPECT_THAT(messages.at(2), MatchesRegex("Current login expires at [0-9-]+ [0-9:]+ \\([0-9]+ days left\\)\\."));
  // One getUser for the check and one for the name, which the client then keeps.
  EXPECT_EQ(service.requests_for("getUser").size(), 2u);
  EXPECT_TRUE(service.requests_for("getNAPAccessToken").empty());
}

// Differs from the test above in the last argument: true fetches the extra token with exactly one
// request, false with none.
TEST_F(CliAppAuthTest, JwtIsFetchedOnlyWhenNeeded) {
  testing::LogCapture log;
  get_sync_client(service.token(), "evernote", 2, true, 1, true);
  EXPECT_THAT(log.messages(LogLevel::INFO), Contains("Retrieving JWT token..."));
  EXPECT_EQ(service.requests_for("getNAPAccessToken").size(), 1u);
}

TEST_F(CliAppAuthTest, RejectedTokensEndTheCommandWithTheirMessage) {
  const std::string expired = service.token("", -60);
  try {
    get_sync_client(expired, "evernote", 2, true, 1, false);
    FAIL() << "no exception";
  } catch (const ProgramTerminatedError& e) {
    EXPECT_STREQ(e.what(), "Authentication token expired or revoked! Run 'varnholt reauth' to log in again.");
  }
}

TEST_F(CliAppAuthTest, UnparsableTokenFailsBeforeAnyCall) {
  // Drops whatever was recorded before, so that the empty list below speaks for this call alone.
  service.clear_requests();
  EXPECT_THROW(get_sync_client("S=s1:U=1", "evernote", 2, true, 1, false), InvalidTokenError);
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(CliAppAuthTest, AuthTokenRoutesChinaToThePasswordLogin) {
  testing::LogCapture log;
  LoginOptions login;
  login.auth_user = "testuser";
  login.auth_password = "test-password";
  login.auth_oauth_port = 1;
  login.auth_oauth_host = "127.0.0.1";
  login.backend = "china:sandbox";
  login.network_retry_count = 2;
  login.use_system_ssl_ca = true;
  login.custom_api_data = "varnholt-test:varnholt-test-secret";
  // The OAuth port and host are filled in as well, yet the log and the one long-session request
  // show that the password is used for this backend.
  const std::string token = get_auth_token(login);
  // Uses the returned token for a call of its own, which shows that the service accepts it.
  EXPECT_EQ(EvernoteClient("china:sandbox", token).user(), "testuser");
  const auto messages = log.messages(LogLevel::INFO);
  EXPECT_EQ(messages.at(0), "Logging in to Evernote...");
  EXPECT_EQ(messages.at(1), "Using password authentication...");
  EXPECT_EQ(service.requests_for("authenticateLongSessionV2").size(), 1u);
}

}  // namespace
}  // namespace varnholt
