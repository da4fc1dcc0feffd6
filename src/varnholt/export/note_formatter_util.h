#pragma once
// Value formatters of the ENEX note element: timestamps, base64 data blocks, the
// content block, and the text forms of escaped text, doubles and JSON strings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnholt {

// A calendar date and time in UTC (proleptic Gregorian).
struct UtcDateTime {
  std::int64_t year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// ENEX time text ("20231114T221320Z") of a timestamp in milliseconds, clamped to
// 0001-01-01T00:00:00 and 9999-12-31T23:59:59; absent gives absent.
std::optional<std::string> fmt_time(std::optional<std::int64_t> timestamp_ms);

// The raw text of a base64 data block: a line feed, lines of 120 characters, a line
// feed and six spaces.
std::string fmt_binary(std::string_view bytes);
// Appends what fmt_binary gives to `out`, without an intermediate copy.
void append_binary_block(std::string& out, std::string_view bytes);

// The raw text of a content block with the fixed XML declaration in a CDATA section;
// absent gives absent.
std::optional<std::string> fmt_content(const std::optional<std::string>& content);

// The UTC calendar time of seconds since 1970-01-01T00:00:00Z; a date beyond the years
// -32767 to 32767 is shown as the nearest of them.
UtcDateTime fmt_utcfromtimestamp(std::int64_t seconds);
// The same for a timestamp in milliseconds, rounded down to the second.
UtcDateTime utc_from_timestamp_ms(std::int64_t timestamp_ms);

// "%Y%m%dT%H%M%SZ" with the year in at least four digits.
std::string format_enex_time(const UtcDateTime& time);

// Text with "&", "<" and ">" escaped; characters that XML 1.0 cannot hold (invalid
// UTF-8, control characters other than tab, line feed and carriage return) become U+FFFD.
std::string xml_escape(std::string_view text);
// The text with the characters XML 1.0 cannot hold replaced as in xml_escape, unescaped.
std::string xml_clean(std::string_view text);

// Shortest round-trip text of a double: fixed with a fractional part for magnitudes
// from 1e-4 below 1e16, else exponent form ("1e+16", "1.5e-05"); "inf", "-inf", "nan".
std::string fmt_double(double value);

// The JSON string escaping with every character outside printable ASCII as \uXXXX
// (lowercase, surrogate pairs above U+FFFF), without the enclosing quotes.
std::string json_escape(std::string_view text);

}  // namespace varnholt
