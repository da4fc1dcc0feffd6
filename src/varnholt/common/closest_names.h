#pragma once
// Suggestions for a name that matches nothing: the existing names nearest to it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace varnholt {

// Up to `limit` of `names` (duplicates counted once) nearest to `wanted`, nearest first:
// by edit distance over lower-cased code points, then by name. Names at a distance of
// more than half of `wanted`'s length (at least 2) are no suggestion and left out.
std::vector<std::string> closest_names(std::string_view wanted, const std::vector<std::string>& names,
                                       std::size_t limit = 3);

// "'a', 'b' or 'c'", each name in single quotes.
std::string quoted_alternatives(const std::vector<std::string>& names);

}  // namespace varnholt
