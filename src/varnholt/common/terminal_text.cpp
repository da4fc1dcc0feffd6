/*
 * Copies text while turning control characters into visible escapes. It works on bytes and looks
 * one ahead for the two-byte C1 characters, so other multi-byte characters pass unchanged.
 */
#include "varnholt/common/terminal_text.h"

#include <fmt/format.h>

namespace varnholt {

std::string escape_control_characters(std::string_view text, bool keep_line_breaks) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Line feed and tab are also below 0x20, so this test must come first.
    if (keep_line_breaks && (byte == '\n' || byte == '\t')) {
      out += static_cast<char>(byte);
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080 to U+009F, encoded as 0xC2 0x80 to 0xC2 0x9F.
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

}  // namespace varnholt
