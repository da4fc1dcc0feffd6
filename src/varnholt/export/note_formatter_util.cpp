#include "varnholt/export/note_formatter_util.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "varnholt/common/json_text.h"

namespace varnholt {
namespace {

constexpr std::int64_t SECONDS_PER_DAY = 86400;
// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z in seconds since 1970.
constexpr std::int64_t MIN_SECONDS = -62135596800;
constexpr UtcDateTime MIN_DATE{1, 1, 1, 0, 0, 0};
constexpr UtcDateTime MAX_DATE{9999, 12, 31, 23, 59, 59};
// Where the platform cannot convert year 9999, the limit falls back to 3000-01-01.
constexpr std::int64_t FALLBACK_MAX_TIMESTAMP = 32503766400;
constexpr std::size_t BASE64_LINE_BYTES = 90;  // 120 characters per line
constexpr std::string_view CDATA_HEAD =
    "\n      <![CDATA[<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n";
constexpr std::string_view CDATA_TAIL = "]]>\n    ";
constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

// POSIX time of 9999-12-31 23:59:59.999999 read as local time, truncated.
std::int64_t get_max_timestamp() {
  std::tm local{};
  local.tm_year = 9999 - 1900;
  local.tm_mon = 11;
  local.tm_mday = 31;
  local.tm_hour = 23;
  local.tm_min = 59;
  local.tm_sec = 59;
  local.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&local);
  if (seconds == static_cast<std::time_t>(-1)) return FALLBACK_MAX_TIMESTAMP;
  return static_cast<std::int64_t>(static_cast<double>(seconds) + 0.999999);
}

// Civil date from the day number, by integer arithmetic valid far beyond year 9999.
UtcDateTime date_from_future(std::int64_t seconds) {
  const std::int64_t z = floor_div(seconds, SECONDS_PER_DAY) + 719468;
  const std::int64_t era = floor_div(z >= 0 ? z : z - 146096, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t rest = floor_mod(seconds, SECONDS_PER_DAY);
  return UtcDateTime{month <= 2 ? y + 1 : y, month, day, static_cast<int>(rest / 3600),
                     static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60)};
}

bool is_xml_char(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         c >= 0x10000;
}

// Appends `text` with characters XML cannot hold replaced; `escape` handles ASCII
// characters that need more than themselves and returns false for the others.
template <typename Escape>
void append_xml_text(std::string& out, std::string_view text, Escape escape) {
  std::size_t run_start = 0;
  std::size_t pos = 0;
  auto flush = [&](std::size_t end) { out.append(text.substr(run_start, end - run_start)); };
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte >= 0x20 && byte < 0x80) {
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
    pos += decoded ? decoded->length : 1;
    run_start = pos;
  }
  flush(pos);
}

// The text without white space (any Unicode white space) at either end.
std::string_view strip(std::string_view text) {
  std::size_t first = 0;
  while (first < text.size()) {
    const auto decoded = decode_utf8_char(text, first);
    if (!decoded || !is_unicode_space(decoded->code_point)) break;
    first += decoded->length;
  }
  std::size_t end = text.size();
  while (end > first) {
    std::size_t start = end - 1;
    while (start > first && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto decoded = decode_utf8_char(text, start);
    if (!decoded || start + decoded->length != end || !is_unicode_space(decoded->code_point)) break;
    end = start;
  }
  return text.substr(first, end - first);
}

// The base64 alphabet for each 12-bit group: two characters per entry.
const std::array<char, 8192>& base64_pairs() {
  static const std::array<char, 8192> table = [] {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::array<char, 8192> pairs{};
    for (unsigned i = 0; i < 4096; ++i) {
      pairs[2 * i] = alphabet[i >> 6];
      pairs[2 * i + 1] = alphabet[i & 0x3F];
    }
    return pairs;
  }();
  return table;
}

// Encodes `length` bytes (a multiple of 3 except at the very end) to `out`; returns the end.
char* encode_base64(const unsigned char* in, std::size_t length, char* out) {
  const auto& pairs = base64_pairs();
  std::size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    const unsigned group = (unsigned{in[i]} << 16) | (unsigned{in[i + 1]} << 8) | in[i + 2];
    const char* high = &pairs[2 * (group >> 12)];
    const char* low = &pairs[2 * (group & 0xFFF)];
    out[0] = high[0], out[1] = high[1], out[2] = low[0], out[3] = low[1];
    out += 4;
  }
  if (i < length) {
    const bool two = i + 1 < length;
    const unsigned group = (unsigned{in[i]} << 16) | (two ? unsigned{in[i + 1]} << 8 : 0u);
    const char* high = &pairs[2 * (group >> 12)];
    const char* low = &pairs[2 * (group & 0xFFF)];
    out[0] = high[0], out[1] = high[1], out[2] = two ? low[0] : '=', out[3] = '=';
    out += 4;
  }
  return out;
}

}  // namespace

std::optional<DecodedChar> decode_utf8_char(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return DecodedChar{lead, 1};
  std::size_t length;
  char32_t code_point;
  char32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code_point = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code_point = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code_point = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (pos + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[pos + i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    code_point = (code_point << 6) | (next & 0x3F);
  }
  if (code_point < minimum || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    return std::nullopt;
  }
  return DecodedChar{code_point, length};
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

UtcDateTime fmt_utcfromtimestamp(std::int64_t seconds) {
  const auto time = static_cast<std::time_t>(seconds);
  std::tm utc{};
  if (static_cast<std::int64_t>(time) != seconds || gmtime_r(&time, &utc) == nullptr) {
    return date_from_future(seconds);
  }
  return UtcDateTime{std::int64_t{utc.tm_year} + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec};
}

std::optional<std::string> fmt_time(std::optional<std::int64_t> timestamp_ms) {
  if (!timestamp_ms) return std::nullopt;
  const std::int64_t seconds = floor_div(*timestamp_ms, 1000);
  UtcDateTime time;
  if (seconds < 0) {
    time = seconds < MIN_SECONDS ? MIN_DATE : fmt_utcfromtimestamp(seconds);
  } else if (seconds < get_max_timestamp()) {
    time = fmt_utcfromtimestamp(seconds);
  } else {
    time = date_from_future(seconds);
  }
  if (time.year > MAX_DATE.year) time = MAX_DATE;
  return format_enex_time(time);
}

std::string format_enex_time(const UtcDateTime& time) {
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", time.year, time.month, time.day, time.hour,
                     time.minute, time.second);
}

void append_binary_block(std::string& out, std::string_view bytes) {
  const std::size_t lines = (bytes.size() + BASE64_LINE_BYTES - 1) / BASE64_LINE_BYTES;
  const std::size_t start = out.size();
  out.resize(start + 1 + (bytes.size() + 2) / 3 * 4 + lines + 7);
  char* cursor = out.data() + start;
  *cursor++ = '\n';
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t offset = 0; offset < bytes.size(); offset += BASE64_LINE_BYTES) {
    const std::size_t length = std::min(BASE64_LINE_BYTES, bytes.size() - offset);
    cursor = encode_base64(in + offset, length, cursor);
    *cursor++ = '\n';
  }
  if (bytes.empty()) *cursor++ = '\n';
  cursor = std::copy_n("      ", 6, cursor);
  out.resize(static_cast<std::size_t>(cursor - out.data()));
}

std::string fmt_binary(std::string_view bytes) {
  std::string block;
  append_binary_block(block, bytes);
  return block;
}

std::optional<std::string> fmt_content(const std::optional<std::string>& content) {
  if (!content) return std::nullopt;
  std::string_view text = strip(*content);
  if (text.starts_with("<?xml")) {
    const auto end = text.find('>');
    if (end != std::string_view::npos) text = strip(text.substr(end + 1));
  }
  std::string block;
  block.reserve(CDATA_HEAD.size() + text.size() + CDATA_TAIL.size());
  block.append(CDATA_HEAD);
  // A "]]>" inside the content would end the section early: split it across two sections.
  append_xml_text(block, text, [&](std::string& out, std::string_view t, std::size_t& pos, auto flush) {
    if (t[pos] != ']' || t.substr(pos, 3) != "]]>") return false;
    flush(pos);
    out.append("]]]]><![CDATA[>");
    pos += 3;
    return true;
  });
  block.append(CDATA_TAIL);
  return block;
}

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
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                    std::chars_format::scientific);
  const std::string_view scientific(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
  const auto e_pos = scientific.find('e');
  int exponent = 0;
  std::from_chars(scientific.data() + e_pos + (scientific[e_pos + 1] == '+' ? 2 : 1),
                  scientific.data() + scientific.size(), exponent);
  if (exponent < -4 || exponent >= 16) return std::string(scientific);
  const bool negative = scientific[0] == '-';
  std::string digits;
  for (const char c : scientific.substr(negative ? 1 : 0, e_pos - (negative ? 1 : 0))) {
    if (c != '.') digits.push_back(c);
  }
  std::string text = negative ? "-" : "";
  if (exponent < 0) {
    text += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else {
    const auto int_digits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_digits) {
      text += digits + std::string(int_digits - digits.size(), '0') + ".0";
    } else {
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
