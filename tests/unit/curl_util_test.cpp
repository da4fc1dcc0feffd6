#include "varnholt/service/curl_util.h"

#include <gtest/gtest.h>

#include <functional>
#include <typeinfo>

#include "../fake_service/fake_service_process.h"
#include "../support/scoped_env.h"
#include "varnholt/service/evernote_client.h"
#include "varnholt/service/evernote_client_oauth.h"
#include "varnholt/service/network_errors.h"
#include "varnholt/service/sse_client.h"

namespace varnholt {
namespace {

// The exact type of the error thrown for `code`, or "" when none is.
std::string thrown_kind(CURLcode code) {
  try {
    throw_common_curl_error(code, "the message");
  } catch (const NetworkError& error) {
    EXPECT_STREQ(error.what(), "the message");
    return typeid(error).name();
  }
  return "";
}

TEST(ThrowCommonCurlError, MapsSharedFailuresToTheirKind) {
  const std::pair<CURLcode, std::string> cases[] = {
      {CURLE_OPERATION_TIMEDOUT, typeid(NetworkTimeoutError).name()},
      {CURLE_COULDNT_RESOLVE_HOST, typeid(HostResolutionError).name()},
      {CURLE_COULDNT_RESOLVE_PROXY, typeid(HostResolutionError).name()},
      {CURLE_SSL_CONNECT_ERROR, typeid(SslError).name()},
      {CURLE_PEER_FAILED_VERIFICATION, typeid(CertificateVerifyError).name()},
      {CURLE_SSL_CERTPROBLEM, typeid(SslError).name()},
      {CURLE_SSL_CIPHER, typeid(SslError).name()},
      {CURLE_SSL_CACERT_BADFILE, typeid(SslError).name()},
      {CURLE_GOT_NOTHING, typeid(HttpProtocolError).name()},
      {CURLE_PARTIAL_FILE, typeid(HttpProtocolError).name()},
      {CURLE_WEIRD_SERVER_REPLY, typeid(HttpProtocolError).name()},
      {CURLE_COULDNT_CONNECT, typeid(ConnectionError).name()},
      {CURLE_SEND_ERROR, typeid(ConnectionError).name()},
      {CURLE_RECV_ERROR, typeid(ConnectionError).name()},
  };
  for (const auto& [code, kind] : cases) EXPECT_EQ(thrown_kind(code), kind) << curl_easy_strerror(code);
}

TEST(ThrowCommonCurlError, LeavesOtherCodesToTheCaller) {
  for (const CURLcode code : {CURLE_OK, CURLE_HTTP2, CURLE_SSL_ISSUER_ERROR, CURLE_UNSUPPORTED_PROTOCOL}) {
    EXPECT_EQ(thrown_kind(code), "") << curl_easy_strerror(code);
  }
}

using testing::ScopedEnv;

// One transfer of each kind against `service`, with `cafile` as the trust store.
std::vector<std::pair<std::string, std::function<void()>>> every_kind_of_transfer(
    const fake::FakeServiceProcess& service, const std::optional<std::string>& cafile) {
  return {
      {"Thrift call", [=] { EvernoteClient("evernote", std::nullopt, 0, cafile).check_version(); }},
      {"OAuth call",
       [=] {
         EvernoteOAuthClient("evernote", "varnholt-test", "varnholt-test-secret", cafile)
             .get_authorize_url("http://localhost:1/oauth_callback");
       }},
      {"event stream",
       [&service, cafile] {
         SseRequest request;
         request.url = service.url() + "/sync/v1/download?lastConnection=0";
         request.cafile = cafile;
         read_server_sent_events(request, [](SseEvent&&) { return false; });
       }},
  };
}

TEST(CurlTransfer, CertificateFailureOfEveryKindOfTransferIsTyped) {
  for (const auto tls : {fake::Tls::untrusted, fake::Tls::wrong_host}) {
    fake::FakeServiceConfig config;
    config.tls = tls;
    fake::FakeServiceProcess service(config);
    ScopedEnv service_url("VARNHOLT_SERVICE_URL", service.url().c_str());
    for (const auto& [kind, transfer] : every_kind_of_transfer(service, service.ca_file())) {
      try {
        transfer();
        ADD_FAILURE() << kind << ": no error";
      } catch (const CertificateVerifyError& error) {
        EXPECT_NE(std::string(error.what()).find("certificate"), std::string::npos) << kind << ": " << error.what();
      } catch (const std::exception& error) {
        ADD_FAILURE() << kind << ": " << typeid(error).name() << " " << error.what();
      }
    }
  }
}

TEST(CurlTransfer, EveryKindOfTransferTakesTheProxyAndItsBypassList) {
  fake::FakeServiceProcess service;
  ScopedEnv service_url("VARNHOLT_SERVICE_URL", service.url().c_str());
  ScopedEnv dead_proxy("http_proxy", "http://127.0.0.1:1");  // nothing listens on port 1
  for (const char* bypass : {"", "127.0.0.1"}) {
    ScopedEnv no_proxy("no_proxy", bypass);
    for (const auto& [kind, transfer] : every_kind_of_transfer(service, std::nullopt)) {
      service.clear_requests();
      try {
        transfer();
      } catch (const ConnectionError& error) {
        EXPECT_STREQ(bypass, "") << kind << " did not bypass the proxy: " << error.what();
      } catch (const std::exception& error) {
        // Past the proxy, the service answers (the stream without a token refuses).
        EXPECT_STRNE(bypass, "") << kind << " went around the proxy: " << error.what();
      }
      EXPECT_EQ(service.requests().empty(), *bypass == '\0') << kind;
    }
  }
}

// A proxy setting curl would read differently from what it says is refused: the transfer
// never goes around the proxy, and the message never shows the password.
TEST(CurlTransfer, ProxySettingsWithUndecodableCredentialsAreRefused) {
  const auto url = parse_http_url("http://127.0.0.1:1/edam/user");
  const struct {
    const char* proxy;
    bool accepted;
  } cases[] = {
      {"http://user:pa%00ss@127.0.0.1:3128", false},
      {"http://us%00er@127.0.0.1:3128", false},
      {"http://user:pa%0Ass@127.0.0.1:3128", false},
      {"http://user:pa%20ss@127.0.0.1:3128", true},
      {"127.0.0.1:3128", true},
      {"http://[::1", false},
  };
  for (const auto& c : cases) {
    ScopedEnv proxy("http_proxy", c.proxy);
    try {
      EXPECT_EQ(get_proxy_for_url(url), std::string(c.proxy));
      EXPECT_TRUE(c.accepted) << c.proxy;
      CurlTransfer transfer(url, TransferOptions{});
    } catch (const ProxySettingError& error) {
      EXPECT_FALSE(c.accepted) << c.proxy;
      EXPECT_TRUE(std::string(error.what()).starts_with("The proxy setting http_proxy ")) << error.what();
      EXPECT_EQ(std::string(error.what()).find("pa%"), std::string::npos) << error.what();
    }
  }
}

TEST(CurlTransfer, FailuresToConnectNameTheHostAndPort) {
  const auto parsed = parse_http_url("http://127.0.0.1:1/edam/user");
  CurlTransfer refused(parsed, TransferOptions{});
  try {
    refused.raise(refused.perform());
  } catch (const ConnectionError& error) {
    EXPECT_TRUE(std::string(error.what()).starts_with("Cannot reach 127.0.0.1:1: ")) << error.what();
  }
  CurlTransfer unknown(parse_http_url("http://no-such-host.invalid:8080/x"), TransferOptions{});
  try {
    unknown.raise(unknown.perform());
  } catch (const ServiceUnreachableError& error) {
    EXPECT_TRUE(std::string(error.what()).starts_with("Cannot reach no-such-host.invalid:8080: ")) << error.what();
  }
}

TEST(ParsedUrl, DisplayNamesThePortAndLeavesOutTheQuery) {
  EXPECT_EQ(parse_http_url("https://www.example.com/sync/v1/download?lastConnection=5").display(),
            "https://www.example.com:443/sync/v1/download");
  EXPECT_EQ(parse_http_url("http://[::1]:8080/edam/user").display(), "http://[::1]:8080/edam/user");
  EXPECT_EQ(parse_http_url("http://[::1]:8080/edam/user").host, "::1");
}

}  // namespace
}  // namespace varnholt
