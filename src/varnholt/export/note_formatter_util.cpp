/*
 * Turns single values into the text that the export writes: times, base64 blocks, CDATA content,
 * escaped strings and numbers. fmt_content, xml_escape and xml_clean share one scanner,
 * append_xml_text, and differ in the callback that treats printable ASCII. The functions keep no
 * state between calls, and the block functions include the line feeds and indentation that their
 * place in the note element needs.
 */
#include "varnholt/export/note_formatter_util.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "varnholt/common/base64.h"
#include "varnholt/common/json_text.h"
#include "varnholt/common/utf8_util.h"
#include "varnholt/export/text_util.h"

namespace varnholt {
namespace {

constexpr UtcDateTime MIN_DATE{1, 1, 1, 0, 0, 0};
constexpr UtcDateTime MAX_DATE{9999, 12, 31, 23, 59, 59};
// A multiple of 3, so that a full line ends without padding.
constexpr std::size_t BASE64_LINE_BYTES = 90;  // 120 characters per line
constexpr std::string_view CDATA_HEAD =
    "\n      <![CDATA[<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n";
constexpr std::string_view CDATA_TAIL = "]]>\n    ";
constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// Leaves out the control characters other than tab, line feed and carriage return, the surrogates,
// and U+FFFE and U+FFFF.
bool is_xml_char(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         c >= 0x10000;
}

// Appends `text` with characters XML cannot hold replaced; `escape` handles ASCII
// characters that need more than themselves and returns false for the others.
template <typename Escape>
void append_xml_text(std::string& out, std::string_view text, Escape escape) {
  // First byte not yet written. Ordinary text is collected as a run and appended in one piece by
  // flush.
  std::size_t run_start = 0;
  std::size_t pos = 0;
  auto flush = [&](std::size_t end) { out.append(text.substr(run_start, end - run_start)); };
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte >= 0x20 && byte < 0x80) {
      // A callback that returns true has flushed up to `pos`, appended its replacement and moved
      // `pos` past the character; the next run starts there.
      if (escape(out, text, pos, flush)) {
        run_start = pos;
      } else {
        ++pos;
      }
      continue;
    }
    const auto decoded = decode_utf8_char(text, pos);
    if (decoded && is_xml_char(decoded->code_point)) {
      pos += decoded->length;
      continue;
    }
    flush(pos);
    out.append(REPLACEMENT_CHARACTER);
    // A forbidden character is skipped whole, an undecodable byte alone, so that the scan resumes
    // right behind it.
    pos += decoded ? decoded->length : 1;
    run_start = pos;
  }
  flush(pos);
}

}  // namespace

UtcDateTime fmt_utcfromtimestamp(std::int64_t seconds) {
  using namespace std::chrono;
  const sys_seconds moment{std::chrono::seconds{seconds}};
  // Rounds down, also before 1970: -1 second falls on 1969-12-31 with 23:59:59 as the time, where
  // truncation would give a negative time.
  const sys_days day = floor<days>(moment);
  const hh_mm_ss time{moment - day};
  // year_month_day holds the years -32767 to 32767; a day beyond them is shown as the
  // last one it holds, which every caller treats as out of range anyway.
  const year_month_day date{std::clamp(day, sys_days{year::min() / January / 1}, sys_days{year::max() / December / 31})};
  return UtcDateTime{int{date.year()}, static_cast<int>(unsigned{date.month()}), static_cast<int>(unsigned{date.day()}),
                     static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                     static_cast<int>(time.seconds().count())};
}

UtcDateTime utc_from_timestamp_ms(std::int64_t timestamp_ms) {
  using namespace std::chrono;
  return fmt_utcfromtimestamp(floor<seconds>(milliseconds{timestamp_ms}).count());
}

std::optional<std::string> fmt_time(std::optional<std::int64_t> timestamp_ms) {
  if (!timestamp_ms) return std::nullopt;
  UtcDateTime time = utc_from_timestamp_ms(*timestamp_ms);
  // Replaces the whole moment, not just the year: a time in year 10000 becomes 99991231T235959Z.
  if (time.year < MIN_DATE.year) time = MIN_DATE;
  if (time.year > MAX_DATE.year) time = MAX_DATE;
  return format_enex_time(time);
}

std::string format_enex_time(const UtcDateTime& time) {
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", time.year, time.month, time.day, time.hour,
                     time.minute, time.second);
}

void append_binary_block(std::string& out, std::string_view bytes) {
  const std::size_t lines = (bytes.size() + BASE64_LINE_BYTES - 1) / BASE64_LINE_BYTES;
  // One allocation for the block; append_base64 needs one spare byte for its final NUL.
  out.reserve(out.size() + 1 + (bytes.size() + 2) / 3 * 4 + lines + 8);
  out += '\n';
  // 100 bytes give a line of 120 characters and one of 16 for the remaining 10 bytes.
  for (std::size_t offset = 0; offset < bytes.size(); offset += BASE64_LINE_BYTES) {
    append_base64(out, bytes.substr(offset, BASE64_LINE_BYTES));
    out += '\n';
  }
  if (bytes.empty()) out += '\n';
  // Indents the closing tag of the data element, which sits at level 3 of the layout.
  out.append(6, ' ');
}

std::string fmt_binary(std::string_view bytes) {
  std::string block;
  append_binary_block(block, bytes);
  return block;
}

std::optional<std::string> fmt_content(const std::optional<std::string>& content) {
  if (!content) return std::nullopt;
  std::string_view text = trim_space(*content);
  // CDATA_HEAD brings its own XML declaration, so the one of the content is cut off. Without a
  // closing bracket the text is kept whole.
  if (text.starts_with("<?xml")) {
    const auto end = text.find('>');
    if (end != std::string_view::npos) text = trim_space(text.substr(end + 1));
  }
  std::string block;
  block.reserve(CDATA_HEAD.size() + text.size() + CDATA_TAIL.size());
  block.append(CDATA_HEAD);
  // A "]]>" inside the content would end the section early: split it across two sections.
  append_xml_text(block, text, [&](std::string& out, std::string_view t, std::size_t& pos, auto flush) {
    if (t[pos] != ']' || t.substr(pos, 3) != "]]>") return false;
    flush(pos);
    // The two brackets end the first section and the angle bracket opens the second, so a parser
    // that joins them gets the original text.
    out.append("]]]]><![CDATA[>");
    pos += 3;
    return true;
  });
  block.append(CDATA_TAIL);
  return block;
}

// Quotes are left as they are, so the result fits element text but not an attribute value.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_xml_text(out, text, [](std::string& o, std::string_view t, std::size_t& pos, auto flush) {
    std::string_view entity;
    switch (t[pos]) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      default: return false;
    }
    flush(pos);
    o.append(entity);
    ++pos;
    return true;
  });
  return out;
}

// The callback declines each character, so markup stays and only what XML cannot hold is replaced.
std::string xml_clean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_xml_text(out, text, [](std::string&, std::string_view, std::size_t&, auto) { return false; });
  return out;
}

std::string fmt_double(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::array<char, 64> buffer{};
  // Without a precision, to_chars gives the shortest digits that read back as the same value. NaN
  // and infinity are handled above because their text has no exponent to find.
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                    std::chars_format::scientific);
  const std::string_view scientific(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
  const auto e_pos = scientific.find('e');
  int exponent = 0;
  // from_chars does not accept a leading plus, so it is skipped; a minus is left for it to read.
  std::from_chars(scientific.data() + e_pos + (scientific[e_pos + 1] == '+' ? 2 : 1),
                  scientific.data() + scientific.size(), exponent);
  // Plain notation covers exponents -4 to 15: 0.0001 is written out, 1e+16 stays scientific.
  if (exponent < -4 || exponent >= 16) return std::string(scientific);
  const bool negative = scientific[0] == '-';
  std::string digits;
  for (const char c : scientific.substr(negative ? 1 : 0, e_pos - (negative ? 1 : 0))) {
    if (c != '.') digits.push_back(c);
  }
  std::string text = negative ? "-" : "";
  if (exponent < 0) {
    // 0.05 arrives as 5e-02: one zero after the point, then the digit 5.
    text += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else {
    const auto int_digits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_digits) {
      // 1200 has digits 12 and four integer places, so two zeros are added: 1200.0.
      text += digits + std::string(int_digits - digits.size(), '0') + ".0";
    } else {
      // 12.5 has digits 125 and two integer places, so the point goes after 12.
      text += digits.substr(0, int_digits) + "." + digits.substr(int_digits);
    }
  }
  return text;
}

std::string json_escape(std::string_view text) {
  std::string out;
  append_json_escaped(out, text, JsonEscape::ascii_only);
  return out;
}

}  // namespace varnholt
