#pragma once
// The common base of every error the program raises itself, and the error that ends a
// command with its message.

#include <stdexcept>
#include <string>

namespace varnholt {

// Carries the message meant for the user.
class VarnholtError : public std::runtime_error {
 public:
  explicit VarnholtError(const std::string& message = "") : std::runtime_error(message) {}
};

// A command cannot go on; the message is printed as the final CRITICAL record.
class ProgramTerminatedError : public VarnholtError {
 public:
  using VarnholtError::VarnholtError;
};

}  // namespace varnholt
