#pragma once
// Small text helpers for note-derived UTF-8: white-space trimming, code-point
// encoding and HTML escaping.

#include <string>
#include <string_view>

namespace varnholt {

// `text` without leading and trailing Unicode white space (is_unicode_space); invalid UTF-8 bytes
// are never treated as white space.
std::string_view trim_space(std::string_view text);

// Whether `text` holds at least one Unicode white-space character.
bool contains_space(std::string_view text);

// Appends the UTF-8 form of `cp`; values that are no scalar value become U+FFFD.
void append_utf8(std::string& out, char32_t cp);

// "&", "<", ">" as entity references, for element text.
std::string escape_html_text(std::string_view text);

// The text escapes plus '"' as "&quot;" and "'" as "&#x27;", for attribute values.
std::string escape_html_attr(std::string_view text);

}  // namespace varnholt
