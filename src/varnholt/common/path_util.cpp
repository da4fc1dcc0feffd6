/*
 * Brings paths to one absolute form and tests containment on whole path components.
 */
#include "varnholt/common/path_util.h"

#include <system_error>

namespace varnholt {

namespace fs = std::filesystem;

fs::path resolved_path(const fs::path& path) {
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  fs::path result = fs::weakly_canonical(absolute, error);
  // Links could not be resolved, so "." and ".." are removed from the text alone.
  if (error) result = absolute.lexically_normal();
  // "a/b/" and "a/b" name the same directory.
  if (!result.has_filename() && result != result.root_path()) result = result.parent_path();
  return result;
}

bool is_strictly_inside(const fs::path& path, const fs::path& root) {
  if (path.empty()) return false;
  // Below root /data, /data/a gives "a" and passes; /data gives "." and /other gives "../other",
  // both refused.
  const fs::path relative = resolved_path(path).lexically_relative(resolved_path(root));
  if (relative.empty()) return false;
  const fs::path first = *relative.begin();
  return first != ".." && first != "." && !first.empty();
}

}  // namespace varnholt
