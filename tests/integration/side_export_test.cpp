// `varnholt export` with attachment files, Markdown and HTML pages and the HTML index.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "../support/file_fixtures.h"
#include "../support/resource_fixtures.h"
#include "../support/storage_fixtures.h"
#include "../support/export_command.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;
using testing::CommandResult;
using testing::list_files;
using testing::log_lines;
using testing::make_database;
using testing::make_notebook;
using testing::make_resource;
using testing::read_text;
using testing::run_export;
using testing::TempDir;
using Lines = std::vector<std::string>;

// The en-media tag in plan_note spells these 16 bytes in hex, so the two must change together. The
// first four bytes also show up as the 5a112233 prefix of the exported image names.
const std::string PNG_HASH("\x5a\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);

// "Plan" (stack Work, notebook Projects) with an image shown in its content, and
// "Garden" in Home without resources.
evernote::edam::Note plan_note(const std::string& title = "Plan") {
  // The tests expect the GUID's part before the dash, 9f8e7d6c, in attachment folder names and in
  // the names of keyed pages.
  evernote::edam::Note note = testing::make_note("9f8e7d6c-plan", title, "nb-1");
  note.__set_resources({make_resource(std::string("\x89PNG\r\n\x1a\n", 8), "image/png", "shot.png", PNG_HASH)});
  note.__set_content("<en-note><div>See <b>this</b>:</div><en-media type=\"image/png\" "
                     "hash=\"5a112233445566778899aabbccddeeff\"/></en-note>");
  note.__set_tagNames({"work", "urgent"});
  return note;
}

// The storage object is local, so it is destroyed before a test starts the export process on the
// same file.
void fill_sample(const fs::path& path) {
  SqliteStorage storage = make_database(path);
  evernote::edam::Notebook projects = make_notebook("nb-1", "Projects");
  // The stack adds a directory level: Projects is exported below Work, while Home, which has no
  // stack, sits at the top. The link depths checked below depend on this.
  projects.__set_stack("Work");
  storage.notebooks().add_notebooks({projects, make_notebook("nb-2", "Home")});
  storage.notes().add_note(plan_note());
  storage.notes().add_note(testing::make_note("1234abcd-garden", "Garden", "nb-2"));
}

// The attachments land inside the output directory itself, the pages in sibling directories with
// _md and _html added to its name.
const std::vector<std::string> ALL_SIDE_EXPORTS = {"--separate-attachments", "--export-md", "--export-html"};

TEST(SideExport, WritesAttachmentsMarkdownHtmlAndTheIndex) {
  TempDir dir;
  fill_sample(dir / "sample.db");
  const fs::path out = dir / "out";
  const CommandResult result = run_export(dir / "sample.db", out, ALL_SIDE_EXPORTS);
  ASSERT_EQ(result.exit_status, 0) << result.stderr_text;

  const Lines lines = log_lines(result.stderr_text);
  // Only the end of the log is compared, in exact order, so lines logged earlier may change
  // freely. Both notes count as written pages, but the one image belongs to Plan, hence the
  // attachment counts of 1.
  const Lines expected_tail = {
      "INFO: HTML index generated: " + (dir / "out_html" / "index.html").string(),
      "INFO: Markdown export completed: notes_written=2, notes_skipped_existing=0, attachments_written=1, "
      "attachments_missing_body=0",
      "INFO: HTML export completed: notes_written=2, notes_skipped_existing=0, attachments_written=1, "
      "attachments_missing_body=0",
      "INFO: Attachment export completed: notes_with_attachments=1, notes_skipped_existing=0, files_written=1, "
      "files_missing_body=0",
      "INFO: ENEX export summary: files_written=2, notes_exported=2, files_skipped_unchanged=0, "
      "empty_batches_skipped=0",
      "INFO: All notes have been exported!"};
  // Without this check a shorter log would put the start iterator below before the beginning of
  // the vector.
  ASSERT_GE(lines.size(), expected_tail.size());
  EXPECT_EQ(Lines(lines.end() - expected_tail.size(), lines.end()), expected_tail) << result.stderr_text;

  // Comparing the whole listing as a set makes a surplus file fail the test as well as a missing
  // one.
  EXPECT_EQ(list_files(out), (std::set<std::string>{"Work/Projects.enex", "Home.enex",
                                                    "NotebooksAttachments/Work/Projects/2023-11-14_Plan_9f8e7d6c/"
                                                    "01_shot.png"}));
  EXPECT_EQ(list_files(dir / "out_md"), (std::set<std::string>{"Notebooks/Work/Projects/Plan.md",
                                                               "Notebooks/Home/Garden.md",
                                                               "images/5a112233_01_shot.png"}));
  // Plan.md lies in Notebooks/Work/Projects, three directories deep, so its image link climbs
  // three levels before entering images.
  EXPECT_EQ(read_text(dir / "out_md" / "Notebooks/Work/Projects/Plan.md"),
            "See **this**:![](../../../images/5a112233_01_shot.png)\n");
  EXPECT_EQ(list_files(dir / "out_html"),
            (std::set<std::string>{"Notebooks/Work/Projects/Plan.html", "Notebooks/Home/Garden.html",
                                   "images/5a112233_01_shot.png", "export-index.json", "index.html"}));
  const std::string page = read_text(dir / "out_html" / "Notebooks/Work/Projects/Plan.html");
  EXPECT_NE(page.find("<img src=\"../../../images/5a112233_01_shot.png\" />"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"note-kicker\">Work / Projects</div>"), std::string::npos);
  // Each page links back to the index, wherever it lies.
  EXPECT_NE(page.find("<nav class=\"index-link\"><a href=\"../../../index.html\">"), std::string::npos);
  // Garden has no stack directory above it, so its link climbs two levels where Plan's climbs
  // three.
  EXPECT_NE(read_text(dir / "out_html" / "Notebooks/Home/Garden.html").find("<a href=\"../../index.html\">"),
            std::string::npos);
  const std::string index = read_text(dir / "out_html" / "index.html");
  EXPECT_NE(index.find("<template id=\"allNotesIcon\"><svg "), std::string::npos);
  EXPECT_NE(index.find("\"href\": \"Notebooks/Work/Projects/Plan.html\""), std::string::npos);
  EXPECT_NE(index.find("\"tags\": [\"work\", \"urgent\"]"), std::string::npos);
}

TEST(SideExport, MarkdownStyleAndFrontMatterOptions) {
  TempDir dir;
  fill_sample(dir / "sample.db");
  const fs::path out = dir / "out";
  const CommandResult result =
      run_export(dir / "sample.db", out, {"--export-md", "--markdown-style", "gfm", "--markdown-front-matter"});
  ASSERT_EQ(result.exit_status, 0) << result.stderr_text;
  const std::string plan = read_text(dir / "out_md" / "Notebooks/Work/Projects/Plan.md");
  // The front matter has to open the file, so the match is anchored at the start instead of
  // searched for.
  EXPECT_TRUE(plan.starts_with("---\ntitle: \"Plan\"\nnotebook: \"Projects\"\nstack: \"Work\"\n")) << plan;
  // The gfm style sets the image apart as its own paragraph; without a style option the previous
  // test finds it right behind the colon.
  EXPECT_NE(plan.find("---\n\nSee **this**:\n\n![](../../../images/5a112233_01_shot.png)\n"), std::string::npos) << plan;

  // An unknown style has to be refused before output begins: the message names the option and no
  // Markdown directory is left behind.
  const CommandResult wrong = run_export(dir / "sample.db", dir / "other", {"--export-md", "--markdown-style", "rich"});
  EXPECT_NE(wrong.exit_status, 0);
  EXPECT_NE(wrong.stderr_text.find("--markdown-style"), std::string::npos) << wrong.stderr_text;
  EXPECT_FALSE(fs::exists(dir / "other_md"));
}

// The first run takes the plain page names, the second finds them occupied and adds names with the
// GUID key, and the third finds the keyed pages too and writes none. Two notes therefore end up
// with four pages, however often the export is repeated.
TEST(SideExport, RepeatedPlainHtmlExportsAddKeyedPagesOnce) {
  TempDir dir;
  fill_sample(dir / "sample.db");
  const fs::path out = dir / "out";
  ASSERT_EQ(run_export(dir / "sample.db", out, {"--export-html"}).exit_status, 0);
  const CommandResult second = run_export(dir / "sample.db", out, {"--export-html"});
  ASSERT_EQ(second.exit_status, 0) << second.stderr_text;
  const std::set<std::string> pages = {"Notebooks/Work/Projects/Plan.html", "Notebooks/Work/Projects/Plan_9f8e7d6c.html",
                                       "Notebooks/Home/Garden.html", "Notebooks/Home/Garden_1234abcd.html"};
  std::set<std::string> found;
  // The image, the manifest and the index lie outside Notebooks/, so this filter leaves just the
  // note pages.
  for (const auto& file : list_files(dir / "out_html")) {
    if (file.starts_with("Notebooks/")) found.insert(file);
  }
  EXPECT_EQ(found, pages);
  const std::string index = read_text(dir / "out_html" / "index.html");
  // The index has to list the pages of the first run as well, not just those the second run wrote.
  for (const auto& page : pages) EXPECT_NE(index.find("\"href\": \"" + page + "\""), std::string::npos) << page;

  // Both notes are now skipped, yet the attachment still counts as written; the file total at the
  // end shows that no second image appears.
  const CommandResult third = run_export(dir / "sample.db", out, {"--export-html"});
  ASSERT_EQ(third.exit_status, 0) << third.stderr_text;
  const Lines lines = log_lines(third.stderr_text);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "INFO: HTML export completed: notes_written=0, notes_skipped_existing=2, "
                      "attachments_written=1, attachments_missing_body=0"),
            lines.end())
      << third.stderr_text;
  // With four pages this makes 4 + 3 = 7 files.
  EXPECT_EQ(list_files(dir / "out_html").size(), pages.size() + 3);  // the image, the manifest, the index
}

// Three runs share one output directory: the first fills it, the second finds nothing to do, and
// the third has to replace what the old title left behind.
TEST(SideExport, OnlyModifiedRenameMovesFoldersAndPages) {
  TempDir dir;
  fill_sample(dir / "sample.db");
  const fs::path out = dir / "out";
  std::vector<std::string> flags = ALL_SIDE_EXPORTS;
  flags.push_back("--only-modified");
  ASSERT_EQ(run_export(dir / "sample.db", out, flags).exit_status, 0);
  const CommandResult unchanged = run_export(dir / "sample.db", out, flags);
  ASSERT_EQ(unchanged.exit_status, 0) << unchanged.stderr_text;
  // A run without changes ends with this line instead of the "All notes have been exported!" of a
  // run that wrote notes.
  EXPECT_EQ(log_lines(unchanged.stderr_text).back(), "INFO: Export completed.");
  {
    // The inner block closes the database before the next export process opens it.
    SqliteStorage storage(dir / "sample.db");
    // plan_note keeps the GUID whatever the title, so this stands for a rename of the stored note
    // and not for a second note.
    auto renamed = plan_note("Roadmap");
    // The later update time marks the note as modified for --only-modified.
    renamed.__set_updated(renamed.updated + 5000);
    storage.notes().add_note(renamed);
  }
  const CommandResult result = run_export(dir / "sample.db", out, flags);
  ASSERT_EQ(result.exit_status, 0) << result.stderr_text;
  // The set holds one entry, so it also proves that the folder named after Plan is gone.
  EXPECT_EQ(list_files(out / "NotebooksAttachments"),
            (std::set<std::string>{"Work/Projects/2023-11-14_Roadmap_9f8e7d6c/01_shot.png"}));
  EXPECT_TRUE(fs::exists(dir / "out_md" / "Notebooks/Work/Projects/Roadmap.md"));
  EXPECT_FALSE(fs::exists(dir / "out_md" / "Notebooks/Work/Projects/Plan.md"));
  EXPECT_TRUE(fs::exists(dir / "out_html" / "Notebooks/Work/Projects/Roadmap.html"));
  EXPECT_FALSE(fs::exists(dir / "out_html" / "Notebooks/Work/Projects/Plan.html"));
  const std::string index = read_text(dir / "out_html" / "index.html");
  EXPECT_NE(index.find("Roadmap.html"), std::string::npos);
  // The old name must not occur anywhere in the index, which rules out a stale entry beside the
  // new one.
  EXPECT_EQ(index.find("Plan.html"), std::string::npos);
  // The ENEX and attachment states share the output directory, while each page directory keeps its
  // own content state.
  for (const char* state : {".export-state-enex.json", ".export-state-attachments.json"}) {
    EXPECT_TRUE(fs::exists(out / state)) << state;
  }
  EXPECT_TRUE(fs::exists(dir / "out_md" / ".export-state-content.json"));
  EXPECT_TRUE(fs::exists(dir / "out_html" / ".export-state-content.json"));
}

}  // namespace
}  // namespace varnholt
