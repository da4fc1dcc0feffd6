#pragma once
// The common base of every error the program raises itself.

#include <stdexcept>
#include <string>

namespace varnholt {

// Carries the message meant for the user.
class VarnholtError : public std::runtime_error {
 public:
  explicit VarnholtError(const std::string& message = "") : std::runtime_error(message) {}
};

}  // namespace varnholt
