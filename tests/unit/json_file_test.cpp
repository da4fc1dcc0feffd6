#include "varnholt/common/json_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "../support/file_fixtures.h"
#include "../support/temp_dir.h"

namespace varnholt {
namespace {

using testing::read_text;
using testing::TempDir;

TEST(JsonFile, FilesAreReadTolerantlyAndWrittenWhole) {
  TempDir dir;
  EXPECT_TRUE(read_json_file(dir / "missing.json").is_null());
  std::ofstream(dir / "broken.json") << "{not json";
  EXPECT_TRUE(read_json_file(dir / "broken.json").is_null());
  write_json_file(dir / "state.json", {{"b", "é"}, {"a", {{"x", 1}}}});
  EXPECT_EQ(read_text(dir / "state.json"), "{\n  \"b\": \"é\",\n  \"a\": {\n    \"x\": 1\n  }\n}");
  EXPECT_EQ(read_json_file(dir / "state.json")["a"]["x"], 1);
}

// Each would hang or crash a reader that trusted the file: the fallback is null.
TEST(JsonFile, FilesThatAreNoRegularFileOrNestedTooDeepReadAsNull) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  std::ofstream(dir / "deep.json") << std::string(100000, '[') << std::string(100000, ']');
  std::filesystem::create_directory(dir / "folder.json");
  for (const char* name : {"fifo.json", "deep.json", "folder.json"}) {
    EXPECT_TRUE(read_json_file(dir / name).is_null()) << name;
  }
}

}  // namespace
}  // namespace varnholt
