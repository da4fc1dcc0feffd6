#pragma once
// UTF-8 text as code points: decoding one character or a whole text, repairing invalid
// text, encoding one code point, Unicode white space and cutting on code-point boundaries.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace varnholt {

// One character of UTF-8 text: its code point and its length in bytes.
struct DecodedChar {
  char32_t code_point;
  std::size_t length;
};

// The character starting at byte `pos` (< text.size()); absent for an invalid sequence
// (overlong, surrogate, beyond U+10FFFF, truncated), which callers count as one byte.
std::optional<DecodedChar> decode_utf8_char(std::string_view text, std::size_t pos);

// The code points of UTF-8 text; each invalid sequence becomes U+FFFD, one per maximal
// invalid subpart, as the Unicode standard recommends.
std::u32string decode_utf8(std::string_view text);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD, by the rule of decode_utf8.
std::string repair_utf8(std::string_view text);

// Appends the UTF-8 form of `cp`; values that are no scalar value become U+FFFD.
void append_utf8(std::string& out, char32_t cp);

// Whether the code point is white space (ASCII white space, the separators U+001C to
// U+001F, U+0085, U+00A0 and the Unicode space characters).
bool is_unicode_space(char32_t c);

// The code points of `text` in their Unicode lower-case form (by the C.UTF-8 locale;
// ASCII letters only when that locale is missing), for comparing without case.
std::u32string lower_code_points(std::string_view text);

// The longest prefix of `text` within `max_bytes` that does not end inside a
// multi-byte character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace varnholt
