#pragma once
// ASCII-only text rules, independent of the process locale.

#include <string>
#include <string_view>

namespace varnholt {

// `text` with the ASCII letters A to Z lower-cased; every other byte unchanged.
std::string to_lower_ascii(std::string_view text);

}  // namespace varnholt
