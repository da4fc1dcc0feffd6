/*
 * Checks the test for a path lying below a root. It judges where a path leads once dot-dot parts
 * and links are resolved, and accepts parts that do not exist.
 */
#include "varnholt/common/path_util.h"

#include <gtest/gtest.h>

#include "../support/temp_dir.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(IsStrictlyInside, OnlyPathsBelowTheRoot) {
  TempDir dir;
  const fs::path root = dir / "tree";
  fs::create_directories(root / "a");
  fs::create_directories(dir / "outside");
  // By its text alone, root/link/file.txt would look as if it were inside.
  fs::create_directory_symlink(dir / "outside", root / "link");
  const struct {
    fs::path path;
    bool inside;
  } cases[] = {
      {root / "a", true},
      {root / "a" / "missing" / "file.txt", true},
      {root / "a" / ".." / "b", true},
      {root, false},
      {root / "", false},
      {root / "a" / "..", false},
      {root / ".." / "outside", false},
      {dir / "tree2" / "x", false},
      {root / "link" / "file.txt", false},  // a link inside that leads outside
      {fs::path(), false},
  };
  // The name tree2 begins with tree, so comparing strings instead of whole path parts would
  // wrongly accept it.
  for (const auto& [path, inside] : cases) EXPECT_EQ(is_strictly_inside(path, root), inside) << path;
  // A trailing separator on the root makes no difference.
  EXPECT_TRUE(is_strictly_inside(root / "a", root / ""));
}

TEST(IsStrictlyInside, RelativePathsCountFromTheWorkingDirectory) {
  EXPECT_TRUE(is_strictly_inside("some/file", fs::current_path()));
  EXPECT_FALSE(is_strictly_inside("../file", fs::current_path()));
}

}  // namespace
}  // namespace varnholt
