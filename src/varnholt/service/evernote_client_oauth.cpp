/*
 * Signs and sends the two POST requests of an OAuth 1.0a login and checks their answers.
 * get_authorize_url() gets a request token, keeps it with its secret in _session and returns the
 * page the user must open; get_access_token() matches the callback against that session and trades
 * it for the access token. Both use _signed_post(), which adds the protocol fields, signs them
 * with the oauth1 functions and hands the header to http_post(). The calls have to come in that
 * order, and one session serves one answered exchange.
 */
#include "varnholt/service/evernote_client_oauth.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>

#include "varnholt/common/ascii_util.h"
#include "varnholt/common/log_util.h"
#include "varnholt/service/curl_util.h"
#include "varnholt/service/network_errors.h"

namespace varnholt {
namespace oauth1 {
namespace {

// Gives 0 to 15 for a hexadecimal digit and -1 for other characters, which form_decode() uses to
// spot a malformed escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string base64(const unsigned char* data, std::size_t size) {
  // Base64 turns each started group of 3 bytes into 4 characters: 20 bytes give (20 + 2) / 3 = 7
  // groups and 28 characters. EVP_EncodeBlock also writes a closing NUL, which falls on the
  // string's own terminator.
  std::string out(4 * ((size + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // For "%2F" this is 2 * 16 + 15 = 47, the slash. The two digits are then skipped and the
      // result is not read again, so "%252F" becomes "%2F" and not a slash.
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// "a=1&&b" gives a with "1" and b with an empty value; the empty pair in the middle is dropped.
Params parse_form(std::string_view text) {
  Params params;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    if (!pair.empty()) {
      const std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos) {
        params.emplace_back(form_decode(pair), "");
      } else {
        // The text is split before it is decoded, so an encoded "&" or "=" stays part of its name
        // or value. A second "=" belongs to the value.
        params.emplace_back(form_decode(pair.substr(0, eq)), form_decode(pair.substr(eq + 1)));
      }
    }
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return params;
}

std::optional<std::string> find_param(const Params& params, std::string_view key) {
  for (const auto& [name, value] : params) {
    if (name == key) return value;
  }
  return std::nullopt;
}

std::string base_string_uri(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  const std::string scheme = to_lower_ascii(url.substr(0, scheme_end));
  std::string_view rest = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
  // Query and fragment are cut before the path is looked for, so a slash inside a query is not
  // taken for the start of the path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  const std::size_t path_start = rest.find('/');
  std::string authority = to_lower_ascii(rest.substr(0, path_start));
  const std::string_view path = path_start == std::string_view::npos ? "/" : rest.substr(path_start);
  const std::string default_port = scheme == "https" ? ":443" : scheme == "http" ? ":80" : "";
  // The port goes only where it is the scheme's default: "host:443" becomes "host" under https but
  // stays as it is under http.
  if (!default_port.empty() && authority.ends_with(default_port)) {
    authority.resize(authority.size() - default_port.size());
  }
  return scheme + "://" + authority + std::string(path);
}

std::string signature_base_string(std::string_view method, std::string_view url, const Params& params) {
  Params encoded;
  encoded.reserve(params.size());
  for (const auto& [name, value] : params) encoded.emplace_back(percent_encode(name), percent_encode(value));
  // Sorting works on the encoded pairs, as the signature rules demand; the service sorts the same
  // way, and another order would give another signature.
  std::sort(encoded.begin(), encoded.end());
  std::string normalized;
  for (const auto& [name, value] : encoded) {
    if (!normalized.empty()) normalized += '&';
    normalized += name + "=" + value;
  }
  // The second encoding keeps the inner separators apart from the outer ones: a=1 and b=2 become
  // "a=1&b=2" and then "a%3D1%26b%3D2".
  return to_upper_ascii(method) + "&" + percent_encode(base_string_uri(url)) + "&" + percent_encode(normalized);
}

std::string hmac_sha1_signature(std::string_view base_string, std::string_view consumer_secret,
                                std::string_view token_secret) {
  // The "&" stays even when there is no token secret yet, as for the request token.
  const std::string key = percent_encode(consumer_secret) + "&" + percent_encode(token_secret);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(base_string.data()),
       base_string.size(), digest, &digest_size);
  return base64(digest, digest_size);
}

std::string authorization_header(const Params& oauth_params) {
  std::string header = "OAuth ";
  for (std::size_t i = 0; i < oauth_params.size(); ++i) {
    if (i > 0) header += ", ";
    header += percent_encode(oauth_params[i].first) + "=\"" + percent_encode(oauth_params[i].second) + "\"";
  }
  return header;
}

std::string make_nonce() {
  unsigned char bytes[16];
  // A failed generator has to stop the request, since without random bytes the nonce could repeat.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw VarnholtError("The system's random generator failed.");
  std::string nonce;
  for (const unsigned char b : bytes) nonce += fmt::format("{:02x}", b);
  return nonce;
}

}  // namespace oauth1

namespace {

const Logger& logger() { return get_logger("evernote_client_oauth"); }

// An OAuth answer is a short form text; anything longer is no answer of the service.
constexpr std::size_t OAUTH_REPLY_SIZE_MAX = 64 * 1024;

struct HttpReply {
  long status = 0;
  std::string body;
  bool too_large = false;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* target) {
  auto* reply = static_cast<HttpReply*>(target);
  if (reply->body.size() + size * count > OAUTH_REPLY_SIZE_MAX) {
    reply->too_large = true;
    // Returning fewer bytes than were delivered makes libcurl abort the transfer; the flag tells
    // http_post() why.
    return 0;
  }
  reply->body.append(data, size * count);
  return size * count;
}

// One POST without a body, set up and failing like every other service transfer.
HttpReply http_post(const std::string& url, const std::string& authorization, const std::optional<std::string>& cafile) {
  CurlTransfer transfer(parse_http_url(url), TransferOptions{cafile, default_http_timeouts(), nullptr});
  transfer.add_header("Authorization: " + authorization);
  transfer.add_header("Content-Type: application/x-www-form-urlencoded");
  HttpReply reply;
  CURL* h = transfer.handle();
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // An explicit body of size 0 keeps libcurl from asking a read callback for the POST data.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  const CURLcode code = transfer.perform();
  // Checked before the curl code, because the aborted write also comes back as a curl error and
  // would hide the real cause.
  if (reply.too_large) {
    throw InvalidReplyError(fmt::format("Invalid reply from {}: larger than {} KiB", transfer.url().display(),
                                        OAUTH_REPLY_SIZE_MAX / 1024));
  }
  if (code != CURLE_OK) transfer.raise(code);
  reply.status = transfer.status();
  return reply;
}

std::string unix_seconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

}  // namespace

EvernoteOAuthClient::EvernoteOAuthClient(std::string backend, std::string client_key, std::string client_secret,
                                         std::optional<std::string> cafile)
    : EvernoteClientBase(std::move(backend)),
      _client_key(std::move(client_key)),
      _client_secret(std::move(client_secret)),
      _cafile(std::move(cafile)) {}

EvernoteOAuthClient::Reply EvernoteOAuthClient::_signed_post(oauth1::Params oauth_params,
                                                               std::string_view token_secret) const {
  const std::string url = get_endpoint("oauth");
  oauth_params.insert(oauth_params.end(), {{"oauth_consumer_key", _client_key},
                                           {"oauth_nonce", oauth1::make_nonce()},
                                           {"oauth_signature_method", "HMAC-SHA1"},
                                           {"oauth_timestamp", unix_seconds()},
                                           {"oauth_version", "1.0"}});
  // Computed before oauth_signature is added, since the signature cannot cover itself. Nonce and
  // time are made anew in each call, so a repeated request is not a copy of the last one.
  const std::string base_string = oauth1::signature_base_string("POST", url, oauth_params);
  oauth_params.emplace_back("oauth_signature", oauth1::hmac_sha1_signature(base_string, _client_secret, token_secret));
  logger().debug("OAuth request to " + url);
  const HttpReply reply = http_post(url, oauth1::authorization_header(oauth_params), _cafile);
  logger().debug(fmt::format("OAuth reply: HTTP {}", reply.status));
  // The body is parsed only on status 200, so after a refusal the callers find no fields and
  // report the status.
  return {reply.status, reply.status == 200 ? oauth1::parse_form(reply.body) : oauth1::Params{},
          parse_http_url(url).display()};
}

std::string EvernoteOAuthClient::get_authorize_url(const std::string& callback_url) {
  // A failed new request must not leave the session of an older one behind.
  _session.reset();
  const Reply reply = _signed_post({{"oauth_callback", callback_url}}, "");
  const auto token = oauth1::find_param(reply.fields, "oauth_token");
  const auto secret = oauth1::find_param(reply.fields, "oauth_token_secret");
  if (reply.status != 200) {
    throw NetworkError(
        fmt::format("The service refused the OAuth request token: HTTP status {} from {}", reply.status, reply.url));
  }
  if (!token || token->empty() || !secret) {
    throw NetworkError("The service's OAuth request token reply is incomplete.");
  }
  _session = Session{*token, *secret};
  return get_endpoint("OAuth.action") + "?oauth_token=" + oauth1::percent_encode(*token);
}

std::string EvernoteOAuthClient::get_access_token(const std::string& callback_response_raw) {
  if (!_session) throw VarnholtError("Session used before initialization");
  const std::size_t query_start = callback_response_raw.find('?');
  const oauth1::Params query = query_start == std::string::npos
                                   ? oauth1::Params{}
                                   : oauth1::parse_form(std::string_view(callback_response_raw).substr(query_start + 1));
  const auto token = oauth1::find_param(query, "oauth_token");
  if (!token) throw OAuthDeclinedError("The authorization callback carries no oauth_token.");
  // A callback for another exchange (a stale browser tab) cannot be completed here.
  if (*token != _session->request_token) throw OAuthDeclinedError("The authorization callback is for another request.");
  const auto verifier = oauth1::find_param(query, "oauth_verifier");
  if (!verifier) throw OAuthDeclinedError("The authorization callback carries no oauth_verifier.");

  // The secret is passed as a view into _session, so the session must live until the call returns.
  // If the call throws, the session stays and the same callback can be tried again.
  const Reply reply =
      _signed_post({{"oauth_token", *token}, {"oauth_verifier", *verifier}}, _session->request_token_secret);
  // An answer uses up the session even when it is a refusal; the next attempt starts with
  // get_authorize_url().
  _session.reset();
  const auto access_token = oauth1::find_param(reply.fields, "oauth_token");
  if (reply.status != 200 || !access_token || access_token->empty()) {
    throw OAuthDeclinedError(
        fmt::format("The service refused the OAuth token exchange: HTTP status {} from {}", reply.status, reply.url));
  }
  return *access_token;
}

}  // namespace varnholt
