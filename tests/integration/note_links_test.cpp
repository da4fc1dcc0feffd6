// `varnholt export`: links from one note to another become links between their pages.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../support/export_command.h"
#include "../support/file_fixtures.h"
#include "../support/markdown_readers.h"
#include "../support/storage_fixtures.h"
#include "../support/url_fixtures.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;
using testing::CommandResult;
using testing::make_database;
using testing::make_note;
using testing::make_notebook;
using testing::percent_decode;
using testing::read_text;
using testing::run_export;
using testing::TempDir;

// The guids are fixed because the note bodies embed them in their links, and the exporter has to
// find the target note by that guid.
const std::string PLAN = "0a1b2c3d-0000-4000-8000-00000000000a";
const std::string CAFE = "0a1b2c3d-0000-4000-8000-00000000000b";
const std::string SECRET = "0a1b2c3d-0000-4000-8000-00000000000c";
// A title that is hard to put in a URL: unencoded, "#" would start a fragment, "% d" would be a
// broken escape, and the blanks and the non-ASCII letter need encoding as well. The file on disk
// still carries the title as it is.
const std::string CAFE_TITLE = "Caf\xC3\xA9 #1 100% done";
// Built from SECRET, which must stay defined above it: objects at namespace scope in one file are
// initialized in the order of their definitions.
const std::string SECRET_LINK = "https://www.evernote.com/shard/s1/nl/1001/" + SECRET + "/";

evernote::edam::Note note_with_body(const std::string& guid, const std::string& title, const std::string& notebook,
                                    const std::string& body) {
  evernote::edam::Note note = make_note(guid, title, notebook);
  // The body is inserted as it is, so a caller has to pass well-formed markup with its special
  // characters already escaped.
  note.__set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?><en-note>" + body + "</en-note>");
  return note;
}

// "Plan" (Work / Projects) links to the note titled CAFE_TITLE (Other Notebook) and to
// "Secret" (Private); the former links back.
void fill_linked_notes(const fs::path& database) {
  SqliteStorage storage = make_database(database);
  evernote::edam::Notebook projects = make_notebook("nb-1", "Projects");
  // The stack becomes a folder above the notebook. Plan's page therefore lies one level deeper
  // than the others, and links in the two directions need different relative paths.
  projects.__set_stack("Work");
  storage.notebooks().add_notebooks(
      {projects, make_notebook("nb-2", "Other Notebook"), make_notebook("nb-3", "Private")});
  storage.notes().add_note(note_with_body(
      PLAN, "Plan", "nb-1",
      "<div>Read <a href=\"evernote:///view/1001/s1/" + CAFE + "/" + CAFE + "/\">cafe</a> and <a href=\"" +
          SECRET_LINK + "\">secret</a>.</div>"));
  storage.notes().add_note(note_with_body(
      CAFE, CAFE_TITLE, "nb-2",
      "<div>Back: <a href=\"https://www.evernote.com/shard/s1/nl/1001/" + PLAN + "\">plan</a></div>"));
  storage.notes().add_note(note_with_body(SECRET, "Secret", "nb-3", "<div>hidden</div>"));
}

// The destination of the link labelled `label`, as cmark-gfm reads the Markdown file, or
// as the href of the HTML page (with its character references resolved).
std::string link_destination(const fs::path& page, const std::string& label) {
  const std::string text = read_text(page);
  if (page.extension() == ".md") {
    const std::string tree = testing::gfm_structure(text);
    // In the tree a link reads link(DESTINATION)["label"]. The search finds the end of the
    // destination by the label, then goes back to the nearest "link(" and skips its 5 characters.
    // Searching forward for "link(" would return the first link of the page, and Plan has two.
    const std::size_t end = tree.find(")[\"" + label + "\"]");
    // A missing link comes back as a readable text instead of an error. It cannot equal an
    // expected address, so the caller's check fails and shows what was there.
    if (end == std::string::npos) return "(no link " + label + " in " + tree + ")";
    const std::size_t start = tree.rfind("link(", end) + 5;
    return tree.substr(start, end - start);
  }
  // This relies on href being the last attribute of the tag and on the label being its whole text.
  // The 6 added below is the length of href=" with its quote.
  const std::size_t end = text.find("\">" + label + "</a>");
  if (end == std::string::npos) return "(no link " + label + ")";
  const std::size_t start = text.rfind("href=\"", end) + 6;
  return testing::xml_text(text.substr(start, end - start));
}

// Whether the link labelled `label` in `page` leads to `target` on disk.
::testing::AssertionResult links_to(const fs::path& page, const std::string& label, const fs::path& target) {
  const std::string url = link_destination(page, label);
  // The link is resolved as a browser would do it, from the folder of the page. From
  // Work/Projects, "../../Private/Secret.md" becomes Private/Secret.md under the root. A web
  // address that was left unconverted is joined to the folder too, and so does not match the
  // target.
  const fs::path resolved = (page.parent_path() / percent_decode(url)).lexically_normal();
  if (resolved != target.lexically_normal()) {
    return ::testing::AssertionFailure() << page << ": " << label << " -> " << url << " = " << resolved;
  }
  // The comparison above looks at names alone; this makes sure that the page was really written.
  if (!fs::exists(resolved)) return ::testing::AssertionFailure() << resolved << " does not exist";
  return ::testing::AssertionSuccess();
}

struct FormatRun {
  std::vector<std::string> flags;
  std::string suffix;     // of the format directory
  std::string extension;  // of the pages
};

// Both Markdown styles write to the same folder suffix, so each run needs its own TempDir. The
// last flag labels failures: it is "gfm" for the second run and the export option for the others.
const FormatRun FORMATS[] = {{{"--export-md"}, "_md", ".md"},
                             {{"--export-md", "--markdown-style", "gfm"}, "_md", ".md"},
                             {{"--export-html"}, "_html", ".html"}};

TEST(NoteLinks, LinksBetweenExportedNotesLeadToTheirPages) {
  for (const auto& format : FORMATS) {
    TempDir dir;
    fill_linked_notes(dir / "notes.db");
    const CommandResult result = run_export(dir / "notes.db", dir / "out", format.flags);
    ASSERT_EQ(result.exit_status, 0) << result.stderr_text;
    // The format's suffix is added to the name of the output folder itself, so the pages lie
    // beside "out", for example in out_md/Notebooks.
    const fs::path root = dir / ("out" + format.suffix) / "Notebooks";
    const fs::path plan = root / "Work" / "Projects" / ("Plan" + format.extension);
    const fs::path cafe = root / "Other Notebook" / (CAFE_TITLE + format.extension);
    EXPECT_TRUE(links_to(plan, "cafe", cafe)) << format.flags.back();
    EXPECT_TRUE(links_to(plan, "secret", root / "Private" / ("Secret" + format.extension))) << format.flags.back();
    EXPECT_TRUE(links_to(cafe, "plan", plan)) << format.flags.back();
  }
}

TEST(NoteLinks, LinkToANoteOutsideTheNotebookFilterStaysAsItWas) {
  for (const auto& format : FORMATS) {
    TempDir dir;
    fill_linked_notes(dir / "notes.db");
    std::vector<std::string> flags = format.flags;
    // Private is the one notebook left out, so the link to Secret has no page to lead to, while
    // the link to the other exported note is still converted.
    flags.insert(flags.end(), {"--notebook", "Projects", "--notebook", "Other Notebook"});
    const CommandResult result = run_export(dir / "notes.db", dir / "out", flags);
    ASSERT_EQ(result.exit_status, 0) << result.stderr_text;
    const fs::path root = dir / ("out" + format.suffix) / "Notebooks";
    const fs::path plan = root / "Work" / "Projects" / ("Plan" + format.extension);
    EXPECT_TRUE(links_to(plan, "cafe", root / "Other Notebook" / (CAFE_TITLE + format.extension)));
    // Compared as text with the original address, including its final slash: a link that cannot be
    // converted must not be altered at all.
    EXPECT_EQ(link_destination(plan, "secret"), SECRET_LINK) << format.flags.back();
    EXPECT_FALSE(fs::exists(root / "Private"));
  }
}

TEST(NoteLinks, OnlyModifiedPagesFollowARenamedTarget) {
  TempDir dir;
  fill_linked_notes(dir / "notes.db");
  const std::vector<std::string> flags = {"--only-modified", "--export-md", "--export-html"};
  ASSERT_EQ(run_export(dir / "notes.db", dir / "out", flags).exit_status, 0);
  {
    SqliteStorage storage(dir / "notes.db");
    // The note keeps its guid and gets a new title, so the same target moves to a new file name.
    // Plan itself is not touched, although its link now has to change.
    auto renamed = note_with_body(CAFE, "Renamed", "nb-2", "<div>Back: <a href=\"evernote:///view/1001/s1/" + PLAN +
                                                              "/" + PLAN + "/\">plan</a></div>");
    // Note times are in milliseconds, so this is one minute later, which marks the note as
    // modified.
    renamed.__set_updated(renamed.updated + 60000);
    storage.notes().add_note(renamed);
  }
  const CommandResult result = run_export(dir / "notes.db", dir / "out", flags);
  // Of the three notebooks just Other Notebook changed. Projects and Private make up the two
  // skipped files expected below.
  ASSERT_EQ(result.exit_status, 0) << result.stderr_text;
  // The file of Plan's notebook is unchanged and skipped, yet its pages follow.
  EXPECT_NE(result.stderr_text.find("files_skipped_unchanged=2"), std::string::npos) << result.stderr_text;
  // The first pair spells out its type so that the type of the list can be deduced; the second is
  // converted to it.
  for (const auto& [suffix, extension] : {std::pair<std::string, std::string>{"_md", ".md"}, {"_html", ".html"}}) {
    const fs::path root = dir / ("out" + suffix) / "Notebooks";
    const fs::path plan = root / "Work" / "Projects" / ("Plan" + extension);
    EXPECT_TRUE(links_to(plan, "cafe", root / "Other Notebook" / ("Renamed" + extension)));
    EXPECT_TRUE(links_to(root / "Other Notebook" / ("Renamed" + extension), "plan", plan));
    // The page under the old title has to go, or the export would hold the same note twice.
    EXPECT_FALSE(fs::exists(root / "Other Notebook" / (CAFE_TITLE + extension)));
  }
  // A third run has nothing left to do.
  const CommandResult third = run_export(dir / "notes.db", dir / "out", flags);
  // The second run had to rewrite pages of an unchanged note. If it did not record that work, the
  // pages would be written again here and the counts below would not be zero.
  ASSERT_EQ(third.exit_status, 0) << third.stderr_text;
  EXPECT_NE(third.stderr_text.find("Markdown export completed: notes_written=0"), std::string::npos)
      << third.stderr_text;
  EXPECT_NE(third.stderr_text.find("HTML export completed: notes_written=0"), std::string::npos) << third.stderr_text;
}

}  // namespace
}  // namespace varnholt
