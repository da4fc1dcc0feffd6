/*
 * Compares the embedded stylesheets and script with the asset files in the source tree, so a
 * change to only one side fails.
 */
#include "varnholt/export/page_assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace varnholt {
namespace {

std::string read_asset(const std::string& name) {
  // Binary mode keeps line ends as they are. A file that cannot be opened gives an empty string,
  // which the test rejects.
  std::ifstream in(std::string(VARNHOLT_TEST_SOURCE_DIR) + "/assets/" + name, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The file without its last line feed, every line indented by `indent` blanks.
std::string as_embedded(std::string text, std::size_t indent) {
  // Drops one line feed at most: "a\nb\n" with an indent of 2 becomes "  a\n  b".
  if (text.ends_with('\n')) text.pop_back();
  const std::string blanks(indent, ' ');
  std::string out = blanks;
  for (const char c : text) {
    out += c;
    if (c == '\n') out += blanks;
  }
  return out;
}

TEST(PageAssets, AreTheAssetFilesAsThePagesInsertThem) {
  const struct {
    const char* file;
    std::string_view embedded;
    std::size_t indent;
  } cases[] = {
      {"note_page.css", note_page_css(), 4},
      {"index_page.css", index_page_css(), 4},
      {"index_page.js", index_page_script(), 0},
  };
  for (const auto& asset : cases) {
    const std::string file = read_asset(asset.file);
    ASSERT_FALSE(file.empty()) << asset.file;
    EXPECT_EQ(asset.embedded, as_embedded(file, asset.indent)) << asset.file;
  }
  // Literal text, independent of as_embedded, so a mistake in that helper cannot hide here.
  EXPECT_TRUE(note_page_css().starts_with("    :root {\n      color-scheme: light;"));
  EXPECT_TRUE(index_page_script().ends_with("})();"));
}

}  // namespace
}  // namespace varnholt
