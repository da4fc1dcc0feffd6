/*
 * Appends text to a string as the body of a JSON string literal. Both modes try the short escapes
 * first. The controls-only mode then goes byte by byte, while the ASCII mode decodes the UTF-8
 * into code points, because its escapes name characters and not bytes.
 */
#include "varnholt/common/json_text.h"

#include <fmt/format.h>

#include "varnholt/common/utf8_util.h"

namespace varnholt {
namespace {

void append_hex4(std::string& out, char32_t unit) { out += fmt::format("\\u{:04x}", static_cast<unsigned>(unit)); }

// Writes the escape of a character that has a short one; false for any other character.
bool append_short_escape(std::string& out, char32_t c) {
  switch (c) {
    case '"': out += "\\\""; return true;
    case '\\': out += "\\\\"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    case '\b': out += "\\b"; return true;
    case '\f': out += "\\f"; return true;
    default: return false;
  }
}

void append_controls_escaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    // Where char is signed, a byte from 0x80 up would be negative and pass for a control
    // character; the cast lets UTF-8 through.
    const auto byte = static_cast<unsigned char>(c);
    if (append_short_escape(out, byte)) continue;
    if (byte < 0x20) {
      append_hex4(out, byte);
    } else {
      out += c;
    }
  }
}

void append_ascii_escaped(std::string& out, std::string_view text) {
  for (const char32_t c : decode_utf8(text)) {
    if (append_short_escape(out, c)) continue;
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (c < 0x10000) {
      append_hex4(out, c);
    } else {
      const char32_t offset = c - 0x10000;
      append_hex4(out, 0xD800 + (offset >> 10));
      append_hex4(out, 0xDC00 + (offset & 0x3FF));
    }
  }
}

}  // namespace

void append_json_escaped(std::string& out, std::string_view text, JsonEscape mode) {
  out.reserve(out.size() + text.size());
  if (mode == JsonEscape::controls_only) {
    append_controls_escaped(out, text);
  } else {
    append_ascii_escaped(out, text);
  }
}

}  // namespace varnholt
