#pragma once
// Text from notes, files and the service made safe to show on a terminal.

#include <string>
#include <string_view>

namespace varnholt {

// The text with every control character written as a visible escape: C0 characters and
// DEL as "\x1b", C1 characters (U+0080 to U+009F) as "\u009b", so that a title or a
// path cannot move the cursor, retitle or clear the terminal. With `keep_line_breaks`
// line feeds and tabs stay as they are (for records that span several lines).
std::string escape_control_characters(std::string_view text, bool keep_line_breaks = false);

}  // namespace varnholt
