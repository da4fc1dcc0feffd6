/*
 * Checks the OAuth 1.0 helpers against fixed strings, then drives EvernoteOAuthClient through its
 * token exchange with an HTTP server on the loopback interface. A test queues replies on the
 * endpoint, calls get_authorize_url, and passes a callback path to get_access_token; the endpoint
 * records each request so that its parameters and signature can be checked afterwards. The server
 * address travels through VARNHOLT_SERVICE_URL, which is process-wide, so only one endpoint may be
 * alive at a time.
 */
#include "varnholt/service/evernote_client_oauth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "varnholt/service/network_errors.h"

namespace varnholt {
namespace {

using oauth1::Params;
using ::testing::HasSubstr;

TEST(OAuth1, PercentEncodesAllButUnreservedBytes) {
  // Encoding works byte by byte with upper-case hex digits: the two UTF-8 bytes c3 a9 become
  // %C3%A9. A space must become %20, not the plus sign of form encoding, or signatures would not
  // match.
  const std::pair<std::string, std::string> cases[] = {
      {"abcXYZ019-._~", "abcXYZ019-._~"},
      {"a b", "a%20b"},
      {"a+b=c&d", "a%2Bb%3Dc%26d"},
      {"*!'()", "%2A%21%27%28%29"},
      {"/:?", "%2F%3A%3F"},
      {"\xc3\xa9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(oauth1::percent_encode(text), encoded) << text;
}

TEST(OAuth1, ParsesFormReplies) {
  // Covers the irregular pieces of a form body: a plus decodes to a space, a name without an
  // equals sign gets an empty value, the empty piece between two ampersands is skipped, and the
  // malformed escape %zz is kept as it stands.
  const Params params = oauth1::parse_form("oauth_token=S%3Ds1%3AU%3D1&oauth_token_secret=&x=a+b&flag&&bad=%zz");
  const Params expected{{"oauth_token", "S=s1:U=1"}, {"oauth_token_secret", ""}, {"x", "a b"}, {"flag", ""},
                        {"bad", "%zz"}};
  EXPECT_EQ(params, expected);
  EXPECT_EQ(oauth1::find_param(params, "x"), "a b");
  // A missing name yields nullopt rather than an empty string, so callers can tell it from a
  // parameter sent without a value.
  EXPECT_EQ(oauth1::find_param(params, "missing"), std::nullopt);
}

TEST(OAuth1, NormalizesBaseStringUri) {
  // Scheme and host are lower-cased, while the path keeps its case and its escapes. The query is
  // dropped, and so is a port that is the scheme's default (80 for http, 443 for https); other
  // ports stay.
  EXPECT_EQ(oauth1::base_string_uri("HTTP://EXAMPLE.COM:80/r%20v/X?id=123"), "http://example.com/r%20v/X");
  EXPECT_EQ(oauth1::base_string_uri("https://www.example.net:8080/?q=1"), "https://www.example.net:8080/");
  EXPECT_EQ(oauth1::base_string_uri("https://Host.example:443/oauth"), "https://host.example/oauth");
  EXPECT_EQ(oauth1::base_string_uri("http://127.0.0.1:8765/oauth"), "http://127.0.0.1:8765/oauth");
}

// The worked example of RFC 5849, section 3.4.1.1 (query and body parameters, a
// repeated name, an empty value and reserved characters).
TEST(OAuth1, BuildsTheRfcExampleBaseString) {
  // Values are given decoded, and the query parameters are listed here because the URL's own query
  // is dropped from the base string. Encoding happens twice: "=%3D" becomes %3D%253D and then
  // %253D%25253D. Sorting follows the first encoding, so "c@" (c%40) precedes "c2", and the
  // repeated a3 is ordered by value, "2 q" before "a".
  const Params params{{"b5", "=%3D"},
                      {"a3", "a"},
                      {"c@", ""},
                      {"a2", "r b"},
                      {"oauth_consumer_key", "9djdj82h48djs9d2"},
                      {"oauth_token", "kkg2d1bg8f75shh5"},
                      {"oauth_signature_method", "HMAC-SHA1"},
                      {"oauth_timestamp", "137131201"},
                      {"oauth_nonce", "7d8f3e4a"},
                      {"c2", ""},
                      {"a3", "2 q"}};
  EXPECT_EQ(oauth1::signature_base_string("post", "http://example.com/request?b5=%3D%253D&a3=a&c%40=&a2=r%20b", params),
            "POST&http%3A%2F%2Fexample.com%2Frequest&a2%3Dr%2520b%26a3%3D2%2520q%26a3%3Da%26b5%3D%253D%25253D%26c%2540%"
            "3D%26c2%3D%26oauth_consumer_key%3D9djdj82h48djs9d2%26oauth_nonce%3D7d8f3e4a%26oauth_signature_method%3DHMAC-"
            "SHA1%26oauth_timestamp%3D137131201%26oauth_token%3Dkkg2d1bg8f75shh5");
}

// The signed example of OAuth Core 1.0, appendix A.5.
TEST(OAuth1, SignsTheCoreSpecificationExample) {
  const Params params{{"file", "vacation.jpg"},
                      {"size", "original"},
                      {"oauth_consumer_key", "dpf43f3p2l4k3l03"},
                      {"oauth_token", "nnpp935s01sl7vtp"},
                      {"oauth_signature_method", "HMAC-SHA1"},
                      {"oauth_timestamp", "1191242096"},
                      {"oauth_nonce", "kllo9940pd9333jh"},
                      {"oauth_version", "1.0"}};
  const std::string base = oauth1::signature_base_string("GET", "http://photos.example.net/photos", params);
  EXPECT_EQ(base,
            "GET&http%3A%2F%2Fphotos.example.net%2Fphotos&file%3Dvacation.jpg%26oauth_consumer_key%3Ddpf43f3p2l4k3l03%"
            "26oauth_nonce%3Dkllo9940pd9333jh%26oauth_signature_method%3DHMAC-SHA1%26oauth_timestamp%3D1191242096%"
            "26oauth_token%3Dnnpp935s01sl7vtp%26oauth_version%3D1.0%26size%3Doriginal");
  // The key is built from the consumer secret and the token secret; the 20-byte digest is then
  // written as 28 base64 characters.
  EXPECT_EQ(oauth1::hmac_sha1_signature(base, "kd94hf93k423kf44", "pfsferu6ol9j7j98"), "tR3+Ty81lMeYAr/Fid0kMTYa/WM=");
}

TEST(OAuth1, FormatsTheAuthorizationHeaderAndFreshNonces) {
  EXPECT_EQ(oauth1::authorization_header({{"oauth_callback", "http://h:1/cb"}, {"oauth_signature", "a+b/c="}}),
            "OAuth oauth_callback=\"http%3A%2F%2Fh%3A1%2Fcb\", oauth_signature=\"a%2Bb%2Fc%3D\"");
  const std::string nonce = oauth1::make_nonce();
  // MatchesRegex must match the whole string, so the nonce is exactly 32 lower-case hex digits.
  EXPECT_THAT(nonce, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(nonce, oauth1::make_nonce());
}

// A stand-in for the service's "oauth" endpoint that records what it receives.
class OAuthEndpoint {
 public:
  // One recorded request, with the Authorization header already split into pairs.
  struct Received {
    std::string method;
    std::string path;
    Params authorization;
  };

  OAuthEndpoint() {
    // The handler runs on a server thread while the test thread queues replies and reads records,
    // hence the lock. Each request uses up one queued reply in order; with none left it answers
    // 500, so an unplanned request shows up as a failure.
    _server.Post("/oauth", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(_mutex);
      _received.push_back({request.method, request.path, parse_header(request.get_header_value("Authorization"))});
      response.status = _replies.empty() ? 500 : _replies.front().first;
      if (!_replies.empty()) {
        response.set_content(_replies.front().second, "application/x-www-form-urlencoded");
        _replies.erase(_replies.begin());
      }
    });
    // Binding before the thread starts makes the port known in time for the environment variable
    // and base_url().
    _port = _server.bind_to_any_port("127.0.0.1");
    _thread = std::thread([this] { _server.listen_after_bind(); });
    setenv("VARNHOLT_SERVICE_URL", ("http://127.0.0.1:" + std::to_string(_port)).c_str(), 1);
  }
  ~OAuthEndpoint() {
    // stop() makes the listening call return, so that join() can finish. Destroying a thread that
    // is still joinable would terminate the process.
    _server.stop();
    _thread.join();
    unsetenv("VARNHOLT_SERVICE_URL");
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(_port); }
  void reply(int status, std::string body) {
    std::lock_guard lock(_mutex);
    _replies.emplace_back(status, std::move(body));
  }
  std::vector<Received> received() {
    // Returns a copy taken under the lock, so the caller can inspect it while the server keeps
    // running.
    std::lock_guard lock(_mutex);
    return _received;
  }

  // The header's name="value" pairs. The server library has percent-decoded the header
  // value already, so the pairs are taken as they stand.
  static Params parse_header(const std::string& header) {
    Params params;
    if (!header.starts_with("OAuth ")) return params;
    std::string_view rest = std::string_view(header).substr(6);
    while (!rest.empty()) {
      const std::size_t eq = rest.find("=\"");
      const std::size_t end = rest.find('"', eq + 2);
      // For a="b", c="d" the first pass has eq = 1 and end = 4, so the value starts at 3 and is 4
      // - 1 - 2 = 1 character long. Five characters are then removed, followed by the comma and
      // space.
      params.emplace_back(rest.substr(0, eq), rest.substr(eq + 2, end - eq - 2));
      rest.remove_prefix(std::min(rest.size(), end + 1));
      if (rest.starts_with(", ")) rest.remove_prefix(2);
    }
    return params;
  }

 private:
  httplib::Server _server;
  std::thread _thread;
  int _port = 0;
  // Guards _replies and _received, which both threads touch.
  std::mutex _mutex;
  std::vector<std::pair<int, std::string>> _replies;
  std::vector<Received> _received;
};

// Recomputes the signature of a received request from its own parameters.
void expect_valid_signature(const OAuthEndpoint::Received& request, const std::string& url,
                            const std::string& consumer_secret, const std::string& token_secret) {
  // The signature cannot cover itself, so it is set apart before the base string is rebuilt.
  // Header order is irrelevant because signature_base_string sorts.
  Params unsigned_params;
  std::string signature;
  for (const auto& [name, value] : request.authorization) {
    if (name == "oauth_signature") {
      signature = value;
    } else {
      unsigned_params.emplace_back(name, value);
    }
  }
  ASSERT_FALSE(signature.empty());
  EXPECT_EQ(signature, oauth1::hmac_sha1_signature(oauth1::signature_base_string("POST", url, unsigned_params),
                                                   consumer_secret, token_secret));
}

TEST(EvernoteOAuthClient, RunsTheWholeExchangeWithSignedPosts) {
  OAuthEndpoint endpoint;
  // The token arrives as req%2Btoken, is held as req+token and must be encoded again in the
  // authorize URL.
  endpoint.reply(200, "oauth_token=req%2Btoken&oauth_token_secret=req-secret&oauth_callback_confirmed=true");
  endpoint.reply(200, "oauth_token=S%3Ds1%3AU%3D1%3AE%3D1%3AC%3D1%3AA%3Dx&oauth_token_secret=&edam_shard=s1");
  EvernoteOAuthClient client("evernote", "consumer-key", "consumer&secret");

  const std::string url = client.get_authorize_url("http://localhost:10500/oauth_callback");
  EXPECT_EQ(url, endpoint.base_url() + "/OAuth.action?oauth_token=req%2Btoken");
  const std::string token =
      client.get_access_token("/oauth_callback?oauth_token=req%2Btoken&oauth_verifier=ver+1&sandbox_lnb=false");
  EXPECT_EQ(token, "S=s1:U=1:E=1:C=1:A=x");

  const auto received = endpoint.received();
  ASSERT_EQ(received.size(), 2u);
  for (const auto& request : received) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(oauth1::find_param(request.authorization, "oauth_consumer_key"), "consumer-key");
    EXPECT_EQ(oauth1::find_param(request.authorization, "oauth_signature_method"), "HMAC-SHA1");
    EXPECT_EQ(oauth1::find_param(request.authorization, "oauth_version"), "1.0");
    EXPECT_TRUE(oauth1::find_param(request.authorization, "oauth_nonce"));
    EXPECT_TRUE(oauth1::find_param(request.authorization, "oauth_timestamp"));
  }
  EXPECT_EQ(oauth1::find_param(received[0].authorization, "oauth_callback"), "http://localhost:10500/oauth_callback");
  EXPECT_EQ(oauth1::find_param(received[0].authorization, "oauth_token"), std::nullopt);
  // No token exists yet at the first request, so it is signed with an empty token secret. The
  // second must use the secret from the first reply.
  expect_valid_signature(received[0], endpoint.base_url() + "/oauth", "consumer&secret", "");
  EXPECT_EQ(oauth1::find_param(received[1].authorization, "oauth_token"), "req+token");
  EXPECT_EQ(oauth1::find_param(received[1].authorization, "oauth_verifier"), "ver 1");
  expect_valid_signature(received[1], endpoint.base_url() + "/oauth", "consumer&secret", "req-secret");
  EXPECT_NE(oauth1::find_param(received[0].authorization, "oauth_nonce"),
            oauth1::find_param(received[1].authorization, "oauth_nonce"));
}

TEST(EvernoteOAuthClient, AccessTokenNeedsAStartedExchange) {
  EvernoteOAuthClient client("evernote", "k", "s");
  try {
    client.get_access_token("/oauth_callback?oauth_token=a&oauth_verifier=b");
    FAIL() << "no exception";
  } catch (const VarnholtError& e) {
    EXPECT_STREQ(e.what(), "Session used before initialization");
  }
}

TEST(EvernoteOAuthClient, DeclinedCallbacksAndRefusedExchangesAreDeclines) {
  // None of these callbacks may lead to a second request: the token must be the one just issued,
  // "rt", and a verifier must be present.
  const std::string callbacks[] = {
      "/oauth_callback?sandbox_lnb=false",          // the user pressed "Decline"
      "/oauth_callback?oauth_token=rt",             // no verifier
      "/oauth_callback?oauth_token=other&oauth_verifier=v",  // a stale tab of another exchange
  };
  for (const std::string& callback : callbacks) {
    OAuthEndpoint endpoint;
    endpoint.reply(200, "oauth_token=rt&oauth_token_secret=rs");
    EvernoteOAuthClient client("evernote", "k", "s");
    client.get_authorize_url("http://localhost:1/oauth_callback");
    EXPECT_THROW(client.get_access_token(callback), OAuthDeclinedError) << callback;
    EXPECT_EQ(endpoint.received().size(), 1u) << "no exchange attempted for " << callback;
  }
  OAuthEndpoint endpoint;
  endpoint.reply(200, "oauth_token=rt&oauth_token_secret=rs");
  // A refusal at the access token step counts as a decline, unlike a refused request token, which
  // is a network failure.
  endpoint.reply(401, "oauth_problem=permission_denied");
  EvernoteOAuthClient client("evernote", "k", "s");
  client.get_authorize_url("http://localhost:1/oauth_callback");
  EXPECT_THROW(client.get_access_token("/oauth_callback?oauth_token=rt&oauth_verifier=v"), OAuthDeclinedError);
}

TEST(EvernoteOAuthClient, RefusedRequestTokenIsANetworkFailureWithoutSecrets) {
  OAuthEndpoint endpoint;
  // The body repeats the consumer secret, so the test would notice if the reply text leaked into
  // the exception message.
  endpoint.reply(503, "consumer-secret-echo");
  EvernoteOAuthClient client("evernote", "key", "consumer-secret");
  try {
    client.get_authorize_url("http://localhost:1/oauth_callback");
    FAIL() << "no exception";
  } catch (const OAuthDeclinedError&) {
    FAIL() << "a refused request token is no decline";
  } catch (const NetworkError& e) {
    EXPECT_THAT(e.what(), HasSubstr("503"));
    EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("secret")));
  }
}

TEST(EvernoteOAuthClient, ConnectionFailuresPropagate) {
  // A port that was bound a moment ago and has nobody listening now.
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the kernel to choose a free one, and getsockname reads back which. The
  // socket never listens, so connecting to that port is refused.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  getsockname(sock, reinterpret_cast<sockaddr*>(&address), &size);
  close(sock);
  const int port = ntohs(address.sin_port);
  setenv("VARNHOLT_SERVICE_URL", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  EvernoteOAuthClient client("evernote", "k", "s");
  // EXPECT_THROW does not leave the test on failure, so the variable is still unset afterwards.
  EXPECT_THROW(client.get_authorize_url("http://localhost:1/oauth_callback"), ConnectionError);
  unsetenv("VARNHOLT_SERVICE_URL");
}

}  // namespace
}  // namespace varnholt
