#pragma once
// Text as the body of a JSON string literal.

#include <string>
#include <string_view>

namespace varnholt {

// Which characters `append_json_escaped` writes as \uXXXX escapes.
enum class JsonEscape {
  controls_only,  // control characters below U+0020; every other byte unchanged
  ascii_only,     // everything outside printable ASCII (invalid bytes as U+FFFD, surrogate pairs above U+FFFF)
};

// Appends `text` JSON-escaped, without the enclosing quotes: " and \ and the short control
// escapes, the remaining characters of `mode` as lowercase \uXXXX.
void append_json_escaped(std::string& out, std::string_view text, JsonEscape mode);

}  // namespace varnholt
