#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks), by OpenSSL.

#include <optional>
#include <string>
#include <string_view>

namespace varnholt {

// Appends the base64 text of `bytes` to `out`.
void append_base64(std::string& out, std::string_view bytes);
std::string base64_encode(std::string_view bytes);

// The bytes of a base64 text without line breaks; absent when it is not valid base64
// (length not a multiple of 4, a character outside the alphabet, misplaced padding).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace varnholt
