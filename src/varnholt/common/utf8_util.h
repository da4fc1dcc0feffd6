#pragma once
// UTF-8 text as code points.

#include <string>
#include <string_view>

namespace varnholt {

// The code points of UTF-8 text; each byte that does not start a valid sequence
// becomes U+FFFD.
std::u32string decode_utf8(std::string_view text);

}  // namespace varnholt
