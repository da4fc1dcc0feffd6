#include "varnholt/export/export_file_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../support/file_fixtures.h"
#include "../support/temp_dir.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;
using testing::files_in;
using testing::read_text;
using testing::TempDir;

class ExportFileUtilTest : public ::testing::Test {
 protected:
  std::size_t entries() const { return files_in(_dir).size(); }

  TempDir _temp;
  const fs::path _dir = _temp.path();
};

TEST_F(ExportFileUtilTest, TargetAppearsOnlyWhenCommitted) {
  const fs::path target = _dir / "Notebook.enex";
  std::ofstream(target) << "old complete file";
  {
    AtomicFileWriter writer(target);
    writer.write("new but interrupted");
    writer.buffer().append(std::string(9 * 1024 * 1024, 'x'));  // beyond the buffer: flushed early
    writer.flush_if_full();
    EXPECT_EQ(read_text(target), "old complete file");
  }
  EXPECT_EQ(read_text(target), "old complete file");
  EXPECT_EQ(entries(), 1u);  // the temporary file is gone

  AtomicFileWriter writer(target);
  writer.write("new ");
  writer.buffer() += "content";
  writer.commit();
  EXPECT_EQ(read_text(target), "new content");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(ExportFileUtilTest, LongestNamesStillGetATemporaryFile) {
  const fs::path target = _dir / (std::string(250, 'n') + ".enex");
  write_file_atomically(target, "data");
  EXPECT_EQ(read_text(target), "data");
}

TEST_F(ExportFileUtilTest, MissingDirectoryFails) {
  EXPECT_THROW(AtomicFileWriter(_dir / "missing" / "x.enex"), fs::filesystem_error);
}

TEST(ContentSignatureTest, CanonicalJsonSortsKeysAndKeepsNonAscii) {
  const nlohmann::json payload = {{"title", "Zoë \"q\"\n"}, {"add_guid", false}, {"notes", {{{"b", 1}, {"a", 0}}}}};
  EXPECT_EQ(canonical_json(payload),
            "{\"add_guid\": false, \"notes\": [{\"a\": 0, \"b\": 1}], \"title\": \"Zoë \\\"q\\\"\\n\"}");
  EXPECT_EQ(content_signature(nlohmann::json::object()),
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");  // SHA-256 of "{}"
  EXPECT_NE(content_signature({{"a", 1}}), content_signature({{"a", 2}}));
}

TEST_F(ExportFileUtilTest, JsonFilesAreReadTolerantly) {
  EXPECT_TRUE(read_json_file(_dir / "missing.json").is_null());
  std::ofstream(_dir / "broken.json") << "{not json";
  EXPECT_TRUE(read_json_file(_dir / "broken.json").is_null());
  write_json_file(_dir / "state.json", {{"b", "é"}, {"a", {{"x", 1}}}});
  EXPECT_EQ(read_text(_dir / "state.json"), "{\n  \"b\": \"é\",\n  \"a\": {\n    \"x\": 1\n  }\n}");
  EXPECT_EQ(read_json_file(_dir / "state.json")["a"]["x"], 1);
}

}  // namespace
}  // namespace varnholt
