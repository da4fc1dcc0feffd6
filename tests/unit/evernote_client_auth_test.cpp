/*
 * Runs password login, two-factor login, error translation and retry through EvernoteClientAuth
 * against a fake service process owned by the fixture. The fixture points VARNHOLT_SERVICE_URL at
 * that process before a test builds its client, and the tests then read the recorded requests back
 * to check what was sent. Retry waits are collected in a vector instead of being slept through.
 */
#include "varnholt/service/evernote_client_auth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../fake_service/fake_service_process.h"
#include "../support/scoped_env.h"
#include "Errors_types.h"
#include "varnholt/service/token_util.h"

namespace varnholt {
namespace {

using fake::FakeServiceProcess;

class EvernoteClientAuthTest : public ::testing::Test {
 protected:
  EvernoteClientAuth client(const std::string& secret = "varnholt-test-secret") {
    // The callback captures the fixture, not this local client, so it stays valid when the client
    // is returned by value. The client must not outlive the fixture.
    EvernoteClientAuth made("china", 3, "varnholt-test", secret, std::nullopt);
    made.set_retry_sleep([this](double seconds) { waits.push_back(seconds); });
    return made;
  }

  FakeServiceProcess service;
  // Declared after service because its initializer calls service.url(). Members are destroyed in
  // reverse order, so this one goes before the process does.
  testing::ScopedEnv url{"VARNHOLT_SERVICE_URL", service.url().c_str()};
  std::vector<double> waits;
};

TEST_F(EvernoteClientAuthTest, LoginWithoutTwoFactorGivesTheAccountToken) {
  EvernoteClientAuth auth = client();
  EXPECT_FALSE(auth.token());
  const auto result = auth.login("testuser", "test-password");
  EXPECT_FALSE(result.secondFactorRequired);
  EvernoteClient verified("china", result.authenticationToken);
  EXPECT_EQ(verified.user(), "testuser");
  const auto calls = service.requests_for("authenticateLongSessionV2");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args.at("deviceDescription"), auth.device_description());
  EXPECT_EQ(calls[0].args.at("supportsTwoFactor"), true);
}

TEST_F(EvernoteClientAuthTest, TwoFactorUsesTheShortLivedToken) {
  service.control("POST", "/__control/users/testuser", {{"two_factor", true}});
  EvernoteClientAuth auth = client();
  const auto first = auth.login("testuser", "test-password");
  ASSERT_TRUE(first.secondFactorRequired);
  EXPECT_EQ(first.secondFactorDeliveryHint, "+** *** ***42");

  // The inner handler checks the message and rethrows, so EXPECT_THROW still sees the exception
  // and also fails if none was thrown.
  EXPECT_THROW(
      {
        try {
          auth.two_factor_auth(first.authenticationToken, "999999");
        } catch (const EvernoteAuthError& e) {
          EXPECT_STREQ(e.what(), "Invalid one-time code!");
          throw;
        }
      },
      EvernoteAuthError);
  // The client now carries the short-lived token and its shard.
  ASSERT_TRUE(auth.token());
  EXPECT_EQ(auth.token()->raw, first.authenticationToken);
  EXPECT_EQ(auth.shard(), auth.token()->shard);

  const auto done = auth.two_factor_auth(first.authenticationToken, "123456");
  EvernoteClient verified("china", done.authenticationToken);
  EXPECT_EQ(verified.user(), "testuser");
  const auto calls = service.requests_for("completeTwoFactorAuthentication");
  // The rejected code and the accepted one each reached the service once, so calls[1] is the
  // request that carried 123456.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].args.at("authenticationToken"), first.authenticationToken);
  EXPECT_EQ(calls[1].args.at("deviceIdentifier"), "");
}

TEST_F(EvernoteClientAuthTest, KnownFailuresAreTranslatedOthersPropagate) {
  // "nobody" fails on the name, while "testuser" exists, so the same wrong password produces the
  // other message.
  const std::pair<const char*, const char*> cases[] = {{"nobody", "Username not found!"},
                                                       {"testuser", "Invalid password!"}};
  for (const auto& [user, message] : cases) {
    EvernoteClientAuth auth = client();
    try {
      auth.login(user, "wrong-password");
      ADD_FAILURE() << "no exception for " << user;
    } catch (const EvernoteAuthError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
  // An unknown consumer is no user message: the service exception itself arrives.
  EvernoteClientAuth stranger = client("wrong-secret");
  EXPECT_THROW(stranger.login("testuser", "test-password"), evernote::edam::EDAMUserException);
}

TEST_F(EvernoteClientAuthTest, ConnectionResetDuringLoginIsRetried) {
  service.inject_fault(fake::make_fault(fake::FaultKind::connection_reset, "authenticateLongSessionV2", 2));
  EvernoteClientAuth auth = client();
  const auto result = auth.login("testuser", "test-password");
  EXPECT_FALSE(result.authenticationToken.empty());
  // Two resets cost waits of 0.5 and 1.0 seconds and the third attempt succeeds, hence three
  // recorded requests.
  EXPECT_EQ(waits, (std::vector<double>{0.5, 1.0}));
  EXPECT_EQ(service.requests_for("authenticateLongSessionV2").size(), 3u);
}

}  // namespace
}  // namespace varnholt
