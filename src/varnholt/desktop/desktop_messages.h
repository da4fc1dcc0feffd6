#pragma once
// The desktop's own words for the failures of the commands: the same rows as the
// command line's error table, written for a window with buttons and fields instead of
// options and commands, and never with a type name.

#include <exception>
#include <string>

namespace varnholt {

// What the window tells the user about a failure.
struct UserMessage {
  std::string text;
  // "sign_in" when signing in again is the way out; empty otherwise.
  std::string action;
  bool operator==(const UserMessage&) const = default;
};

inline constexpr const char* SIGN_IN_ACTION = "sign_in";

// The message of the first matching row; `failure` must not be null. A stop request is
// no failure: the task runner tells it apart before.
UserMessage desktop_message(std::exception_ptr failure);

}  // namespace varnholt
