#include "varnholt/service/evernote_client.h"

#include <gtest/gtest.h>

#include <mutex>

#include "../support/scoped_env.h"
#include "../support/scripted_http_server.h"
#include "varnholt/common/cli_app_util.h"
#include "varnholt/service/network_errors.h"

namespace varnholt {
namespace {

using evernote::edam::EDAMErrorCode;
using evernote::edam::EDAMUserException;
using testing::ScopedEnv;
using testing::ScriptedHttpServer;
using testing::ServerAction;

constexpr const char* TOKEN = "S=s1:U=a:E=1:C=1:A=test:P=token-secret";
constexpr const char* EXPIRED_TOKEN = "S=s1:U=a:E=1:C=1:A=test:P=expired";
constexpr const char* DENIED_TOKEN = "S=s1:U=a:E=1:C=1:A=test:P=denied";

class TestUserStore : public evernote::edam::UserStoreNull {
 public:
  bool checkVersion(const std::string& clientName, int16_t major, int16_t minor) override {
    std::lock_guard lock(mutex);
    version_calls.push_back(clientName + " " + std::to_string(major) + "." + std::to_string(minor));
    return false;
  }

  void getUser(evernote::edam::User& user, const std::string& token) override {
    if (token.ends_with("expired")) throw user_error(EDAMErrorCode::AUTH_EXPIRED);
    if (token.ends_with("denied")) throw user_error(EDAMErrorCode::PERMISSION_DENIED);
    user.__set_username("alice");
  }

  static EDAMUserException user_error(EDAMErrorCode::type code) {
    EDAMUserException error;
    error.__set_errorCode(code);
    error.__set_parameter("authenticationToken");
    return error;
  }

  std::mutex mutex;
  std::vector<std::string> version_calls;
};

// A loopback UserStore and NoteStore reached through VARNHOLT_SERVICE_URL.
class EvernoteClientTest : public ::testing::Test {
 protected:
  EvernoteClientTest()
      : user_store(std::make_shared<TestUserStore>()),
        server(std::make_shared<evernote::edam::UserStoreProcessor>(user_store)),
        service_url("VARNHOLT_SERVICE_URL", ("http://127.0.0.1:" + std::to_string(server.port())).c_str()) {
    server.route("/edam/note/", std::make_shared<evernote::edam::NoteStoreProcessor>(
                                    std::make_shared<evernote::edam::NoteStoreNull>()));
  }

  EvernoteClient client(const char* token, int retries = 3) {
    EvernoteClient made("evernote", token ? std::optional<std::string>(token) : std::nullopt, retries);
    made.set_retry_sleep([this](double seconds) { waits.push_back(seconds); });
    return made;
  }

  std::string request_path(std::size_t index) const {
    const std::string head = server.requests().at(index).head;
    return head.substr(5, head.find(' ', 5) - 5);
  }

  std::shared_ptr<TestUserStore> user_store;
  ScriptedHttpServer server;
  ScopedEnv service_url;
  ScopedEnv no_proxy{"http_proxy", nullptr};
  std::vector<double> waits;
};

TEST(Backends, HostAndUserAgentByBackend) {
  const std::tuple<const char*, const char*, const char*> table[] = {
      {"evernote", "www.evernote.com", "ENScript Windows/309091;"},
      {"china", "app.yinxiang.com", "YXScript Windows/603139;"},
      {"china:sandbox", "sandbox.yinxiang.com", "YXScript Windows/603139;"},
  };
  ScopedEnv no_override("VARNHOLT_SERVICE_URL", nullptr);
  for (const auto& [backend, host, agent] : table) {
    const EvernoteClientBase base(backend);
    EXPECT_EQ(base.service_host(), host);
    EXPECT_EQ(base.user_agent(), agent);
    EXPECT_EQ(base._get_endpoint("edam/user"), std::string("https://") + host + "/edam/user");
    EXPECT_EQ(base._get_endpoint(), std::string("https://") + host + "/");
  }
  EXPECT_THROW(EvernoteClientBase("yinxiang"), std::out_of_range);
}

TEST(Backends, DeviceDescriptionNamesTheComputer) {
  EXPECT_EQ(get_device_description(""), "varnholt");
  EXPECT_EQ(get_device_description("desk"), "varnholt [desk]");
  EXPECT_EQ(EvernoteClientBase("evernote").device_description(), get_device_description(get_node_name()));
}

TEST(ServiceUrlOverride, ReplacesSchemeHostAndPortOnly) {
  {
    ScopedEnv override("VARNHOLT_SERVICE_URL", "http://127.0.0.1:8765");
    EXPECT_EQ(EvernoteClientBase("china")._get_endpoint("edam/note/s5"), "http://127.0.0.1:8765/edam/note/s5");
    EXPECT_EQ(apply_service_url_override("https://www.evernote.com/oauth?a=b"), "http://127.0.0.1:8765/oauth?a=b");
  }
  {
    ScopedEnv override("VARNHOLT_SERVICE_URL", "https://localhost/ignored/path");
    EXPECT_EQ(apply_service_url_override("https://www.evernote.com:443/edam/user"), "https://localhost/edam/user");
  }
  {
    ScopedEnv override("VARNHOLT_SERVICE_URL", "ftp://localhost");
    EXPECT_THROW(apply_service_url_override("https://www.evernote.com/edam/user"), ProgramTerminatedError);
  }
}

TEST(EvernoteClientToken, ParsedAtConstruction) {
  const EvernoteClient with_token("evernote", TOKEN);
  EXPECT_EQ(with_token.shard(), "s1");
  EXPECT_EQ(with_token.token()->raw, TOKEN);
  for (const std::optional<std::string>& none : {std::optional<std::string>(), std::optional<std::string>("")}) {
    const EvernoteClient without("evernote", none);
    EXPECT_FALSE(without.token().has_value());
    EXPECT_FALSE(without.shard().has_value());
  }
  EXPECT_THROW(EvernoteClient("evernote", std::string("S=s1:U=1")), InvalidTokenError);
}

TEST_F(EvernoteClientTest, NoteStoreShardSelectsThePath) {
  EvernoteClient evernote = client(TOKEN);
  evernote.get_note_store("s5")->listTags();
  evernote.get_note_store()->listTags();
  evernote.get_note_store(std::string())->listTags();
  evernote.note_store()->listTags();
  EXPECT_EQ(request_path(0), "/edam/note/s5");
  EXPECT_EQ(request_path(1), "/edam/note/s1");
  EXPECT_EQ(request_path(2), "/edam/note/s1");
  EXPECT_EQ(request_path(3), "/edam/note/s1");
}

TEST_F(EvernoteClientTest, CheckVersionSendsUserAgentAndProtocolVersionWithoutToken) {
  EvernoteClient china("china", std::nullopt, 1);
  EXPECT_FALSE(china.check_version());
  ASSERT_EQ(user_store->version_calls.size(), 1u);
  EXPECT_EQ(user_store->version_calls[0], "YXScript Windows/603139; 1.28");
  const auto request = server.requests().at(0);
  EXPECT_EQ(request_path(0), "/edam/user");
  EXPECT_NE(request.head.find("\r\nUser-Agent: YXScript Windows/603139;\r\n"), std::string::npos);
  EXPECT_EQ(china.user_store()->authenticationToken, "");
}

TEST_F(EvernoteClientTest, UserIsFetchedOnceAndVerifyDoesNotFillTheCache) {
  EvernoteClient evernote = client(TOKEN);
  evernote.verify_token();
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(evernote.user(), "alice");
  EXPECT_EQ(evernote.user(), "alice");
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_NE(server.requests().at(1).body.find(TOKEN), std::string::npos);
}

TEST_F(EvernoteClientTest, VerifyTokenTranslatesKnownAuthErrors) {
  try {
    client(EXPIRED_TOKEN).verify_token();
    ADD_FAILURE() << "expired token accepted";
  } catch (const EvernoteAuthError& error) {
    EXPECT_STREQ(error.what(), "Authentication token expired or revoked! Please re-authenticate.");
  }
  try {
    client(DENIED_TOKEN).verify_token();
    ADD_FAILURE() << "denied token accepted";
  } catch (const EDAMUserException& error) {
    EXPECT_EQ(error.errorCode, EDAMErrorCode::PERMISSION_DENIED);
  }
  EXPECT_EQ(server.requests().size(), 2u);  // neither was retried
}

TEST_F(EvernoteClientTest, RetryCountComesFromTheClient) {
  server.script({ServerAction::Reset, ServerAction::Reset, ServerAction::Reset});
  EvernoteClient evernote = client(TOKEN, 2);
  EXPECT_THROW(evernote.verify_token(), ConnectionError);
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(waits, (std::vector<double>{0.5, 1.0}));
}

}  // namespace
}  // namespace varnholt
