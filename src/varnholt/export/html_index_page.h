#pragma once
// The fixed parts of the index page: its style sheet and its behaviour script.

#include <string_view>

namespace varnholt {

// The index style sheet, added after the page style sheet.
std::string_view index_css();

// The script that reads the "data" element and draws the notebook and note lists.
std::string_view index_script();

}  // namespace varnholt
