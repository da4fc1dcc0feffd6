/*
 * Trims, searches and escapes UTF-8 text that may contain invalid bytes. The white-space functions
 * step by code point through decode_at, which gives every position a length of at least one, so
 * the loops always advance. The escapers work byte by byte and differ only in whether quotes are
 * replaced.
 */
#include "varnholt/export/text_util.h"

#include "varnholt/common/utf8_util.h"

namespace varnholt {
namespace {

// The code point that starts at `pos` with its byte length; an invalid sequence
// counts as one byte that is no white space.
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& length) {
  const auto decoded = decode_utf8_char(text, pos);
  length = decoded ? decoded->length : 1;
  return decoded ? decoded->code_point : 0xFFFD;
}

// Start of the code point that ends right before `end`.
std::size_t previous_start(std::string_view text, std::size_t end) {
  // Needs end > 0. Steps back over continuation bytes (binary 10xxxxxx), at most three, since a
  // UTF-8 code point has at most four bytes.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return start;
}

}  // namespace

std::string_view trim_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    if (!is_unicode_space(decode_at(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = previous_start(text, end);
    std::size_t length = 0;
    const char32_t cp = decode_at(text, start, length);
    // The decoded character must reach exactly to the end. In "x", a space and a stray 0x80, the
    // step back lands on the space, whose length 1 stops short of the end; without this test the
    // stray byte would be trimmed along with it.
    if (start + length != end || !is_unicode_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool contains_space(std::string_view text) {
  // decode_at sets length in the body before the loop's increment reads it.
  for (std::size_t pos = 0, length = 0; pos < text.size(); pos += length) {
    if (is_unicode_space(decode_at(text, pos, length))) return true;
  }
  return false;
}

namespace {

std::string escape_html(std::string_view text, bool quotes) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  // Bytes of multi-byte UTF-8 characters are all 0x80 or above, so they match no case and are
  // copied unchanged.
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += quotes ? "&quot;" : "\""; break;
      case '\'': out += quotes ? "&#x27;" : "'"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string escape_html_text(std::string_view text) { return escape_html(text, false); }

std::string escape_html_attr(std::string_view text) { return escape_html(text, true); }

}  // namespace varnholt
