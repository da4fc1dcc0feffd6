#include "varnholt/export/export_file_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include <fstream>
#include <set>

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

TEST_F(ExportFileUtilTest, FolderAppearsOnlyWhenCommittedAndReplacesTheOldOne) {
  const fs::path target = _dir / "2023-05-04_Trip_9f8e7d6c";
  {
    AtomicFolderWriter writer(target);
    writer.write_file("01_a.png", "a");
    EXPECT_FALSE(fs::exists(target));
  }
  EXPECT_EQ(entries(), 0u);  // the temporary folder is gone

  std::ofstream(_dir / "placeholder") << "x";
  fs::create_directories(target);
  std::ofstream(target / "old.png") << "old";
  AtomicFolderWriter writer(target);
  writer.write_file("01_a.png", "first");
  writer.write_file("01_a.png", "again");
  writer.write_file("02_b.pdf", "b");
  EXPECT_EQ(files_in(target), (std::set<std::string>{"old.png"}));
  writer.commit();
  EXPECT_EQ(files_in(target), (std::set<std::string>{"01_a.png", "02_b.pdf"}));
  EXPECT_EQ(read_text(target / "01_a.png"), "again");
  EXPECT_EQ(files_in(_dir), (std::set<std::string>{"2023-05-04_Trip_9f8e7d6c", "placeholder"}));
}

TEST_F(ExportFileUtilTest, LeftoversOfEndedRunsAreRemoved) {
  const std::string running = ".varnholt-" + std::to_string(::getpid()) + "-00ab.tmp";
  const std::string ended = ".varnholt-2147483600-00ab.tmp";  // no such process
  const std::string old_style = ".varnholt-0123456789abcdef.tmp";
  for (const fs::path& dir : {_dir, _dir / "a", _dir / "a" / "b", _dir / "a" / "b" / "c"}) {
    fs::create_directories(dir);
    for (const auto& name : {running, ended, old_style, std::string("notes.tmp"), std::string(".varnholt-x")}) {
      std::ofstream(dir / name) << "x";
    }
  }
  fs::create_directories(_dir / "a" / (".varnholt-2147483601-1.tmp") / "inner");
  remove_stale_temporaries(_dir, 3);
  for (const fs::path& dir : {_dir, _dir / "a", _dir / "a" / "b"}) {
    EXPECT_EQ(files_in(dir).count(ended), 0u) << dir;
    EXPECT_EQ(files_in(dir).count(old_style), 0u) << dir;
    EXPECT_EQ(files_in(dir).count(running), 1u) << dir;
    EXPECT_EQ(files_in(dir).count("notes.tmp"), 1u) << dir;
    EXPECT_EQ(files_in(dir).count(".varnholt-x"), 1u) << dir;
  }
  EXPECT_EQ(files_in(_dir / "a" / "b" / "c").count(ended), 1u);  // below the depth asked for
  EXPECT_FALSE(fs::exists(_dir / "a" / ".varnholt-2147483601-1.tmp"));
  remove_stale_temporaries(_dir / "missing", 3);
}

TEST_F(ExportFileUtilTest, TemporariesCarryTheProcessId) {
  AtomicFileWriter writer(_dir / "x.enex");
  const auto names = files_in(_dir);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names.begin()->starts_with(".varnholt-" + std::to_string(::getpid()) + "-")) << *names.begin();
  EXPECT_TRUE(names.begin()->ends_with(".tmp"));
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
