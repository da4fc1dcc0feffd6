/*
 * Classifies and converts text byte by byte with fixed ranges instead of the locale-dependent C
 * functions. Bytes from 0x80 up match none of the ranges, so UTF-8 sequences pass through case
 * changes and trimming intact.
 */
#include "varnholt/common/ascii_util.h"

#include <fmt/format.h>

namespace varnholt {

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string to_upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Tab to carriage return is the unbroken range 9 to 13.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Without the cast, bytes from 0x80 up would be negative where char is signed and count as control
// characters.
bool is_ascii_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; }

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The result points into the caller's bytes and must not outlive them.
std::string_view trim_ascii_space(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string percent_encode(std::string_view text, std::string_view keep) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~' || keep.find(c) != std::string_view::npos;
    if (unreserved) {
      out += c;
    } else {
      // The cast keeps the number within two digits: a blank gives %20, the bytes C3 A9 give
      // %C3%A9.
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string lower_hex(std::string_view bytes) {
  constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    // High half first, so 0x0A gives "0a".
    hex += DIGITS[byte >> 4];
    hex += DIGITS[byte & 0xF];
  }
  return hex;
}

}  // namespace varnholt
