#pragma once
// A list cut into slices of a given size.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace varnholt {

// The successive slices of n items; the last holds what remains.
template <typename T>
std::vector<std::vector<T>> chunks(const std::vector<T>& items, std::size_t n) {
  std::vector<std::vector<T>> slices;
  for (std::size_t start = 0; start < items.size(); start += n) {
    const auto first = items.begin() + static_cast<std::ptrdiff_t>(start);
    const auto last = items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), start + n));
    slices.emplace_back(first, last);
  }
  return slices;
}

}  // namespace varnholt
