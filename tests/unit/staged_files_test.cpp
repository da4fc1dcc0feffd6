/*
 * Exercises StagedFiles, which holds finished files and folders back under temporary names until
 * commit moves them to their targets. Content enters through write_file, or through an
 * AtomicFileWriter or AtomicFolderWriter passed to add. A commit works in staging order and leaves
 * the group empty for further use; a group destroyed without one removes what it staged. Each test
 * has its own TempDir and lists it at the end, which also shows whether temporaries were left.
 */
#include "varnholt/export/staged_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "../support/file_fixtures.h"
#include "../support/temp_dir.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;
using testing::files_in;
using testing::list_files;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Whole milliseconds, with the rest cut off: 1700000000 s and 123000000 ns give 1700000000123. A
// failed stat gives -1, which matches no time the tests expect.
std::int64_t modification_ms(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return -1;
  return std::int64_t{info.st_mtim.tv_sec} * 1000 + info.st_mtim.tv_nsec / 1000000;
}

TEST(StagedFiles, NothingAppearsUntilTheCommitAndStagedPathsCountAsThere) {
  TempDir dir;
  write_text(dir / "old.enex", "old");
  StagedFiles staged;
  staged.write_file(dir / "old.enex", "new", 1700000000123);
  staged.write_file(dir / "page.html", "page");
  AtomicFileWriter writer(dir / "big.enex");
  writer.write("head ");
  // Text may go in through write() or straight into the buffer; both parts must be in the file, in
  // this order, once the writer is added.
  writer.buffer() += "tail";
  staged.add(writer);
  fs::create_directories(dir / "folder");
  // Already in the target folder, to tell a folder that is replaced from one that is merged.
  write_text(dir / "folder" / "stale.png", "stale");
  AtomicFolderWriter folder(dir / "folder");
  folder.write_file("01_a.png", "png", 1600000000000);
  staged.add(folder);

  // Until the commit the disk shows the old state, so a check for names already taken has to ask
  // staged.exists and not the file system.
  EXPECT_EQ(read_text(dir / "old.enex"), "old");
  EXPECT_FALSE(fs::exists(dir / "page.html"));
  EXPECT_TRUE(staged.exists(dir / "page.html"));
  EXPECT_TRUE(staged.exists(dir / "big.enex"));
  EXPECT_TRUE(staged.exists(dir / "old.enex"));
  EXPECT_FALSE(staged.exists(dir / "other.html"));
  // The folder counts by the files in it, not as an entry of its own: old.enex, page.html,
  // big.enex and 01_a.png. The bytes are 3 + 4 + 9 + 3 = 19.
  EXPECT_EQ(staged.file_count(), 4u);
  EXPECT_EQ(staged.byte_count(), 3u + 4u + 9u + 3u);

  staged.commit();
  EXPECT_TRUE(staged.empty());
  EXPECT_EQ(read_text(dir / "old.enex"), "new");
  EXPECT_EQ(read_text(dir / "page.html"), "page");
  EXPECT_EQ(read_text(dir / "big.enex"), "head tail");
  EXPECT_EQ(files_in(dir / "folder"), (std::set<std::string>{"01_a.png"}));  // replaced whole
  EXPECT_EQ(modification_ms(dir / "old.enex"), 1700000000123);
  EXPECT_EQ(modification_ms(dir / "folder" / "01_a.png"), 1600000000000);
  EXPECT_EQ(list_files(dir.path()),
            (std::set<std::string>{"big.enex", "folder/01_a.png", "old.enex", "page.html"}));  // no temporaries
}

TEST(StagedFiles, TheLastStageOfATargetWinsAndTheNextGroupStartsEmpty) {
  TempDir dir;
  StagedFiles staged;
  staged.write_file(dir / "asset.png", "first");
  staged.write_file(dir / "asset.png", "second");
  staged.commit();
  EXPECT_EQ(read_text(dir / "asset.png"), "second");
  EXPECT_EQ(staged.file_count(), 0u);
  EXPECT_EQ(staged.byte_count(), 0u);

  staged.write_file(dir / "next.md", "next");
  EXPECT_EQ(staged.file_count(), 1u);
  staged.commit();
  EXPECT_EQ(read_text(dir / "next.md"), "next");
  EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"asset.png", "next.md"}));
}

TEST(StagedFiles, WhatIsNotCommittedLeavesNoTrace) {
  TempDir dir;
  write_text(dir / "kept.enex", "kept");
  {
    StagedFiles staged;
    staged.write_file(dir / "kept.enex", "replacement");
    staged.write_file(dir / "new.enex", "new");
    // Declared after the group, so it is destroyed first. Once both are gone, neither its
    // temporary folder nor the target folder may exist.
    AtomicFolderWriter folder(dir / "folder");
    folder.write_file("01_a.png", "png");
    staged.add(folder);
  }
  EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"kept.enex"}));
  EXPECT_EQ(read_text(dir / "kept.enex"), "kept");
}

TEST(StagedFiles, AFailedRenameEndsTheCommitAndLeavesNoTemporaries) {
  TempDir dir;
  fs::create_directories(dir / "blocked");
  write_text(dir / "blocked" / "inside", "x");  // a file cannot replace a full folder
  {
    StagedFiles staged;
    staged.write_file(dir / "first.md", "first");
    // The second of three, so the commit fails with one target already in place and one still
    // waiting.
    staged.write_file(dir / "blocked", "not a folder");
    staged.write_file(dir / "third.md", "third");
    // There is no rollback of the first file. The listing below is taken after the group is
    // destroyed, so it covers the clean-up of both commit and destructor.
    EXPECT_THROW(staged.commit(), fs::filesystem_error);
  }
  // What came before the failure is in place; nothing after it, and no temporaries.
  EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"blocked", "first.md"}));
  EXPECT_EQ(read_text(dir / "blocked" / "inside"), "x");
}

}  // namespace
}  // namespace varnholt
