// Authentication tokens of the fake service, in the service's own format
// ("S=s1:U=<hex>:E=<hex ms>:C=<hex ms>:P=<hex>:A=<agent>:V=2:H=<signature>"),
// and the JWT access tokens of the task stream. Both are signed with a key
// derived from the seed, so the service recognises only tokens it issued.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace varnholt::fake {

// What a token grants, as encoded in its P field.
enum class TokenKind { account = 0x1cd, two_factor_pending = 0x8, shared_notebook = 0x20 };

struct TokenClaims {
  std::string shard;
  int32_t user_id = 0;
  int64_t expires_ms = 0;
  int64_t created_ms = 0;
  TokenKind kind = TokenKind::account;
  std::string agent = "varnholt-fake";
};

class TokenAuthority {
 public:
  explicit TokenAuthority(uint64_t seed);

  std::string issue(const TokenClaims& claims) const;
  // The claims of a token this authority issued; nullopt when malformed.
  // `forged` is set when the fields parse but the signature does not match.
  std::optional<TokenClaims> parse(const std::string& token, bool& forged) const;

  std::string issue_jwt(int32_t user_id, int64_t now_ms, int64_t lifetime_ms) const;
  // The user of a valid, unexpired JWT.
  std::optional<int32_t> check_jwt(const std::string& jwt, int64_t now_ms) const;

 private:
  std::string sign(const std::string& text) const;
  std::string _key;
};

int64_t now_ms();
std::string base64(const std::string& raw);
std::string base64url(const std::string& raw);
std::string hmac(const std::string& algorithm, const std::string& key, const std::string& text);

}  // namespace varnholt::fake
