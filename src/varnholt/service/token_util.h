#pragma once
// The account token's parsed form, the linked-notebook access pair, and the
// translation of the service's authentication errors into user messages.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "varnholt/common/varnholt_error.h"

namespace evernote::edam {
class EDAMSystemException;
class EDAMUserException;
}  // namespace evernote::edam

namespace varnholt {

using UtcTime = std::chrono::sys_time<std::chrono::milliseconds>;

// A token that cannot be parsed: "Invalid token format (<reason>)". Never holds the token.
class InvalidTokenError : public VarnholtError {
 public:
  using VarnholtError::VarnholtError;
};

// What an authentication failure asks of the user: a new login of the account for a
// token the service no longer takes (malformed, invalid, expired or revoked), other
// credentials for a login it refused, a browser login for a token without the newer
// API's permission.
enum class AuthFailure { TOKEN_REJECTED, LOGIN_REFUSED, TASKS_NOT_PERMITTED };

// An authentication failure with a message for the user.
class EvernoteAuthError : public VarnholtError {
 public:
  EvernoteAuthError(const std::string& message, AuthFailure failure)
      : VarnholtError(message), _failure(failure) {}
  AuthFailure failure() const { return _failure; }

 private:
  AuthFailure _failure;
};

// "S=s1:U=a1b2:E=...:C=...:A=...:..." parsed; `raw` is what is sent and stored.
struct EvernoteToken {
  std::string shard;
  std::int64_t user_id = 0;
  UtcTime expiration;
  UtcTime creation;
  std::string agent;
  std::int64_t shard_id = 0;
  std::string raw;

  // Throws InvalidTokenError; the message never repeats the token text.
  static EvernoteToken from_string(const std::string& text);

  // "YYYY-MM-DD HH:MM:SS (<n> <unit>[s] left|ago)" relative to now.
  std::string expiration_human() const;
  // The same text relative to `now` (for tests).
  std::string expiration_human(UtcTime now) const;

  const std::string& str() const { return raw; }
};

// The token and shard with which the notes of one linked notebook are fetched; an
// empty shard means the account's own notebooks.
struct NotebookAuth {
  const std::string token;
  const std::string shard;
  bool operator==(const NotebookAuth&) const = default;
};

// Throws EvernoteAuthError with the user message when (error code, parameter) is a
// known authentication failure; returns normally otherwise, and the caller re-raises.
void raise_auth_error(const evernote::edam::EDAMUserException& error);
void raise_auth_error(const evernote::edam::EDAMSystemException& error);

}  // namespace varnholt
