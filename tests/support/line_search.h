#pragma once
// Test helper: looking for a line among captured output lines.

#include <algorithm>
#include <string>
#include <vector>

namespace varnholt::testing {

// Whether `line` is one of `lines` (for example the log lines of a command).
inline bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace varnholt::testing
