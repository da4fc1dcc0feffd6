#pragma once
// Small text helpers for note-derived UTF-8: white-space trimming and HTML escaping
// (code-point encoding, append_utf8, comes with utf8_util).

#include <string>
#include <string_view>

#include "varnholt/common/utf8_util.h"

namespace varnholt {

// `text` without leading and trailing Unicode white space (is_unicode_space); invalid UTF-8 bytes
// are never treated as white space.
std::string_view trim_space(std::string_view text);

// Whether `text` holds at least one Unicode white-space character.
bool contains_space(std::string_view text);

// "&", "<", ">" as entity references, for element text.
std::string escape_html_text(std::string_view text);

// The text escapes plus '"' as "&quot;" and "'" as "&#x27;", for attribute values.
std::string escape_html_attr(std::string_view text);

}  // namespace varnholt
