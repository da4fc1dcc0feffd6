/*
 * Tests EvernoteClient from its endpoint and token rules down to what it does with broken
 * connections. Pure checks come first, then calls to a Thrift server inside the test process, then
 * calls to a separate fake service that can inject faults, speak TLS and close kept connections.
 * Clients find either server through VARNHOLT_SERVICE_URL, so that variable has to be in place
 * before they make calls. The fixtures replace the client's retry sleep with a hook that appends
 * to waits, which keeps tests fast and lets them check how often and how long the client would
 * have waited.
 */
#include "varnholt/service/evernote_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <mutex>
#include <thread>

#include "../fake_service/fake_service_process.h"
#include "../support/log_capture.h"
#include "../support/scoped_env.h"
#include "../support/scripted_http_server.h"
#include "../support/temp_dir.h"
#include "../support/tinyproxy_process.h"
#include "varnholt/service/network_errors.h"

namespace varnholt {
namespace {

using evernote::edam::EDAMErrorCode;
using evernote::edam::EDAMUserException;
using testing::ScopedEnv;
using testing::ScriptedHttpServer;
using testing::ServerAction;

// A bundle of public authorities that didn't issue the fake service's certificate. The tests
// copying or loading it need it to exist on the machine.
constexpr const char* SYSTEM_CA_BUNDLE_FOR_TESTS = "/etc/ssl/certs/ca-certificates.crt";
// All three tokens parse alike and name shard s1; TestUserStore picks its answer from how the
// token ends.
constexpr const char* CLIENT_TOKEN = "S=s1:U=a:E=1:C=1:A=test:P=token-secret";
constexpr const char* EXPIRED_TOKEN = "S=s1:U=a:E=1:C=1:A=test:P=expired";
constexpr const char* DENIED_TOKEN = "S=s1:U=a:E=1:C=1:A=test:P=denied";

// Builds on the generated null store and overrides just the calls whose answer matters here.
class TestUserStore : public evernote::edam::UserStoreNull {
 public:
  bool checkVersion(const std::string& clientName, int16_t major, int16_t minor) override {
    // Handlers run on the server's side while the test thread waits in its call, so the shared
    // list is guarded.
    std::lock_guard lock(mutex);
    version_calls.push_back(clientName + " " + std::to_string(major) + "." + std::to_string(minor));
    // False is the less obvious answer, so a client that returned true regardless of the reply
    // would be noticed.
    return false;
  }

  void getUser(evernote::edam::User& user, const std::string& token) override {
    if (token.ends_with("expired")) throw user_error(EDAMErrorCode::AUTH_EXPIRED);
    if (token.ends_with("denied")) throw user_error(EDAMErrorCode::PERMISSION_DENIED);
    user.__set_username("alice");
  }

  // Builds the exception as the service reports it, with the code that the client's translation
  // depends on.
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
  // Members are initialized in the order they are declared, whatever the order here. user_store
  // has to precede server, and server has to precede service_url, which needs the port.
  EvernoteClientTest()
      : user_store(std::make_shared<TestUserStore>()),
        server(std::make_shared<evernote::edam::UserStoreProcessor>(user_store)),
        service_url("VARNHOLT_SERVICE_URL", ("http://127.0.0.1:" + std::to_string(server.port())).c_str()) {
    // The user store handles requests by default; paths under this prefix, whatever the shard, go
    // to a null note store because the tests look at the path alone.
    server.route("/edam/note/", std::make_shared<evernote::edam::NoteStoreProcessor>(
                                    std::make_shared<evernote::edam::NoteStoreNull>()));
  }

  // A null token makes a client without one. The sleep hook captures the fixture and not the
  // client, so returning the client by value is fine, but the client must not outlive the test.
  EvernoteClient client(const char* token, int retries = 3) {
    EvernoteClient made("evernote", token ? std::optional<std::string>(token) : std::nullopt, retries);
    made.set_retry_sleep([this](double seconds) { waits.push_back(seconds); });
    return made;
  }

  // Takes the path out of the request line by skipping the five characters of "POST ". For "POST
  // /edam/user HTTP/1.1" the next space is at 15, so 10 characters are taken: "/edam/user". An
  // index past the recorded requests throws.
  std::string request_path(std::size_t index) const {
    const std::string head = server.requests().at(index).head;
    return head.substr(5, head.find(' ', 5) - 5);
  }

  std::shared_ptr<TestUserStore> user_store;
  ScriptedHttpServer server;
  ScopedEnv service_url;
  // A proxy set in the developer's environment would otherwise receive the loopback requests.
  ScopedEnv no_proxy{"http_proxy", nullptr};
  std::vector<double> waits;
};

TEST(Backends, HostAndUserAgentByBackend) {
  const std::tuple<const char*, const char*, const char*> table[] = {
      {"evernote", "www.evernote.com", "ENScript Windows/309091;"},
      {"china", "app.yinxiang.com", "YXScript Windows/603139;"},
      {"china:sandbox", "sandbox.yinxiang.com", "YXScript Windows/603139;"},
  };
  // The override would replace the hosts that this test is about.
  ScopedEnv no_override("VARNHOLT_SERVICE_URL", nullptr);
  for (const auto& [backend, host, agent] : table) {
    const EvernoteClientBase base(backend);
    EXPECT_EQ(base.service_host(), host);
    EXPECT_EQ(base.user_agent(), agent);
    EXPECT_EQ(base.get_endpoint("edam/user"), std::string("https://") + host + "/edam/user");
    // Without a path the endpoint still ends in a slash.
    EXPECT_EQ(base.get_endpoint(), std::string("https://") + host + "/");
  }
  // The backend is called "china", so the host's name isn't accepted, and an unknown backend
  // throws instead of falling back to a default.
  EXPECT_THROW(EvernoteClientBase("yinxiang"), std::out_of_range);
}

TEST(Backends, DeviceDescriptionNamesTheComputer) {
  // Without a computer name the brackets are dropped too, not left empty.
  EXPECT_EQ(get_device_description(""), "varnholt");
  EXPECT_EQ(get_device_description("desk"), "varnholt [desk]");
  EXPECT_EQ(EvernoteClientBase("evernote").device_description(), get_device_description(get_node_name()));
}

TEST(ServiceUrlOverride, ReplacesSchemeHostAndPortOnly) {
  {
    ScopedEnv override("VARNHOLT_SERVICE_URL", "http://127.0.0.1:8765");
    EXPECT_EQ(EvernoteClientBase("china").get_endpoint("edam/note/s5"), "http://127.0.0.1:8765/edam/note/s5");
    EXPECT_EQ(apply_service_url_override("https://www.evernote.com/oauth?a=b"), "http://127.0.0.1:8765/oauth?a=b");
  }
  {
    // The override's own path is ignored, and the original's port 443 disappears because scheme,
    // host and port are replaced as one unit.
    ScopedEnv override("VARNHOLT_SERVICE_URL", "https://localhost/ignored/path");
    EXPECT_EQ(apply_service_url_override("https://www.evernote.com:443/edam/user"), "https://localhost/edam/user");
  }
  {
    // Schemes other than the web ones stop the program with an error instead of being passed on to
    // the connection code.
    ScopedEnv override("VARNHOLT_SERVICE_URL", "ftp://localhost");
    EXPECT_THROW(apply_service_url_override("https://www.evernote.com/edam/user"), ProgramTerminatedError);
  }
}

TEST(EvernoteClientToken, ParsedAtConstruction) {
  const EvernoteClient with_token("evernote", CLIENT_TOKEN);
  EXPECT_EQ(with_token.shard(), "s1");
  EXPECT_EQ(with_token.token()->raw, CLIENT_TOKEN);
  // An empty string counts as no token, the same as an absent one, and leaves the shard empty too.
  for (const std::optional<std::string>& none : {std::optional<std::string>(), std::optional<std::string>("")}) {
    const EvernoteClient without("evernote", none);
    EXPECT_FALSE(without.token().has_value());
    EXPECT_FALSE(without.shard().has_value());
  }
  // A token with missing fields is refused on construction, before any request could carry it.
  EXPECT_THROW(EvernoteClient("evernote", std::string("S=s1:U=1")), InvalidTokenError);
}

TEST_F(EvernoteClientTest, NoteStoreShardSelectsThePath) {
  EvernoteClient evernote = client(CLIENT_TOKEN);
  // An explicit shard wins over the token's. Leaving it out or passing an empty string falls back
  // to s1, as does note_store().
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
  // Built directly because the fixture's helper is fixed to the "evernote" backend.
  EvernoteClient china("china", std::nullopt, 1);
  EXPECT_FALSE(china.check_version());
  ASSERT_EQ(user_store->version_calls.size(), 1u);
  // The user agent doubles as the client name sent in the call, and the store appends the protocol
  // version after a space.
  EXPECT_EQ(user_store->version_calls[0], "YXScript Windows/603139; 1.28");
  const auto request = server.requests().at(0);
  EXPECT_EQ(request_path(0), "/edam/user");
  EXPECT_NE(request.head.find("\r\nUser-Agent: YXScript Windows/603139;\r\n"), std::string::npos);
  EXPECT_EQ(china.user_store()->authenticationToken, "");
}

// verify_token asks the service each time it matters, so its answer isn't kept: one request for it
// and one for the first user() make two, and the second user() adds none.
TEST_F(EvernoteClientTest, UserIsFetchedOnceAndVerifyDoesNotFillTheCache) {
  EvernoteClient evernote = client(CLIENT_TOKEN);
  evernote.verify_token();
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(evernote.user(), "alice");
  EXPECT_EQ(evernote.user(), "alice");
  EXPECT_EQ(server.requests().size(), 2u);
  // The token travels as an argument inside the Thrift body.
  EXPECT_NE(server.requests().at(1).body.find(CLIENT_TOKEN), std::string::npos);
}

// An expired token is turned into an error that tells the user what to run; a denied permission
// keeps its Thrift type and code so that callers can still tell it apart.
TEST_F(EvernoteClientTest, VerifyTokenTranslatesKnownAuthErrors) {
  try {
    client(EXPIRED_TOKEN).verify_token();
    ADD_FAILURE() << "expired token accepted";
  } catch (const EvernoteAuthError& error) {
    EXPECT_STREQ(error.what(), "Authentication token expired or revoked! Run 'varnholt reauth' to log in again.");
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
  // Two retries mean three attempts, so three resets are needed to make the call fail for good.
  // The waits number two because nothing is waited for after the last attempt.
  server.script({ServerAction::Reset, ServerAction::Reset, ServerAction::Reset});
  EvernoteClient evernote = client(CLIENT_TOKEN, 2);
  EXPECT_THROW(evernote.verify_token(), ConnectionError);
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(waits, (std::vector<double>{0.5, 1.0}));
}

// The same client against the shared fake service and its fault injection.
class FakeServiceClientTest : public ::testing::Test {
 protected:
  // Starting a process is slow, so the whole suite shares one. SetUp clears faults and requests
  // before each test, since leftovers would change the next test's counts.
  static void SetUpTestSuite() { service = new fake::FakeServiceProcess(); }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }
  void SetUp() override {
    service->clear_faults();
    service->clear_requests();
  }

  EvernoteClient client(int retries = 3, const std::string& backend = "evernote") {
    EvernoteClient made(backend, service->token(), retries);
    made.set_retry_sleep([this](double seconds) { waits.push_back(seconds); });
    made.set_http_timeouts(HttpTimeouts{5, 1000, 1});  // a reply held back for a second is a time-out
    return made;
  }

  // Reads the guid from the service's own account data, so tests don't depend on a fixed value.
  static std::string first_note_guid() { return service->account()["notes"][0]["guid"]; }

  // Names are compared exactly, including case. The placeholder for an absent header makes a
  // failed comparison readable instead of throwing.
  static std::string header(const fake::RecordedRequest& request, const std::string& name) {
    for (const auto& [key, value] : request.headers) {
      if (key == name) return value;
    }
    return "<missing>";
  }

  static fake::FakeServiceProcess* service;
  // Reading service here works because SetUpTestSuite has run before GoogleTest creates the first
  // fixture object.
  ScopedEnv service_url{"VARNHOLT_SERVICE_URL", service->url().c_str()};
  ScopedEnv no_proxy{"http_proxy", nullptr};
  std::vector<double> waits;
};

fake::FakeServiceProcess* FakeServiceClientTest::service = nullptr;

TEST_F(FakeServiceClientTest, EveryStoreCallCarriesTheFourHeaders) {
  // Both backends are tried since the expected User-Agent differs between them; the client
  // supplies the value to compare with.
  for (const char* backend : {"evernote", "china"}) {
    service->clear_requests();
    EvernoteClient evernote = client(3, backend);
    evernote.verify_token();
    evernote.note_store()->getSyncState();
    evernote.note_store()->getNote(first_note_guid(), true, false, false, false);
    const auto requests = service->requests();
    // One request for each of the three calls, from both the user store and the note store.
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
      EXPECT_EQ(header(request, "x-feature-version"), "3") << request.operation;
      EXPECT_EQ(header(request, "accept"), "application/x-thrift") << request.operation;
      EXPECT_EQ(header(request, "cache-control"), "no-cache") << request.operation;
      EXPECT_EQ(header(request, "User-Agent"), evernote.user_agent()) << request.operation;
      EXPECT_EQ(header(request, "Content-Type"), "application/x-thrift") << request.operation;
    }
  }
}

TEST_F(FakeServiceClientTest, InvalidUtf8TitleArrivesWithReplacementCharacter) {
  service->inject_fault(fake::make_fault(fake::FaultKind::invalid_utf8, "getNote"));
  const auto note = client().note_store()->getNote(first_note_guid(), true, false, false, false);
  // The raw byte must be gone, and the three bytes searched for next are U+FFFD in UTF-8.
  // Replacing it keeps a note with a damaged title usable.
  EXPECT_EQ(note.title.find('\xFF'), std::string::npos);
  EXPECT_NE(note.title.find("\xEF\xBF\xBD"), std::string::npos) << note.title;
  // Confirms that the fault was really applied, so the test can't pass on an untouched title.
  EXPECT_EQ(service->requests_for("getNote").at(0).faults, std::vector<std::string>{"invalid_utf8"});
}

TEST_F(FakeServiceClientTest, ResetOnEveryAttemptIsTriedFourTimes) {
  // Four resets match one first attempt plus three retries, and the waits double from 0.5 to 2
  // seconds between them.
  service->inject_fault(fake::make_fault(fake::FaultKind::connection_reset, "getNote", 4));
  EXPECT_THROW(client(3).note_store()->getNote(first_note_guid(), true, false, false, false), ConnectionError);
  EXPECT_EQ(service->requests_for("getNote").size(), 4u);
  EXPECT_EQ(waits, (std::vector<double>{0.5, 1.0, 2.0}));
}

TEST_F(FakeServiceClientTest, ResetThenSuccessReturnsAfterOneWait) {
  // A reply cut off midway counts as a lost connection just like a reset, so both are retried.
  for (auto kind : {fake::FaultKind::connection_reset, fake::FaultKind::truncated_reply}) {
    // waits belongs to the fixture and not to the loop, so the second kind would otherwise see the
    // first one's wait.
    waits.clear();
    service->clear_requests();
    service->inject_fault(fake::make_fault(kind, "getNote", 1));
    // A single retry is allowed, which is exactly enough for a fault that occurs once.
    const auto note = client(1).note_store()->getNote(first_note_guid(), true, false, false, false);
    EXPECT_EQ(note.guid, first_note_guid());
    EXPECT_EQ(service->requests_for("getNote").size(), 2u);
    EXPECT_EQ(waits, (std::vector<double>{0.5}));
  }
}

TEST_F(FakeServiceClientTest, ErrorPageUserExceptionAndTimeoutAreNotRetried) {
  fake::Fault slow = fake::make_fault(fake::FaultKind::slow_reply, "getNote");
  // Longer than the one second the client waits for a reply, so the call times out first.
  slow.delay_ms = 1500;
  // Each fault is paired with its own check because the expected exception types differ, and
  // EXPECT_THROW needs the type at compile time.
  const std::pair<fake::Fault, std::function<void(const std::function<void()>&)>> cases[] = {
      {fake::make_fault(fake::FaultKind::http_error, "getNote"),
       [](const auto& call) { EXPECT_THROW(call(), apache::thrift::transport::TTransportException); }},
      {fake::make_fault(fake::FaultKind::expired_token, "getNote"),
       [](const auto& call) { EXPECT_THROW(call(), EDAMUserException); }},
      {slow, [](const auto& call) { EXPECT_THROW(call(), NetworkTimeoutError); }},
  };
  const std::string guid = first_note_guid();
  for (const auto& [fault, expect_failure] : cases) {
    service->clear_requests();
    service->inject_fault(fault);
    // Three retries are permitted here, so a single recorded request shows a decision not to retry
    // and not an exhausted budget.
    EvernoteClient evernote = client(3);
    expect_failure([&] { evernote.note_store()->getNote(guid, true, false, false, false); });
    // The service records a request when it has answered it: let the held-back reply finish.
    if (fault.kind == fake::FaultKind::slow_reply) std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(service->requests_for("getNote").size(), 1u) << fake::fault_kind_name(fault.kind);
  }
  // Checked once after the loop: the list isn't cleared in between, so it covers all the cases.
  EXPECT_TRUE(waits.empty());
}

TEST_F(FakeServiceClientTest, ShardArgumentSelectsTheNoteStorePath) {
  EvernoteClient evernote = client();
  // The account's token is not valid on s5; only the path matters here.
  EXPECT_THROW(evernote.get_note_store("s5")->getSyncState(), EDAMUserException);
  evernote.get_note_store()->getSyncState();
  const auto requests = service->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/edam/note/s5");
  // Without an argument the path follows the shard in the account's token.
  EXPECT_EQ(requests[1].path, "/edam/note/" + *evernote.shard());
}

TEST_F(FakeServiceClientTest, NoLogRecordOrErrorMessageHoldsTheToken) {
  testing::LogCapture capture(LogLevel::DEBUG);
  std::vector<std::string> texts;
  const std::string token = service->token();
  // With one retry the client makes two attempts, so both resets are used up: the first produces
  // the log record and the second the error text.
  service->inject_fault(fake::make_fault(fake::FaultKind::connection_reset, "getUser", 2));
  service->inject_fault(fake::make_fault(fake::FaultKind::expired_token, "getSyncState"));
  EvernoteClient evernote("evernote", token, 1);
  evernote.set_retry_sleep([](double) {});
  try {
    evernote.verify_token();
  } catch (const std::exception& error) {
    texts.push_back(error.what());
  }
  try {
    evernote.note_store()->getSyncState();
  } catch (const std::exception& error) {
    texts.push_back(error.what());
  }
  try {
    // Rebuilds the token and appends ":x", which makes it malformed while it still contains every
    // original field. The parser's error must not quote it.
    EvernoteClient("evernote", token.substr(0, token.rfind(':')) + ":" + token.substr(token.rfind(':') + 1) + ":x");
  } catch (const std::exception& error) {
    texts.push_back(error.what());
  }
  // Each of the three steps has to fail, or its message would be missing from the search below.
  ASSERT_EQ(texts.size(), 3u);
  ASSERT_FALSE(capture.records().empty()) << "the retry is logged";
  // Log messages and their details are searched together with the error texts.
  for (const auto& record : capture.records()) texts.push_back(record.message + record.details);
  // Looked for on its own as well, because a message that shortened the token but kept its last
  // field would pass the check for the whole token.
  const std::string secret = token.substr(token.rfind(':') + 1);  // the signature field
  for (const auto& text : texts) {
    EXPECT_EQ(text.find(token), std::string::npos) << text;
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

TEST(FakeServiceTlsTest, CertificateFailuresAreNotRetried) {
  // The service gets a certificate from an unknown authority first, then one for another host. Its
  // TLS mode is set at start, so each needs its own process.
  for (const auto tls : {fake::Tls::untrusted, fake::Tls::wrong_host}) {
    fake::FakeServiceConfig config;
    config.tls = tls;
    fake::FakeServiceProcess service(config);
    ScopedEnv service_url("VARNHOLT_SERVICE_URL", service.url().c_str());
    std::vector<double> waits;
    // Three retries are allowed, so the empty waits show that the client gives up at once:
    // repeating a handshake wouldn't change the certificate.
    EvernoteClient evernote("evernote", service.token(), 3, service.ca_file());
    evernote.set_retry_sleep([&](double seconds) { waits.push_back(seconds); });
    EXPECT_THROW(evernote.verify_token(), SslError);
    EXPECT_TRUE(waits.empty());
    // The handshake fails before any request is sent, so no data reaches an unverified server.
    EXPECT_TRUE(service.requests().empty());
  }
}

TEST(FakeServiceTlsTest, TestCaIsTrustedOnlyThroughTheCaFile) {
  fake::FakeServiceConfig config;
  config.tls = fake::Tls::trusted;
  fake::FakeServiceProcess service(config);
  ScopedEnv service_url("VARNHOLT_SERVICE_URL", service.url().c_str());
  // The same service is accepted with its own CA file and refused both with the public bundle and
  // with the default trust, so acceptance comes from that file alone.
  EXPECT_TRUE(EvernoteClient("evernote", std::nullopt, 0, service.ca_file()).check_version());
  EXPECT_THROW(EvernoteClient("evernote", std::nullopt, 0, std::string(SYSTEM_CA_BUNDLE_FOR_TESTS)).check_version(),
               SslError);
  EXPECT_THROW(EvernoteClient("evernote", std::nullopt, 0, std::nullopt).check_version(), SslError);
}


// Calls over kept connections against fake services, plain and over TLS, that close a
// connection after 7 requests and one left idle for a second, as real servers do.
class KeptConnectionTest : public ::testing::Test {
 protected:
  // The order matters: index 0 is the plain service and index 1 the TLS one, and later tests pick
  // them by position.
  static void SetUpTestSuite() {
    for (const fake::Tls tls : {fake::Tls::none, fake::Tls::trusted}) {
      fake::FakeServiceConfig config;
      config.tls = tls;
      config.extra_args = {"--keep-alive-max", "7", "--keep-alive-timeout", "1"};
      services.push_back(new fake::FakeServiceProcess(config));
    }
  }
  static void TearDownTestSuite() {
    for (auto* service : services) delete service;
    services.clear();
  }

  // A tokenless client of `service` that records its retry waits.
  EvernoteClient client(const fake::FakeServiceProcess& service, std::optional<std::string> cafile = std::nullopt) {
    // Fills in the service's own CA when the caller names none; the plain service has no CA file
    // and leaves it empty.
    if (!cafile && !service.ca_file().empty()) cafile = service.ca_file();
    EvernoteClient made("evernote", std::nullopt, 3, cafile);
    made.set_retry_sleep([this](double seconds) { waits.push_back(seconds); });
    return made;
  }

  // The client port of each request: one port per connection.
  static std::vector<int> ports(const std::vector<fake::RecordedRequest>& requests) {
    std::vector<int> found;
    for (const auto& request : requests) found.push_back(request.client_port);
    return found;
  }

  // How many requests in a row each connection carried, in order.
  static std::vector<int> runs(const std::vector<int>& ports) {
    std::vector<int> lengths;
    for (std::size_t i = 0; i < ports.size(); ++i) {
      if (i == 0 || ports[i] != ports[i - 1]) lengths.push_back(0);
      ++lengths.back();
    }
    return lengths;
  }

  static std::vector<fake::FakeServiceProcess*> services;
  // Both spellings are cleared for both schemes, since a proxy would change the ports that the
  // service sees.
  ScopedEnv no_http_proxy{"http_proxy", nullptr};
  ScopedEnv no_http_proxy_upper{"HTTP_PROXY", nullptr};
  ScopedEnv no_https_proxy{"https_proxy", nullptr};
  ScopedEnv no_https_proxy_upper{"HTTPS_PROXY", nullptr};
  std::vector<double> waits;
};

std::vector<fake::FakeServiceProcess*> KeptConnectionTest::services;

TEST_F(KeptConnectionTest, CallsShareAConnectionAndOneTheServiceClosedIsReplacedWithoutAFailedAttempt) {
  for (auto* service : services) {
    service->clear_requests();
    ScopedEnv service_url("VARNHOLT_SERVICE_URL", service->url().c_str());
    testing::LogCapture capture(LogLevel::WARNING);
    EvernoteClient evernote = client(*service);
    // Sixteen calls at seven per connection split into 7, 7 and 2, leaving the third connection
    // open for the idle pause.
    for (int i = 0; i < 16; ++i) evernote.check_version();
    // Idle for longer than the service keeps a connection: it closes it meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    evernote.check_version();

    const auto requests = service->requests();
    ASSERT_EQ(requests.size(), 17u) << service->url() << ": every call is sent once";
    const std::vector<int> used = ports(requests);
    // Closed after 7 requests twice, then closed while idle: 4 connections in turn.
    EXPECT_EQ(runs(used), (std::vector<int>{7, 7, 2, 1})) << service->url();
    EXPECT_EQ(std::set<int>(used.begin(), used.end()).size(), 4u) << service->url();
    // Replacing a closed connection isn't a failure, so it must neither log a retry nor use one
    // up.
    EXPECT_TRUE(capture.messages(LogLevel::WARNING).empty()) << service->url();
    EXPECT_TRUE(waits.empty()) << service->url();
    if (!service->ca_file().empty()) {
      // Requests 7, 14 and 16 are the first on the second, third and fourth connections; each
      // resumes the TLS session and avoids a full handshake.
      EXPECT_TRUE(requests[7].tls_resumed && requests[14].tls_resumed && requests[16].tls_resumed);
    }
  }
}

TEST_F(KeptConnectionTest, AFailedCallLeavesNoConnectionForTheNextCall) {
  // retried tells lost connections, which are tried again within the same call, from bad replies,
  // which fail at once. In both cases the connection has to be dropped, as unread bytes on it
  // could be taken for the next reply.
  struct Case {
    fake::FaultKind kind;
    bool retried;
  };
  const Case cases[] = {
      {fake::FaultKind::connection_reset, true}, {fake::FaultKind::reset_mid_reply, true},
      {fake::FaultKind::truncated_reply, true},  {fake::FaultKind::http_error, false},
      {fake::FaultKind::html_page, false},       {fake::FaultKind::random_bytes, false},
  };
  for (auto* service : services) {
    ScopedEnv service_url("VARNHOLT_SERVICE_URL", service->url().c_str());
    for (const auto& c : cases) {
      const std::string name = service->url() + " " + fake::fault_kind_name(c.kind);
      service->clear_requests();
      waits.clear();
      // A new client per case, so no connection is carried over from the case before.
      EvernoteClient evernote = client(*service);
      // Opens the connection that the faulty call will then reuse.
      evernote.check_version();
      service->inject_fault(fake::make_fault(c.kind, "checkVersion"));
      if (c.retried) {
        EXPECT_NO_THROW(evernote.check_version()) << name;
      } else {
        EXPECT_ANY_THROW(evernote.check_version()) << name;
      }
      evernote.check_version();

      const std::vector<int> used = ports(service->requests());
      // A retried case sends four requests: first call, failed attempt, retry and last call.
      // Without a retry there are three.
      ASSERT_EQ(used.size(), c.retried ? 4u : 3u) << name;
      EXPECT_EQ(used[1], used[0]) << name << ": the failed request went on the kept connection";
      EXPECT_NE(used[2], used[1]) << name << ": the next attempt starts on a new one";
      if (c.retried) {
        EXPECT_EQ(used[3], used[2]) << name << ": which is kept again";
      }
      EXPECT_EQ(waits, c.retried ? std::vector<double>{0.5} : std::vector<double>{}) << name;
    }
  }
}

TEST_F(KeptConnectionTest, ATrustStoreChangeIsNeverCrossedByAKeptConnection) {
  fake::FakeServiceProcess& service = *services.at(1);
  ScopedEnv service_url("VARNHOLT_SERVICE_URL", service.url().c_str());
  service.clear_requests();
  testing::TempDir dir;
  const std::string ca_file = (dir / "ca.pem").string();
  // The path given to the client stays the same and only the content changes. Without
  // overwrite_existing the second copy would throw.
  const auto copy_to_ca_file = [&](const std::string& source) {
    std::filesystem::copy_file(source, ca_file, std::filesystem::copy_options::overwrite_existing);
  };
  copy_to_ca_file(service.ca_file());
  EvernoteClient evernote = client(service, ca_file);
  evernote.check_version();
  // The CA file now trusts other authorities only: the next call verifies the service
  // again, on a new connection, and fails.
  copy_to_ca_file(SYSTEM_CA_BUNDLE_FOR_TESTS);
  // If the kept connection were reused, this call would succeed although the file no longer trusts
  // the service.
  EXPECT_THROW(evernote.check_version(), CertificateVerifyError);
  copy_to_ca_file(service.ca_file());
  evernote.check_version();

  const std::vector<int> used = ports(service.requests());
  // The refused call never got as far as a request, so two remain, and their ports differ:
  // restoring the file doesn't bring the first connection back.
  ASSERT_EQ(used.size(), 2u);
  EXPECT_NE(used[0], used[1]);
  EXPECT_TRUE(waits.empty());
}

TEST_F(KeptConnectionTest, AProxySettingIsNeverCrossedByAKeptConnection) {
  if (!std::filesystem::exists(testing::TINYPROXY_BIN)) GTEST_SKIP() << "tinyproxy is not installed";
  fake::FakeServiceProcess& service = *services.at(0);
  ScopedEnv service_url("VARNHOLT_SERVICE_URL", service.url().c_str());
  // An exception for the loopback address in the environment would let calls go around the proxy.
  ScopedEnv no_bypass("no_proxy", nullptr);
  ScopedEnv no_bypass_upper("NO_PROXY", nullptr);
  service.clear_requests();
  testing::TinyproxyProcess proxy;
  // Written as host:port, the form in which a tunnel names its destination.
  const std::string target = "127.0.0.1:" + std::to_string(service.port());
  EvernoteClient evernote = client(service);
  evernote.check_version();  // direct
  {
    ScopedEnv http_proxy("http_proxy", proxy.url().c_str());
    evernote.check_version();  // through the proxy's tunnel, which is then kept
    evernote.check_version();
    // Takes effect while http_proxy is still set, so the direct route here comes from the bypass.
    // Both variables are restored at the end of the block.
    ScopedEnv bypass("no_proxy", "127.0.0.1");
    evernote.check_version();  // direct again
  }
  // The settings differ again but the route is still direct, so the connection from the previous
  // call may be used.
  evernote.check_version();

  const std::vector<int> used = ports(service.requests());
  ASSERT_EQ(used.size(), 5u);
  // One direct call, two through the tunnel, then two direct ones. The three distinct ports show
  // that the first direct connection wasn't taken up again after the proxy was used.
  EXPECT_EQ(runs(used), (std::vector<int>{1, 2, 2}));
  EXPECT_EQ(std::set<int>(used.begin(), used.end()).size(), 3u);
  // Both proxied calls shared one tunnel, so the proxy saw a single connect to the service.
  EXPECT_EQ(proxy.connect_count(target), 1);
}

}  // namespace
}  // namespace varnholt
