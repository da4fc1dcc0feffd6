// The OAuth 1.0a endpoints of the fake service: request token and access
// token at /oauth (HMAC-SHA1 signatures checked against the consumer secret
// and the request-token secret), and the authorisation page /OAuth.action,
// which approves at once (or declines, when the test says so) by redirecting
// to the client's callback.
#pragma once

#include "fake_http.h"

#include <map>
#include <mutex>
#include <set>
#include <string>

namespace httplib {
struct Request;
}

namespace varnholt::fake {

struct CallContext;

class OAuthEndpoints {
 public:
  // POST /oauth: a request token (when oauth_callback is given) or an access token.
  Reply token(const httplib::Request& req, CallContext& ctx);
  // GET /OAuth.action?oauth_token=...
  Reply authorize(const httplib::Request& req, CallContext& ctx);

 private:
  struct RequestToken {
    std::string secret;
    std::string consumer_key;
    std::string callback;
    std::string verifier;  // set once the user approved
  };
  Reply request_token(const std::map<std::string, std::string>& params, CallContext& ctx);
  Reply access_token(const std::map<std::string, std::string>& params, CallContext& ctx);
  std::string random_text();

  std::mutex _mutex;
  std::map<std::string, RequestToken> _request_tokens;
  std::set<std::string> _nonces;
  uint64_t _counter = 0;
};

// The RFC 5849 signature base string of a request.
std::string signature_base_string(const std::string& method, const std::string& base_url,
                                  const std::multimap<std::string, std::string>& params);

}  // namespace varnholt::fake
