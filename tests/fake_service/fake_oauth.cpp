/*
 * Plays the provider's side of OAuth 1.0a with HMAC-SHA1 signatures. A client calls token() for a
 * request token, the user's browser visits authorize(), which stores a verifier and redirects to
 * the callback, and the client calls token() again with that verifier to get an account token.
 * token() checks the signature for both steps and then hands over to request_token() or
 * access_token(). Pending request tokens and used nonces are shared between calls under _mutex;
 * where the world's lock is needed too, it is taken second.
 */
#include "fake_oauth.h"

#include "fake_content.h"
#include "fake_stores.h"

#include <httplib.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <shared_mutex>
#include <vector>

namespace varnholt::fake {

namespace {

constexpr int64_t MAX_CLOCK_SKEW_MS = 10 * 60 * 1000;

// The text goes into the form body unescaped, so callers can append further pairs, as in
// "parameter_absent&oauth_parameters_absent=oauth_nonce".
Reply problem(const std::string& what) {
  return Reply{401, "application/x-www-form-urlencoded", "oauth_problem=" + what, {}, {}};
}

// The parameters of the Authorization header's OAuth scheme, decoded.
std::multimap<std::string, std::string> header_params(const std::string& header) {
  // A multimap, because repeated parameters must all enter the signature.
  std::multimap<std::string, std::string> out;
  if (!header.starts_with("OAuth ")) return out;
  std::string rest = header.substr(6);
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == ',')) ++i;
    auto eq = rest.find('=', i);
    if (eq == std::string::npos) break;
    std::string key = rest.substr(i, eq - i);
    std::string value;
    i = eq + 1;
    if (i < rest.size() && rest[i] == '"') {
      auto close = rest.find('"', i + 1);
      // A missing closing quote ends the parsing: this parameter is dropped and those read before
      // it are kept.
      if (close == std::string::npos) break;
      value = rest.substr(i + 1, close - i - 1);
      i = close + 1;
    } else {
      auto comma = rest.find(',', i);
      value = rest.substr(i, comma == std::string::npos ? std::string::npos : comma - i);
      i = comma == std::string::npos ? rest.size() : comma;
    }
    // Header values are RFC 3986 encoded: '+' is a plus sign, never a blank. (The HTTP
    // library has decoded escapes in header values already; decoding again is harmless
    // for OAuth's parameter values.)
    out.emplace(percent_decode(key, false), percent_decode(value, false));
  }
  return out;
}

std::string lower(std::string text) {
  // The unsigned char parameter matters, since tolower is undefined for negative values.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

std::string signature_base_string(const std::string& method, const std::string& base_url,
                                  const std::multimap<std::string, std::string>& params) {
  std::vector<std::pair<std::string, std::string>> encoded;
  for (const auto& [key, value] : params) {
    // The signature cannot cover itself, and OAuth leaves realm out as well.
    if (key != "oauth_signature" && key != "realm") encoded.emplace_back(percent_encode(key), percent_encode(value));
  }
  // Sorting has to follow the encoding, because OAuth orders the encoded names and, for equal
  // names, the encoded values.
  std::sort(encoded.begin(), encoded.end());
  std::string normalized;
  for (const auto& [key, value] : encoded) normalized += (normalized.empty() ? "" : "&") + key + "=" + value;
  // The joined parameters are encoded a second time: b=2 and a="x y" first become a=x%20y&b=2 and
  // then a%3Dx%2520y%26b%3D2.
  return method + "&" + percent_encode(base_url) + "&" + percent_encode(normalized);
}

std::string OAuthEndpoints::random_text() {
  // The counter gives two calls within the same millisecond different input. The callers hold
  // _mutex.
  Random r(derive_seed(static_cast<uint64_t>(now_ms()), ++_counter));
  return to_hex(std::to_string(r.next()) + std::to_string(r.next())).substr(0, 32);
}

Reply OAuthEndpoints::token(const httplib::Request& req, CallContext& ctx) {
  auto params = header_params(req.get_header_value("Authorization"));
  for (const auto& [key, value] : req.params) params.emplace(key, value);
  // For a repeated name the first value is kept, so a header parameter wins over one from the
  // query or body.
  std::map<std::string, std::string> single(params.begin(), params.end());
  // Reading with [] adds missing names to `single` as empty strings, which the at() calls in the
  // later steps rely on. The verifier is tested with count() instead, since adding it here would
  // make each call look like an exchange. The signature is built from `params`, which stays
  // untouched.
  ctx.args = {{"oauth_consumer_key", single["oauth_consumer_key"]},
              {"oauth_callback", single["oauth_callback"]},
              {"oauth_token", single["oauth_token"]},
              {"oauth_signature_method", single["oauth_signature_method"]},
              {"oauth_version", single["oauth_version"]},
              {"has_verifier", single.count("oauth_verifier") > 0}};
  // Returns before the nonce is recorded, so an injected failure does not use it up.
  if (int status = ctx.injected_http_status()) return Reply{status, "text/plain", "oauth_problem=injected", {}, {}};

  // The URL as the client addressed it: scheme and host lower-case, default port left out.
  std::string scheme = ctx.base_url.substr(0, ctx.base_url.find("://"));
  std::string host = lower(req.get_header_value("Host"));
  // Host "LOCALHOST:80" under http is signed as "localhost", while "localhost:8080" keeps its
  // port.
  if ((scheme == "http" && host.ends_with(":80")) || (scheme == "https" && host.ends_with(":443"))) {
    host = host.substr(0, host.rfind(':'));
  }
  std::string base = signature_base_string(req.method, scheme + "://" + host + req.path, params);

  std::lock_guard lock(_mutex);
  std::string consumer_secret;
  {
    // This shared lock must end with its block: access_token() takes the same mutex exclusively
    // further down, and the thread would otherwise wait for itself.
    std::shared_lock world_lock(ctx.world.mutex);
    auto consumer = ctx.world.consumers.find(single["oauth_consumer_key"]);
    if (consumer == ctx.world.consumers.end()) return problem("consumer_key_unknown");
    consumer_secret = consumer->second;
  }
  if (single["oauth_signature_method"] != "HMAC-SHA1") return problem("signature_method_rejected");
  int64_t timestamp = 0;
  try {
    // A missing timestamp is an empty string by now and makes stoll throw, so it gets the same
    // answer as one that is not a number.
    timestamp = std::stoll(single["oauth_timestamp"]) * 1000;
  } catch (const std::exception&) {
    return problem("parameter_absent&oauth_parameters_absent=oauth_timestamp");
  }
  // Refuses clocks more than 600000 ms off in either direction; exactly ten minutes still passes.
  if (std::llabs(timestamp - now_ms()) > MAX_CLOCK_SKEW_MS) return problem("timestamp_refused");
  std::string nonce = single["oauth_nonce"];
  if (nonce.empty()) return problem("parameter_absent&oauth_parameters_absent=oauth_nonce");
  // insert() tests and records in one step. The nonce counts as used even if a later check fails,
  // so a client has to sign a retry with a fresh one.
  if (!_nonces.insert(single["oauth_consumer_key"] + "|" + single["oauth_timestamp"] + "|" + nonce).second) {
    return problem("nonce_used");
  }

  std::string token_secret;
  bool exchange = single.count("oauth_verifier") > 0;
  if (exchange) {
    auto pending = _request_tokens.find(single["oauth_token"]);
    if (pending == _request_tokens.end()) return problem("token_rejected");
    token_secret = pending->second.secret;
  }
  // The key is both secrets joined by '&'. When asking for a request token there is no token
  // secret yet, so the key ends with the '&'.
  std::string expected = base64(hmac("sha1", percent_encode(consumer_secret) + "&" + percent_encode(token_secret), base));
  const std::string& given = single["oauth_signature"];
  ctx.args["signature_valid"] =
      expected.size() == given.size() && CRYPTO_memcmp(expected.data(), given.data(), given.size()) == 0;
  if (!ctx.args["signature_valid"].get<bool>()) return problem("signature_invalid");
  return exchange ? access_token(single, ctx) : request_token(single, ctx);
}

Reply OAuthEndpoints::request_token(const std::map<std::string, std::string>& params, CallContext&) {
  auto callback = params.find("oauth_callback");
  if (callback == params.end() || callback->second.empty()) {
    return problem("parameter_absent&oauth_parameters_absent=oauth_callback");
  }
  std::string token = "varnholt-rt-" + random_text();
  RequestToken pending{random_text(), params.at("oauth_consumer_key"), callback->second, ""};
  // Copied before the move below empties `pending`, as the reply still needs it.
  std::string secret = pending.secret;
  _request_tokens[token] = std::move(pending);
  return Reply{200, "application/x-www-form-urlencoded",
               "oauth_token=" + percent_encode(token) + "&oauth_token_secret=" + percent_encode(secret) +
                   "&oauth_callback_confirmed=true",
               {}, {}};
}

Reply OAuthEndpoints::access_token(const std::map<std::string, std::string>& params, CallContext& ctx) {
  auto pending = _request_tokens.find(params.at("oauth_token"));
  // The iterator is used without a check because token() has already found this entry and still
  // holds _mutex.
  if (pending->second.consumer_key != params.at("oauth_consumer_key")) return problem("token_rejected");
  // The verifier stays empty until authorize() has run, so an exchange before the user's consent
  // fails here. The request token survives a failed attempt.
  if (pending->second.verifier.empty() || pending->second.verifier != params.at("oauth_verifier")) {
    return problem("verifier_invalid");
  }
  _request_tokens.erase(pending);  // a request token is exchanged once
  std::unique_lock world_lock(ctx.world.mutex);
  FakeWorld& world = ctx.world;
  // An oauth_user of 0 means that none was chosen, and the main user signs in.
  int32_t user_id = world.login.oauth_user ? world.login.oauth_user : world.main_user;
  const FakeUser& user = world.account(user_id).owner;
  std::string token = world.issue_token(user_id, TokenKind::account, TOKEN_LIFETIME_MS);
  std::string body = "oauth_token=" + percent_encode(token) + "&oauth_token_secret=&edam_shard=" + user.shard +
                     "&edam_userId=" + std::to_string(user.id) +
                     "&edam_expires=" + std::to_string(now_ms() + TOKEN_LIFETIME_MS) +
                     "&edam_noteStoreUrl=" + percent_encode(ctx.base_url + "/edam/note/" + user.shard) +
                     "&edam_webApiUrlPrefix=" + percent_encode(ctx.base_url + "/shard/" + user.shard + "/");
  return Reply{200, "application/x-www-form-urlencoded", body, {}, {}};
}

Reply OAuthEndpoints::authorize(const httplib::Request& req, CallContext& ctx) {
  std::string token = req.get_param_value("oauth_token");
  ctx.args = {{"oauth_token", token}};
  if (int status = ctx.injected_http_status()) return Reply{status, "text/html", "<html>Unavailable</html>", {}, {}};
  std::lock_guard lock(_mutex);
  auto pending = _request_tokens.find(token);
  if (pending == _request_tokens.end()) {
    return Reply{400, "text/html", "<html><body>Unknown or expired request token.</body></html>", {}, {}};
  }
  bool decline = false;
  {
    std::shared_lock world_lock(ctx.world.mutex);
    decline = ctx.world.login.oauth_decline;
  }
  const std::string& callback = pending->second.callback;
  // A callback that already has a query gets its parameters appended with '&'.
  std::string separator = callback.find('?') == std::string::npos ? "?" : "&";
  std::string location;
  if (decline) {
    location = callback + separator + "oauth_problem=user_refused";
    // Must come after the location is built, because `callback` refers into the erased entry.
    _request_tokens.erase(pending);
  } else {
    // Visiting the page again replaces the verifier, so only the one from the latest redirect can
    // be exchanged.
    pending->second.verifier = random_text();
    location = callback + separator + "oauth_token=" + percent_encode(token) +
               "&oauth_verifier=" + percent_encode(pending->second.verifier) + "&sandbox_lnb=false";
  }
  ctx.args["declined"] = decline;
  return Reply{302, "text/html", "<html><body>Redirecting...</body></html>", {}, location};
}

}  // namespace varnholt::fake
