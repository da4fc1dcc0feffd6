#pragma once
// Paths resolved to one name per file, and the check that keeps file removal inside the
// tree a program owns.

#include <filesystem>

namespace varnholt {

// `path` made absolute with symbolic links resolved as far as it exists, without a
// trailing separator: one name per file however it was written.
std::filesystem::path resolved_path(const std::filesystem::path& path);

// Whether `path` lies strictly below `root` (never `root` itself), after making both
// absolute and resolving symbolic links as far as they exist. An empty path is never
// inside.
bool is_strictly_inside(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace varnholt
