/*
 * Exercises the two writers that build their output under a temporary name and put it in place on
 * commit, and the canonical JSON text with the signature taken from it. Each writer is first
 * dropped without a commit, which must leave the directory as it was, and then committed over an
 * existing target. The fixture counts directory entries, so a leftover temporary file or folder
 * shows up as a wrong count.
 */
#include "varnholt/export/export_file_util.h"

#include <gtest/gtest.h>

#include <filesystem>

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
    // Bytes that leave the buffer early must go to the temporary file, so the target still reads
    // as before.
    writer.flush_if_full();
    EXPECT_EQ(read_text(target), "old complete file");
  }
  EXPECT_EQ(read_text(target), "old complete file");
  EXPECT_EQ(entries(), 1u);  // the temporary file is gone

  AtomicFileWriter writer(target);
  writer.write("new ");
  writer.buffer() += "content";
  writer.commit();
  // The writer is still in scope here, so commit() itself, not the destructor, must have written
  // out and renamed everything.
  EXPECT_EQ(read_text(target), "new content");
  EXPECT_EQ(entries(), 1u);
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

  // A sibling that must survive the replacement of the target.
  std::ofstream(_dir / "placeholder") << "x";
  fs::create_directories(target);
  std::ofstream(target / "old.png") << "old";
  AtomicFolderWriter writer(target);
  writer.write_file("01_a.png", "first");
  writer.write_file("01_a.png", "again");
  writer.write_file("02_b.pdf", "b");
  // Until commit() both the old folder and its content stay visible under the target name.
  EXPECT_EQ(files_in(target), (std::set<std::string>{"old.png"}));
  writer.commit();
  EXPECT_EQ(files_in(target), (std::set<std::string>{"01_a.png", "02_b.pdf"}));
  EXPECT_EQ(read_text(target / "01_a.png"), "again");
  EXPECT_EQ(files_in(_dir), (std::set<std::string>{"2023-05-04_Trip_9f8e7d6c", "placeholder"}));
}

TEST(ContentSignatureTest, CanonicalJsonSortsKeysAndKeepsNonAscii) {
  // The inner braces make notes an array holding one object, so the sorting of keys is checked at
  // depth too.
  const nlohmann::json payload = {{"title", "Zoë \"q\"\n"}, {"add_guid", false}, {"notes", {{{"b", 1}, {"a", 0}}}}};
  EXPECT_EQ(canonical_json(payload),
            "{\"add_guid\": false, \"notes\": [{\"a\": 0, \"b\": 1}], \"title\": \"Zoë \\\"q\\\"\\n\"}");
  EXPECT_EQ(content_signature(nlohmann::json::object()),
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");  // SHA-256 of "{}"
  EXPECT_NE(content_signature({{"a", 1}}), content_signature({{"a", 2}}));
}

}  // namespace
}  // namespace varnholt
