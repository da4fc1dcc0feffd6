/*
 * Issues and checks two kinds of signed token, both using HMAC-SHA256 with one key made from the
 * seed. The colon-separated token carries its claims as readable hex fields with a shortened
 * signature, while the JWT carries base64url JSON with a full one. The issuing and checking
 * methods must build the signed text in the same way, since they compare signatures as strings.
 * `parse` leaves expiry to its caller, whereas `check_jwt` tests it against the time passed in.
 */
#include "fake_tokens.h"

#include "fake_content.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <map>
#include <sstream>
#include <stdexcept>

namespace varnholt::fake {

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string base64(const std::string& raw) {
  // Each started group of 3 bytes becomes 4 characters: 4 bytes give 4 * (6 / 3) = 8. The encoder
  // also writes a closing zero byte, which falls on the string's own terminator.
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string base64url(const std::string& raw) {
  std::string out = base64(raw);
  for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::string hmac(const std::string& algorithm, const std::string& key, const std::string& text) {
  // Names other than "sha1" select SHA-256. The result is raw bytes, 20 or 32 of them, and not
  // hex.
  const EVP_MD* md = algorithm == "sha1" ? EVP_sha1() : EVP_sha256();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
       digest, &length);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

TokenAuthority::TokenAuthority(uint64_t seed) : _key("varnholt-fake-" + std::to_string(derive_seed(seed, 77))) {}

std::string TokenAuthority::sign(const std::string& text) const { return to_hex(hmac("sha256", _key, text)).substr(0, 32); }

namespace {

// Lowercase hex without prefix or padding, as `parse` reads back with base 16: user 1001 is
// written as 3e9.
std::string hex_of(int64_t value) {
  std::ostringstream out;
  out << std::hex << value;
  return out.str();
}

}  // namespace

std::string TokenAuthority::issue(const TokenClaims& claims) const {
  // The shard and agent go in unescaped, so they must not contain a colon, at which `parse`
  // splits. The signature covers everything before ":H=", so the order of the fields matters too.
  std::string body = "S=" + claims.shard + ":U=" + hex_of(claims.user_id) + ":E=" + hex_of(claims.expires_ms) +
                     ":C=" + hex_of(claims.created_ms) + ":P=" + hex_of(static_cast<int>(claims.kind)) +
                     ":A=" + claims.agent + ":V=2";
  return body + ":H=" + sign(body);
}

std::optional<TokenClaims> TokenAuthority::parse(const std::string& token, bool& forged) const {
  forged = false;
  auto h = token.rfind(":H=");
  if (h == std::string::npos) return std::nullopt;
  std::map<std::string, std::string> fields;
  std::istringstream in(token);
  for (std::string piece; std::getline(in, piece, ':');) {
    // Only the first equals sign separates name and value, so a value may contain more of them. A
    // repeated name keeps its last value.
    auto eq = piece.find('=');
    if (eq == std::string::npos) return std::nullopt;
    fields[piece.substr(0, eq)] = piece.substr(eq + 1);
  }
  for (const char* key : {"S", "U", "E", "C", "P", "A"}) {
    if (!fields.count(key)) return std::nullopt;
  }
  TokenClaims claims;
  try {
    claims.shard = fields["S"];
    claims.user_id = static_cast<int32_t>(std::stoll(fields["U"], nullptr, 16));
    claims.expires_ms = std::stoll(fields["E"], nullptr, 16);
    claims.created_ms = std::stoll(fields["C"], nullptr, 16);
    claims.kind = static_cast<TokenKind>(std::stoi(fields["P"], nullptr, 16));
    claims.agent = fields["A"];
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The claims are returned even when the signature differs, so a caller must look at `forged`
  // before relying on them. The offset of 3 skips ":H=".
  forged = sign(token.substr(0, h)) != token.substr(h + 3);
  return claims;
}

std::string TokenAuthority::issue_jwt(int32_t user_id, int64_t now, int64_t lifetime_ms) const {
  nlohmann::json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  nlohmann::json payload = {{"sub", std::to_string(user_id)},
                            {"iss", "varnholt-fake"},
                            {"iat", now / 1000},
                            {"exp", (now + lifetime_ms) / 1000}};
  std::string text = base64url(header.dump()) + "." + base64url(payload.dump());
  return text + "." + base64url(hmac("sha256", _key, text));
}

std::optional<int32_t> TokenAuthority::check_jwt(const std::string& jwt, int64_t now) const {
  auto dot = jwt.rfind('.');
  auto first = jwt.find('.');
  // Two different dots are needed to separate header, payload and signature; with one dot both
  // searches find the same position.
  if (dot == std::string::npos || first == dot) return std::nullopt;
  std::string text = jwt.substr(0, dot);
  // The signature is checked on the encoded text before anything in it is decoded or parsed.
  if (base64url(hmac("sha256", _key, text)) != jwt.substr(dot + 1)) return std::nullopt;
  std::string encoded = text.substr(first + 1);
  // Undoes `base64url`: the standard alphabet and the padding to a multiple of 4 must be back
  // before decoding.
  for (auto& c : encoded) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (encoded.size() % 4) encoded.push_back('=');
  std::string decoded(encoded.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                          reinterpret_cast<const unsigned char*>(encoded.data()), static_cast<int>(encoded.size()));
  if (n < 0) return std::nullopt;
  // The decoder counts padding as zero bytes, so "YQ==" gives "a" and two zeros. These are
  // stripped because they would make the JSON invalid.
  decoded.resize(static_cast<size_t>(n));
  while (!decoded.empty() && decoded.back() == '\0') decoded.pop_back();
  auto payload = nlohmann::json::parse(decoded, nullptr, false);
  // A token is already expired at the exact millisecond of `exp`, and one without `exp` counts as
  // expiring at 0.
  if (payload.is_discarded() || payload.value("exp", int64_t{0}) * 1000 <= now) return std::nullopt;
  return std::stoi(payload.value("sub", std::string("0")));
}

}  // namespace varnholt::fake
