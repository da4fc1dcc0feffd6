/*
 * Builds the YAML block that opens a Markdown note. render_front_matter writes its keys in a fixed
 * order between two "---" lines. Text values pass through yaml_quoted, which keeps each on one
 * line whatever characters it holds, while times are written without quotes. Missing values become
 * null, so every key is present.
 */
#include "varnholt/export/markdown_front_matter.h"

#include <fmt/format.h>

#include "varnholt/common/utf8_util.h"
#include "varnholt/export/note_formatter_util.h"
#include "varnholt/export/text_util.h"

namespace varnholt {
namespace {

// What YAML prints as it is inside double quotes (its printable set without the line
// breaks, which a double-quoted scalar would fold, and the byte-order mark).
bool is_yaml_plain(char32_t c) {
  // 0x7F to 0x9F falls between the ranges, so those control characters are escaped, 0x85 among
  // them.
  return c == 0x09 || (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xD7FF && c != 0x2028 && c != 0x2029) ||
         (c >= 0xE000 && c <= 0xFFFD && c != 0xFEFF) || (c >= 0x10000 && c <= 0x10FFFF);
}

std::string yaml_escape(char32_t c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case 0x85: return "\\N";
    case 0x2028: return "\\L";
    case 0x2029: return "\\P";
    default: break;
  }
  if (c <= 0xFF) return fmt::format("\\x{:02X}", static_cast<unsigned>(c));
  if (c <= 0xFFFF) return fmt::format("\\u{:04X}", static_cast<unsigned>(c));
  return fmt::format("\\U{:08X}", static_cast<unsigned>(c));
}

std::string optional_text(const std::optional<std::string>& value) {
  return value ? yaml_quoted(*value) : "null";
}

std::string optional_time(const std::optional<std::int64_t>& time_ms) {
  // A time that is absent and one that iso_utc_time cannot express both end up as null.
  const auto text = time_ms ? iso_utc_time(*time_ms) : std::nullopt;
  return text ? *text : "null";
}

}  // namespace

std::string render_front_matter(const FrontMatter& front_matter) {
  std::string out = "---\n";
  out += "title: " + yaml_quoted(front_matter.title) + "\n";
  out += "notebook: " + yaml_quoted(front_matter.notebook) + "\n";
  out += "stack: " + optional_text(front_matter.stack) + "\n";
  if (front_matter.tags.empty()) {
    // An explicit empty list is needed, because YAML reads "tags:" with nothing after it as null.
    out += "tags: []\n";
  } else {
    out += "tags:\n";
    for (const auto& tag : front_matter.tags) out += "  - " + yaml_quoted(tag) + "\n";
  }
  out += "created: " + optional_time(front_matter.created_ms) + "\n";
  out += "updated: " + optional_time(front_matter.updated_ms) + "\n";
  out += "author: " + optional_text(front_matter.author) + "\n";
  out += "source_url: " + optional_text(front_matter.source_url) + "\n";
  out += "guid: " + optional_text(front_matter.guid) + "\n";
  out += "---\n";
  return out;
}

std::string yaml_quoted(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  // Works on code points rather than bytes, because the escapes name whole characters.
  for (const char32_t c : decode_utf8(text)) {
    if (c != '"' && c != '\\' && is_yaml_plain(c)) {
      append_utf8(out, c);
    } else {
      out += yaml_escape(c);
    }
  }
  out += '"';
  return out;
}

std::optional<std::string> iso_utc_time(std::int64_t time_ms) {
  // In C++ the remainder of a negative number is negative or zero, so times before 1970 need the
  // second step: for -1 the first remainder is -1, and (-1 + 1000) % 1000 gives 999.
  const std::int64_t millis = (time_ms % 1000 + 1000) % 1000;
  const UtcDateTime time = utc_from_timestamp_ms(time_ms);
  // The format has room for exactly four year digits, so other years give no text.
  if (time.year < 1 || time.year > 9999) return std::nullopt;
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", time.year, time.month, time.day, time.hour,
                                 time.minute, time.second);
  // Whole seconds carry no fraction; 5 milliseconds are written as ".005".
  if (millis != 0) text += fmt::format(".{:03}", millis);
  return text + "Z";
}

}  // namespace varnholt
