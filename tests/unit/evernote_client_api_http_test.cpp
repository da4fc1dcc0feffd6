/*
 * Exercises the HTTP transport and the retrying Thrift clients over real sockets, while the URL,
 * proxy and header helpers are called directly. TransportTest supplies a scripted local server, a
 * client with short time limits and a sleep function that merely records the requested waits.
 * Tests therefore read the number of attempts from the server and the back-off from that list.
 * Subclasses reuse this with a tinyproxy process and with a fake service that sends broken
 * replies. The fixture clears the proxy variables first, and a test that needs a proxy sets its
 * own.
 */
#include "varnholt/service/evernote_client_api_http.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <thrift/transport/TTransportException.h>

#include "../fake_service/fake_service_process.h"
#include "../support/scoped_env.h"
#include "../support/scripted_http_server.h"
#include "../support/test_certificate.h"
#include "../support/tinyproxy_process.h"
#include "varnholt/service/network_errors.h"

namespace varnholt {
namespace {

using evernote::edam::EDAMErrorCode;
using evernote::edam::EDAMUserException;
using evernote::edam::Note;
using testing::ScopedEnv;
using testing::ScriptedHttpServer;
using testing::ServerAction;

// client() sends this value and TestNoteStore::getNote expects it, so a call that loses or alters
// the token ends in an exception and not in a note.
constexpr const char* TOKEN = "S=s1:U=1:E=1:C=1:A=test:P=tokensecret";

// Answers getNote alone; the other calls keep the empty behaviour of the generated NoteStoreNull.
// The guid is echoed, so a test can tell which call a reply belongs to.
class TestNoteStore : public evernote::edam::NoteStoreNull {
 public:
  void getNote(Note& note, const std::string& token, const evernote::edam::Guid& guid, bool, bool, bool,
               bool) override {
    if (token != TOKEN) throw EDAMUserException();
    // This guid makes the server raise an exception declared in the IDL. It travels in an ordinary
    // reply, unlike a failure of the connection.
    if (guid == "expired") {
      EDAMUserException error;
      error.__set_errorCode(EDAMErrorCode::AUTH_EXPIRED);
      error.__set_parameter("authenticationToken");
      throw error;
    }
    note.__set_guid(guid);
    // 0xFF is not valid UTF-8. The client has to repair it in this text field but must leave the
    // same byte in contentHash alone.
    note.__set_title("Bad \xFF title");
    note.__set_contentHash(std::string("\x00\xFF\xFE", 3));
  }
};

// GoogleTest builds a new fixture for each test, so the recorded waits start empty and the proxy
// variables are cleared again.
class TransportTest : public ::testing::Test {
 protected:
  // Without tls the server speaks plain HTTP. The caller owns the server, and destroying it closes
  // the port.
  std::unique_ptr<ScriptedHttpServer> start(std::optional<testing::ServerTls> tls = std::nullopt) {
    auto processor = std::make_shared<evernote::edam::NoteStoreProcessor>(std::make_shared<TestNoteStore>());
    return std::make_unique<ScriptedHttpServer>(processor, tls);
  }

  // retry_max counts the attempts after the first one: 0 allows a single attempt, 3 allows up to
  // four. The host goes into the URL, which lets the TLS tests connect under the name localhost
  // and not by address.
  NoteStoreClientRetryable client(const ScriptedHttpServer& server, int retry_max,
                                  std::optional<std::string> cafile = std::nullopt, const std::string& host = "127.0.0.1") {
    StoreClientOptions options;
    options.auth_token = TOKEN;
    options.store_url = server.url("/edam/note/s1", host);
    options.user_agent = "ENScript Windows/309091;";
    options.cafile = std::move(cafile);
    options.timeouts = HttpTimeouts{5, 1000, 1};  // a stall of one second is a time-out
    RetrySettings retry;
    retry.retry_max = retry_max;
    // Records the wait without sleeping, so tests with several retries stay fast. The lambda holds
    // this, so the client must not outlive the fixture.
    retry.sleep = [this](double seconds) { waits.push_back(seconds); };
    return NoteStoreClientRetryable(options, retry);
  }

  // The seconds asked for before each retry, in order. A test that loops over several failures
  // must clear it between rounds.
  std::vector<double> waits;
  // Both spellings of both variables are cleared, or a proxy configured on the machine could catch
  // the calls meant for the local servers.
  ScopedEnv no_http_proxy{"http_proxy", nullptr};
  ScopedEnv no_https_proxy{"https_proxy", nullptr};
  ScopedEnv no_http_proxy_upper{"HTTP_PROXY", nullptr};
  ScopedEnv no_https_proxy_upper{"HTTPS_PROXY", nullptr};
};

TEST(ParseHttpUrl, ReadsSchemeHostPortAndPath) {
  const ParsedUrl https = parse_http_url("https://www.example.com/edam/user");
  EXPECT_EQ(https.scheme, "https");
  EXPECT_EQ(https.host, "www.example.com");
  // The URL names no port, so it follows from the scheme.
  EXPECT_EQ(https.port, 443);
  EXPECT_EQ(https.path, "/edam/user");
  const ParsedUrl http = parse_http_url("http://127.0.0.1:8765/edam/note/s5?x=1");
  EXPECT_EQ(http.port, 8765);
  // The query stays part of the path, because it has to be sent along in the request line.
  EXPECT_EQ(http.path, "/edam/note/s5?x=1");
  // A scheme other than http or https and a text without a URL form fail with the same error type
  // as a connection problem, so callers need one handler.
  EXPECT_THROW(parse_http_url("ftp://example.com/x"), ConnectionError);
  EXPECT_THROW(parse_http_url("not a url"), ConnectionError);
}

TEST(ProxyBypass, MatchesHostsDomainsPortsAndStar) {
  struct Case {
    const char* host;
    int port;
    const char* no_proxy;
    bool bypassed;
  };
  const Case cases[] = {
      {"www.evernote.com", 443, "*", true},
      {"www.evernote.com", 443, "localhost, evernote.com", true},
      {"www.evernote.com", 443, ".evernote.com", true},
      {"evernote.com", 443, ".evernote.com", true},
      {"notevernote.com", 443, "evernote.com", false},
      {"127.0.0.1", 8080, "127.0.0.1:8080", true},
      {"127.0.0.1", 8081, "127.0.0.1:8080", false},
      {"WWW.Example.COM", 80, "example.com", true},
      {"example.org", 80, "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_proxy_bypassed(c.host, c.port, c.no_proxy), c.bypassed) << c.host;
}

// The scheme picks the variable. For http the lower-case one is unset, so the upper-case one is
// used. The last URL is https and would get a proxy, but it is a subdomain of the no_proxy entry
// and therefore gets none.
TEST(ProxyForUrl, ReadsSchemeVariableAndBypassList) {
  ScopedEnv https_proxy("https_proxy", "http://proxy.local:3128");
  ScopedEnv http_proxy("http_proxy", nullptr);
  ScopedEnv http_proxy_upper("HTTP_PROXY", "http://upper.local:3128");
  ScopedEnv no_proxy("no_proxy", "internal.example");
  EXPECT_EQ(get_proxy_for_url(parse_http_url("https://www.evernote.com/edam/user")), "http://proxy.local:3128");
  EXPECT_EQ(get_proxy_for_url(parse_http_url("http://www.evernote.com/edam/user")), "http://upper.local:3128");
  EXPECT_EQ(get_proxy_for_url(parse_http_url("https://api.internal.example/")), std::nullopt);
}

TEST(BinaryHttpThriftClient, BuildsDefaultHeadersInOrder) {
  const BinaryHttpThriftClient with_agent("https://h.example/edam/user", "UA/1", {{"accept", "x"}, {"X-Extra", "1"}});
  // The order matters in this comparison: the caller's accept replaces the default value in its
  // place, whereas the new X-Extra goes to the end, behind User-Agent.
  const HttpHeaders expected{{"x-feature-version", "3"}, {"accept", "x"}, {"cache-control", "no-cache"},
                             {"User-Agent", "UA/1"}, {"X-Extra", "1"}};
  EXPECT_EQ(with_agent.headers(), expected);
  EXPECT_EQ(with_agent.host(), "h.example");
  const BinaryHttpThriftClient without_agent("https://h.example/edam/user", std::string());
  // An empty agent adds no User-Agent header, which leaves the three defaults.
  EXPECT_EQ(without_agent.headers().size(), 3u);
}

// Covers an unsupported scheme, a text that is no URL, a CA file that does not exist and one that
// exists but holds no certificate. All four must already fail in the constructor, with the same
// prefix before the cause.
TEST(BinaryHttpThriftClient, ConstructionFailuresAreConnectionErrors) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"ftp://h.example/edam/user", std::nullopt},
      {"::::", std::nullopt},
      {"https://h.example/edam/user", "/nonexistent/ca.pem"},
      {"https://h.example/edam/user", "/dev/null"},
  };
  for (const auto& [url, cafile] : cases) {
    try {
      BinaryHttpThriftClient client(url, std::nullopt, {}, cafile);
      // Reached only if the constructor did not throw. It records the failure and lets the loop
      // try the remaining cases.
      ADD_FAILURE() << url << " was accepted";
    } catch (const ConnectionError& error) {
      EXPECT_TRUE(std::string(error.what()).starts_with("Failed to create Thrift binary http client: ")) << error.what();
    }
  }
}

TEST_F(TransportTest, SendsHeadersAndTokenAndRepairsText) {
  auto server = start();
  auto store = client(*server, 3);
  const Note note = store.getNote("guid-1", true, false, false, false);
  EXPECT_EQ(note.guid, "guid-1");
  // The single byte 0xFF has become U+FFFD, the replacement character, which takes three bytes in
  // UTF-8.
  EXPECT_EQ(note.title, "Bad \xEF\xBF\xBD title");
  EXPECT_EQ(note.contentHash, std::string("\x00\xFF\xFE", 3));  // binary stays raw

  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& head = requests[0].head;
  EXPECT_TRUE(head.starts_with("POST /edam/note/s1 HTTP/1.1\r\n")) << head;
  // Each pattern includes the line break before the header, so that it matches a whole line and
  // not the tail of another. Neighbours share a line break, which does no harm because each search
  // starts from the beginning.
  const char* lines[] = {"\r\nx-feature-version: 3\r\n", "\r\naccept: application/x-thrift\r\n",
                         "\r\ncache-control: no-cache\r\n", "\r\nUser-Agent: ENScript Windows/309091;\r\n",
                         "\r\nContent-Type: application/x-thrift\r\n"};
  std::size_t previous = 0;
  for (const char* line : lines) {
    const std::size_t at = head.find(line);
    EXPECT_NE(at, std::string::npos) << line;
    // Content-Type has to be present, but its position is left open; the other headers must appear
    // in the order of the list.
    if (std::string_view(line).find("Content-Type") == std::string_view::npos) {
      EXPECT_GT(at, previous) << line << " out of order";
      previous = at;
    }
  }
  EXPECT_NE(head.find("Content-Length: " + std::to_string(requests[0].body.size())), std::string::npos);
  // The first two bytes mark version 1 of Thrift's strict binary protocol, and the fourth, 1, is
  // the message type of a call.
  EXPECT_EQ(requests[0].body.substr(0, 4), std::string("\x80\x01\x00\x01", 4));  // strict binary message
}

TEST_F(TransportTest, ResetOnEveryAttemptIsTriedRetryMaxPlusOneTimes) {
  auto server = start();
  // One reset for each allowed attempt: the first and three retries. If a fifth request came, it
  // would be answered normally and the expected exception would not appear.
  server->script({ServerAction::Reset, ServerAction::Reset, ServerAction::Reset, ServerAction::Reset});
  auto store = client(*server, 3);
  EXPECT_THROW(store.getNote("guid-1", true, false, false, false), ConnectionError);
  EXPECT_EQ(server->requests().size(), 4u);
  // The wait doubles from half a second. There are three waits for four attempts, since none
  // follows the last failure.
  EXPECT_EQ(waits, (std::vector<double>{0.5, 1.0, 2.0}));
}

TEST_F(TransportTest, RetriedFailureThenSuccessReturnsAfterOneWait) {
  for (ServerAction failure : {ServerAction::Reset, ServerAction::CloseNoReply, ServerAction::TruncateBody}) {
    // The list belongs to the fixture and would otherwise still hold the wait of the previous
    // round.
    waits.clear();
    auto server = start();
    // The script has a single entry, so the second request gets a normal reply.
    server->script({failure});
    auto store = client(*server, 1);
    EXPECT_EQ(store.getNote("guid-1", true, false, false, false).guid, "guid-1");
    EXPECT_EQ(server->requests().size(), 2u);
    EXPECT_EQ(waits, (std::vector<double>{0.5}));
  }
}

// The server ends each connection with its reply ("Connection: close"): nothing is kept.
TEST_F(TransportTest, AConnectionTheServerClosesWithItsReplyIsNotUsedAgain) {
  auto server = start();
  // Without retries, an attempt to reuse the closed connection could not be hidden by a second
  // try.
  auto store = client(*server, 0);
  store.getNote("a", false, false, false, false);
  store.getNote("b", false, false, false, false);
  EXPECT_EQ(server->connection_count(), 2);
}

// The clients may retry three times, so a single request in each block and no recorded wait show
// that they chose not to. An error page and a declared exception are answers from the server, and
// a time-out has already used up its time.
TEST_F(TransportTest, ErrorPageUserExceptionAndTimeoutAreNotRetried) {
  {
    auto server = start();
    server->script({ServerAction::ErrorPage});
    auto store = client(*server, 3);
    EXPECT_THROW(store.getNote("guid-1", true, false, false, false), apache::thrift::transport::TTransportException);
    EXPECT_EQ(server->requests().size(), 1u);
  }
  {
    auto server = start();
    auto store = client(*server, 3);
    try {
      store.getNote("expired", true, false, false, false);
      ADD_FAILURE() << "no exception";
    } catch (const EDAMUserException& error) {
      EXPECT_EQ(error.errorCode, EDAMErrorCode::AUTH_EXPIRED);
    }
    EXPECT_EQ(server->requests().size(), 1u);
  }
  {
    auto server = start();
    // The server stays silent, and the limit of one second set in client() ends the call.
    server->script({ServerAction::Stall});
    auto store = client(*server, 3);
    EXPECT_THROW(store.getNote("guid-1", true, false, false, false), NetworkTimeoutError);
    EXPECT_EQ(server->requests().size(), 1u);
  }
  EXPECT_TRUE(waits.empty());
}

TEST_F(TransportTest, RefusedConnectionIsRetried) {
  auto server = start();
  // The URL must be read while the server still exists, because the next step destroys it to free
  // the port.
  const std::string url = server->url("/edam/note/s1");
  server.reset();  // nothing listens on the port any more
  // Built by hand, since client() needs a running server to ask for its URL. No request gets out,
  // so the token can be left at its default.
  StoreClientOptions options;
  options.store_url = url;
  RetrySettings retry;
  retry.retry_max = 2;
  retry.sleep = [this](double seconds) { waits.push_back(seconds); };
  NoteStoreClientRetryable store(options, retry);
  EXPECT_THROW(store.listTags(), ConnectionError);
  EXPECT_EQ(waits, (std::vector<double>{0.5, 1.0}));
}

// A connection lost during the handshake must count as a connection failure that may be retried,
// and not as a certificate problem.
TEST_F(TransportTest, ResetDuringTlsHandshakeIsRetried) {
  const auto& certificate = testing::test_certificate();
  auto server = start(testing::ServerTls{certificate.certificate_file, certificate.key_file});
  server->script({ServerAction::ResetHandshake});
  auto store = client(*server, 1, certificate.certificate_file, "localhost");
  EXPECT_EQ(store.getNote("guid-1", false, false, false, false).guid, "guid-1");
  // Connections are counted here and not requests, because the one that was reset carried no HTTP
  // request.
  EXPECT_EQ(server->connection_count(), 2);
  EXPECT_EQ(waits, (std::vector<double>{0.5}));

  // With no retry left, the failure reaches the caller, and its text must still name the cause.
  server->script({ServerAction::ResetHandshake});
  try {
    client(*server, 0, certificate.certificate_file, "localhost").listTags();
    ADD_FAILURE() << "no failure";
  } catch (const ConnectionError& error) {
    EXPECT_NE(std::string(error.what()).find("reset by peer"), std::string::npos) << error.what();
  }
}

TEST_F(TransportTest, TlsVerifiesAgainstTheCaFile) {
  const auto& certificate = testing::test_certificate();
  auto server = start(testing::ServerTls{certificate.certificate_file, certificate.key_file});
  // The server's own certificate file serves as the CA file, so the check against it succeeds.
  auto trusted = client(*server, 3, certificate.certificate_file, "localhost");
  EXPECT_EQ(trusted.getNote("guid-1", false, false, false, false).guid, "guid-1");

  // The system's certificate store does not contain the test certificate. The call must end in an
  // SslError, which differs from the ConnectionError of a broken handshake.
  auto untrusted = client(*server, 3, "/etc/ssl/certs/ca-certificates.crt", "localhost");
  try {
    untrusted.getNote("guid-1", false, false, false, false);
    ADD_FAILURE() << "an untrusted certificate was accepted";
  } catch (const SslError& error) {
    EXPECT_NE(std::string(error.what()).find("certificate"), std::string::npos) << error.what();
  }
  // One connection for each client: a failed certificate check is not retried, although three
  // retries were allowed.
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(server->connection_count(), 2);
}

TEST_F(TransportTest, ProxyTunnelCarriesCredentialsOnlyWhenGiven) {
  auto server = start();
  // Even a plain http URL is expected to go through a CONNECT tunnel, so the request line names
  // host and port and no path.
  const std::string target = "CONNECT 127.0.0.1:" + std::to_string(server->port()) + " HTTP/1.1\r\n";
  for (const std::string credentials : {"", "user:s3cret"}) {
    // The proxy is a scripted server too: it records the tunnel request and hangs up.
    auto proxy = start();
    proxy->script({ServerAction::CloseNoReply});
    const std::string proxy_url =
        "http://" + (credentials.empty() ? "" : credentials + "@") + "127.0.0.1:" + std::to_string(proxy->port());
    ScopedEnv http_proxy("http_proxy", proxy_url.c_str());
    auto store = client(*server, 0);
    // The proxy hangs up without a reply, so the call cannot succeed. What matters is the request
    // the proxy recorded, not the type of the error.
    EXPECT_ANY_THROW(store.listTags());
    ASSERT_EQ(proxy->requests().size(), 1u);
    // The added line break lets the search below find the header even if it is the last line of
    // the head.
    const std::string head = proxy->requests()[0].head + "\r\n";
    EXPECT_TRUE(head.starts_with(target)) << head;
    // Compares two truth values, so one check covers both rounds: the header must be there with
    // credentials and absent without them.
    EXPECT_EQ(head.find("Proxy-Authorization: Basic dXNlcjpzM2NyZXQ=\r\n") != std::string::npos,
              !credentials.empty())
        << head;
    if (credentials.empty()) {
      EXPECT_EQ(head.find("Proxy-Authorization"), std::string::npos) << head;
    }
  }
  // The target must not have seen a request: a failed tunnel may not lead to a direct connection.
  EXPECT_TRUE(server->requests().empty());
}

class TinyproxyTest : public TransportTest {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so machines without the program
    // report these tests as skipped and not as failed.
    if (!std::filesystem::exists(testing::TINYPROXY_BIN)) GTEST_SKIP() << "tinyproxy is not installed";
  }
};

// Two plain calls and one TLS call pass through one proxy. The TLS handshake takes place inside
// the tunnel, so the client still checks the certificate of the server behind the proxy.
TEST_F(TinyproxyTest, PlainAndTlsCallsGoThroughTheTunnel) {
  const auto& certificate = testing::test_certificate();
  auto plain = start();
  auto tls = start(testing::ServerTls{certificate.certificate_file, certificate.key_file});
  testing::TinyproxyProcess proxy;
  ScopedEnv http_proxy("http_proxy", proxy.url().c_str());
  ScopedEnv https_proxy("https_proxy", proxy.url().c_str());

  auto plain_store = client(*plain, 0);
  EXPECT_EQ(plain_store.getNote("a", false, false, false, false).guid, "a");
  EXPECT_EQ(plain_store.getNote("b", false, false, false, false).guid, "b");
  auto tls_store = client(*tls, 0, certificate.certificate_file, "localhost");
  EXPECT_EQ(tls_store.getNote("c", false, false, false, false).title, "Bad \xEF\xBF\xBD title");

  EXPECT_EQ(plain->requests().size(), 2u);
  EXPECT_EQ(tls->requests().size(), 1u);
  // The server closes each connection with its reply, so the second call by the same client needs
  // a tunnel of its own.
  EXPECT_EQ(proxy.connect_count("127.0.0.1:" + std::to_string(plain->port())), 2) << "one tunnel per call";
  // The proxy is asked for localhost, the name from the URL, and not for an address.
  EXPECT_EQ(proxy.connect_count("localhost:" + std::to_string(tls->port())), 1);
}

TEST_F(TinyproxyTest, BasicCredentialsAreRequiredAndSent) {
  auto server = start();
  testing::TinyproxyProcess proxy("user s3cret");
  const std::string target = "127.0.0.1:" + std::to_string(server->port());
  {
    // The block limits the variable with credentials to the first call; the second block sets the
    // same proxy without them.
    ScopedEnv http_proxy("http_proxy", proxy.url("user:s3cret").c_str());
    EXPECT_EQ(client(*server, 0).getNote("a", false, false, false, false).guid, "a");
  }
  {
    ScopedEnv http_proxy("http_proxy", proxy.url().c_str());
    try {
      client(*server, 3).getNote("b", false, false, false, false);
      ADD_FAILURE() << "the proxy let the call through without credentials";
    } catch (const NetworkError& error) {
      // 407 is the HTTP status with which a proxy asks for authentication.
      EXPECT_STREQ(error.what(), "Tunnel connection failed: 407");
    }
  }
  EXPECT_EQ(server->requests().size(), 1u) << "the proxy refused the tunnel without credentials";
  // One accepted and one refused tunnel. With three retries used, the refused call alone would
  // have made four requests and the count would be 5.
  EXPECT_EQ(proxy.connect_count(target), 2) << "a refused tunnel is not retried";
  EXPECT_TRUE(waits.empty());
}

TEST_F(TinyproxyTest, BypassListGoesDirect) {
  auto server = start();
  testing::TinyproxyProcess proxy;
  ScopedEnv http_proxy("http_proxy", proxy.url().c_str());
  // The space after the comma must not become part of the entry, or the address would not match.
  ScopedEnv no_proxy("no_proxy", "example.org, 127.0.0.1");
  EXPECT_EQ(client(*server, 0).getNote("a", false, false, false, false).guid, "a");
  EXPECT_EQ(server->requests().size(), 1u);
  // One request at the server and no tunnel at the proxy together prove the direct route.
  EXPECT_EQ(proxy.connect_count("127.0.0.1:" + std::to_string(server->port())), 0);
}


// Replies of a hostile or broken server, served by the fake service.
class HostileReplyTest : public TransportTest {
 protected:
  // Allows three retries and records the waits, so a test can show that a broken reply does not
  // use them up.
  NoteStoreClientRetryable store(const std::string& path = "/edam/note/s1") {
    StoreClientOptions options;
    options.auth_token = service.token();
    options.store_url = service.url() + path;
    options.timeouts = HttpTimeouts{5, 1024, 1};  // a second below 1 KB/s is too slow
    RetrySettings retry;
    retry.retry_max = 3;
    retry.sleep = [this](double seconds) { waits.push_back(seconds); };
    return NoteStoreClientRetryable(options, retry);
  }
  // A bare UserStore client on a transport whose replies may hold at most `reply_size_max` bytes.
  static bool check_version_capped(const std::string& url, std::size_t reply_size_max) {
    // Leaves out the token and the retry layer, so the size limit alone decides the outcome. Each
    // call gets a new KeptConnection, so nothing carries over from the call before. The slow phase
    // may last five seconds here and not one.
    auto transport = std::make_shared<CurlHttpTransport>(
        parse_http_url(url + "/edam/user"), HttpHeaders{},
        TransferOptions{std::nullopt, HttpTimeouts{5, 1024, 5}, std::make_shared<KeptConnection>()}, reply_size_max);
    evernote::edam::UserStoreClient client(reply_protocol(transport));
    return client.checkVersion("test", 1, 28);
  }

  fake::FakeServiceProcess service;
};

TEST_F(HostileReplyTest, EachHostileReplyEndsTheCallWithAClearErrorAndNoRetry) {
  // The kind and the operation select the fault, and the operation also decides which method is
  // called below.
  struct Case {
    fake::FaultKind kind;
    const char* operation;
    int seed;
    std::string message;
  };
  const std::string url = service.url();
  // 2147483647 is 2^31 - 1, the largest length that a signed 32-bit field can state. Such a claim
  // in a short reply must lead to an error and not to a huge allocation.
  std::vector<Case> cases = {
      {fake::FaultKind::huge_string_length, "getNote", 0, "a length of 2147483647 bytes where"},
      {fake::FaultKind::huge_list_length, "getNote", 0, "2147483647 elements where"},
      {fake::FaultKind::huge_list_length, "listTags", 0, "2147483647 elements where"},
      {fake::FaultKind::html_page, "getNote", 0, "an HTML page (HTTP 200) instead of a service reply"},
  };
  // Eight different seeds vary the bytes that the reader has to cope with; whatever they are, the
  // call must end in an InvalidReplyError.
  for (int seed = 1; seed <= 8; ++seed) cases.push_back({fake::FaultKind::random_bytes, "getNote", seed, ""});
  for (const auto& c : cases) {
    // The requests are counted for each case, so those of the previous one must go first.
    service.clear_requests();
    fake::Fault fault = fake::make_fault(c.kind, c.operation);
    // For the random_bytes cases error_code carries the seed to the fake service; the others pass
    // 0.
    fault.error_code = c.seed;
    service.inject_fault(fault);
    auto notes = store();
    try {
      // Turned into a std::string because comparing two char pointers would compare addresses and
      // not text.
      if (std::string(c.operation) == "listTags") {
        notes.listTags();
      } else {
        notes.getNote("guid", true, false, false, false);
      }
      ADD_FAILURE() << fake::fault_kind_name(c.kind) << ": no error";
    } catch (const InvalidReplyError& error) {
      const std::string text = error.what();
      EXPECT_TRUE(text.starts_with("Invalid reply from " + url + "/edam/note/s1: ")) << text;
      EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
    // A broken reply is still a reply: asking again is not expected, even with three retries
    // allowed.
    EXPECT_EQ(service.requests_for(c.operation).size(), 1u) << fake::fault_kind_name(c.kind);
  }
  EXPECT_TRUE(waits.empty());
}

TEST_F(HostileReplyTest, ATrickleIsCutOffBySpeedFloorAndAnErrorPageNamesThePort) {
  // Bytes keep arriving, so the connection is not dead. The floor of 1024 bytes a second set in
  // store() ends the call after a second below it.
  fake::Fault trickle = fake::make_fault(fake::FaultKind::trickle_reply, "getSyncState");
  service.inject_fault(trickle);
  try {
    store().getSyncState();
    ADD_FAILURE() << "no time-out";
  } catch (const NetworkTimeoutError& error) {
    EXPECT_NE(std::string(error.what()).find(service.url() + "/edam/note/s1"), std::string::npos) << error.what();
  }
  service.inject_fault(fake::make_fault(fake::FaultKind::http_error, "getSyncState"));
  try {
    store().getSyncState();
    ADD_FAILURE() << "no error";
  } catch (const apache::thrift::transport::TTransportException& error) {
    // service.url() includes the port, so the exact comparison makes sure that the message names
    // it. This helps when several services run on one host.
    EXPECT_EQ(std::string(error.what()), "HTTP status 503 from " + service.url() + "/edam/note/s1");
  }
  EXPECT_TRUE(waits.empty());
}

TEST_F(HostileReplyTest, RepliesAboveTheCapAreRefused) {
  // The ordinary reply fits into 1024 bytes, so the refusal at 16 below is due to the cap and not
  // to the service.
  EXPECT_TRUE(check_version_capped(service.url(), 1024));
  // Declared length above the cap: refused before the body is read.
  try {
    check_version_capped(service.url(), 16);
    ADD_FAILURE() << "no error";
  } catch (const InvalidReplyError& error) {
    EXPECT_NE(std::string(error.what()).find("larger than 16 bytes"), std::string::npos) << error.what();
  }
  // A body that never ends is cut off at the cap.
  service.inject_fault(fake::make_fault(fake::FaultKind::endless_reply, "checkVersion"));
  try {
    // 1024 * 1024 bytes appear in the message as 1 MiB, while the small cap above is given in
    // bytes.
    check_version_capped(service.url(), 1024 * 1024);
    ADD_FAILURE() << "no error";
  } catch (const InvalidReplyError& error) {
    EXPECT_NE(std::string(error.what()).find("larger than 1 MiB"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace varnholt
