#pragma once
// Path checks that keep file removal inside the tree a program owns.

#include <filesystem>

namespace varnholt {

// Whether `path` lies strictly below `root` (never `root` itself), after making both
// absolute and resolving symbolic links as far as they exist. An empty path is never
// inside.
bool is_strictly_inside(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace varnholt
