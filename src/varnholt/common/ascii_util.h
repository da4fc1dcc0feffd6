#pragma once
// ASCII-only text rules, independent of the process locale.

#include <string>
#include <string_view>

namespace varnholt {

// `text` with the ASCII letters A to Z lower-cased; every other byte unchanged.
std::string to_lower_ascii(std::string_view text);
// `text` with the ASCII letters a to z upper-cased; every other byte unchanged.
std::string to_upper_ascii(std::string_view text);
// Whether `c` is ASCII white space: blank, tab, line feed, carriage return, form feed or
// vertical tab.
bool is_ascii_space(char c);
// Whether `c` is an ASCII control character: 0x00 to 0x1F or DEL (0x7F).
bool is_ascii_control(char c);
// Whether `c` is an ASCII letter or digit.
bool is_ascii_alnum(char c);
// `text` without the ASCII white space (blank, tab, line feed, carriage return, form
// feed, vertical tab) at its start and end.
std::string_view trim_ascii_space(std::string_view text);

// Every byte outside ALPHA, DIGIT, "-", ".", "_", "~" and the bytes of `keep` as %XX
// (upper-case hex), as URLs and OAuth signatures need it (RFC 3986).
std::string percent_encode(std::string_view text, std::string_view keep = {});
// Every byte as two lower-case hex digits, as digests are written.
std::string lower_hex(std::string_view bytes);

}  // namespace varnholt
