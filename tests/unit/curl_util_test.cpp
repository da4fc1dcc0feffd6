#include "varnholt/service/curl_util.h"

#include <gtest/gtest.h>

#include <typeinfo>

#include "varnholt/service/network_errors.h"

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
      {CURLE_PEER_FAILED_VERIFICATION, typeid(SslError).name()},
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

}  // namespace
}  // namespace varnholt
