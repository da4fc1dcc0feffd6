// `varnholt export`: every file made for a note carries the note's time, so that a file
// manager sorts the exported files by note date.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "../support/export_command.h"
#include "../support/file_fixtures.h"
#include "../support/resource_fixtures.h"
#include "../support/storage_fixtures.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;
using testing::CommandResult;
using testing::make_database;
using testing::make_notebook;
using testing::make_resource;
using testing::run_export;
using testing::TempDir;

// Both times end in a part of a second (456 and 250 ms), so a file time cut to whole seconds fails
// the comparisons.
constexpr std::int64_t UPDATED_MS = 1600000123456;  // 2020-09-13, the modification time to expect
constexpr std::int64_t CREATED_ONLY_MS = 1500000000250;

// The modification time of a file in milliseconds.
std::int64_t mtime_ms(const fs::path& path) {
  struct stat info {};
  // ADD_FAILURE records the failure without leaving the function, so a missing file yields 0 from
  // the zeroed struct and the remaining files are still checked.
  if (::stat(path.c_str(), &info) != 0) ADD_FAILURE() << "missing " << path;
  // For 1600000123 s and 456000000 ns this gives 1600000123000 + 456 = 1600000123456; anything
  // finer than a millisecond is dropped.
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
}

// "Updated" with a created and an update time and a PDF attachment; "Fresh" with a
// creation time only.
void fill_sample(const fs::path& path) {
  SqliteStorage storage = make_database(path);
  storage.notebooks().add_notebooks({make_notebook("nb-1", "Home")});
  evernote::edam::Note updated = testing::make_note("aaaa1111-updated", "Updated", "nb-1");
  // Differs from the update time, so files stamped with the creation time would be noticed.
  updated.__set_created(1400000000000);
  updated.__set_updated(UPDATED_MS);
  // The first four bytes of this hash, in hex, are the 01234567 that starts the attachment names
  // expected in the Markdown and HTML trees.
  updated.__set_resources({make_resource("%PDF-1.4 tiny", "application/pdf", "doc.pdf",
                                         std::string("\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab\xcd\xef", 16))});
  storage.notes().add_note(updated);
  evernote::edam::Note fresh = testing::make_note("bbbb2222-fresh", "Fresh", "nb-1");
  fresh.__set_created(CREATED_ONLY_MS);
  // With the flag cleared the update time counts as absent, which leaves the creation time as the
  // one to expect.
  fresh.__isset.updated = false;
  storage.notes().add_note(fresh);
}

TEST(ExportFileTimes, EveryFileOfANoteCarriesTheNoteTime) {
  TempDir dir;
  fill_sample(dir / "sample.db");
  const fs::path out = dir / "out";
  // With --single-notes each note has an ENEX file of its own, so each file has one note's time to
  // match.
  const CommandResult result = run_export(dir / "sample.db", out,
                                          {"--single-notes", "--separate-attachments", "--export-md", "--export-html"});
  ASSERT_EQ(result.exit_status, 0) << result.stderr_text;

  struct Case {
    fs::path file;
    std::int64_t time_ms;
  };
  // These trees lie beside the output folder, not in it, so the directory walk further down
  // doesn't reach them.
  const Case cases[] = {
      {dir / "out_md/Notebooks/Home/Updated.md", UPDATED_MS},
      {dir / "out_md/Notebooks/Home/Fresh.md", CREATED_ONLY_MS},
      {dir / "out_html/Notebooks/Home/Updated.html", UPDATED_MS},
      {dir / "out_html/Notebooks/Home/Fresh.html", CREATED_ONLY_MS},
      {dir / "out_md/attachments/01234567_01_doc.pdf", UPDATED_MS},
      {dir / "out_html/attachments/01234567_01_doc.pdf", UPDATED_MS},
  };
  for (const Case& c : cases) EXPECT_EQ(mtime_ms(c.file), c.time_ms) << c.file;

  int enex_files = 0;
  int attachment_files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() == ".enex") {
      ++enex_files;
      EXPECT_EQ(mtime_ms(entry.path()), name.find("Fresh") != std::string::npos ? CREATED_ONLY_MS : UPDATED_MS)
          << entry.path();
    } else if (name == "01_doc.pdf") {
      ++attachment_files;
      EXPECT_EQ(mtime_ms(entry.path()), UPDATED_MS) << entry.path();
    }
  }
  // Without these counts the walk would also pass if it met no matching file: two notes, one
  // attachment.
  EXPECT_EQ(enex_files, 2);
  EXPECT_EQ(attachment_files, 1);
}

}  // namespace
}  // namespace varnholt
