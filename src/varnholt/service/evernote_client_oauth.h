#pragma once
// The OAuth 1.0a client of the browser login: request token, authorization URL and
// access token, each call a POST signed with HMAC-SHA1 in the Authorization header.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varnholt/common/ascii_util.h"
#include "varnholt/common/varnholt_error.h"
#include "varnholt/service/evernote_client.h"

namespace varnholt {

// The user declined the authorization, or the service refused the token exchange.
class OAuthDeclinedError : public VarnholtError {
 public:
  using VarnholtError::VarnholtError;
};

// The building blocks of an OAuth 1.0a request (RFC 5849).
namespace oauth1 {

using Params = std::vector<std::pair<std::string, std::string>>;

using varnholt::percent_encode;
// Decodes %XX and "+" (a blank); a malformed escape is kept as it is.
std::string form_decode(std::string_view text);
// The decoded pairs of an "a=1&b=2" text; a pair without "=" has an empty value.
Params parse_form(std::string_view text);
// The value of the first pair named `key`, or nothing.
std::optional<std::string> find_param(const Params& params, std::string_view key);

// The base string URI: scheme and host in lower case, default port and query dropped.
std::string base_string_uri(std::string_view url);
// METHOD&uri&params: every pair encoded, sorted by name then value, joined, encoded again.
std::string signature_base_string(std::string_view method, std::string_view url, const Params& params);
// Base64 of HMAC-SHA1 over `base_string`, keyed with the encoded secrets joined by "&".
std::string hmac_sha1_signature(std::string_view base_string, std::string_view consumer_secret,
                                std::string_view token_secret);
// `OAuth name="value", ...` with names and values percent-encoded, in the given order.
std::string authorization_header(const Params& oauth_params);
// 32 random hexadecimal digits from the system's secure generator.
std::string make_nonce();

}  // namespace oauth1

// One OAuth exchange with the backend's endpoints "oauth" and "OAuth.action". The calls
// are set up like every service transfer (proxy, trust store, limits) and not retried.
class EvernoteOAuthClient : public EvernoteClientBase {
 public:
  // Throws std::out_of_range for an unknown backend. `cafile` is the trust-store choice
  // (absent: the system trust store).
  EvernoteOAuthClient(std::string backend, std::string client_key, std::string client_secret,
                      std::optional<std::string> cafile = std::nullopt);

  const std::string& client_key() const { return _client_key; }

  // Obtains a request token for `callback_url` and returns the authorization page URL.
  // Network failures and a refused request propagate as NetworkError (an untrusted
  // certificate as CertificateVerifyError).
  std::string get_authorize_url(const std::string& callback_url);
  // Exchanges the callback request target ("/oauth_callback?oauth_token=...") for the
  // account token. OAuthDeclinedError when the callback carries no token or verifier or
  // the service refuses; VarnholtError "Session used before initialization" when
  // get_authorize_url has not run.
  std::string get_access_token(const std::string& callback_response_raw);

 private:
  struct Session {
    std::string request_token;
    std::string request_token_secret;
  };

  // The HTTP status and, for a 200, the decoded form fields of the answer; the URL for messages.
  struct Reply {
    long status;
    oauth1::Params fields;
    std::string url;
  };
  // Adds the protocol fields to `oauth_params`, signs them with the consumer secret and
  // `token_secret`, and POSTs them in the Authorization header to the "oauth" endpoint.
  Reply _signed_post(oauth1::Params oauth_params, std::string_view token_secret) const;

  std::string _client_key;
  std::string _client_secret;
  std::optional<std::string> _cafile;
  std::optional<Session> _session;
};

}  // namespace varnholt
