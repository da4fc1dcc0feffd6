/*
 * Exports in-memory notes into temporary folders and checks what ends up on disk: pages in HTML,
 * basic Markdown or GFM, the shared images and attachments folders, the index with its manifest,
 * and the state file that lets a later run skip, rewrite or remove pages. A test builds notes with
 * the fixtures, passes them to export_note and then reads back files or stats(). Rerun tests
 * construct a new exporter on the same folder per run, so whatever one run knows of an earlier one
 * has come from disk. Where notes link to each other, plan() gets the outlines before the first
 * export_note, since a link may name a page that is written later.
 */
#include "varnholt/export/note_content_exporter.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "../support/resource_fixtures.h"
#include "../support/file_fixtures.h"
#include "../support/storage_fixtures.h"
#include "../support/url_fixtures.h"
#include "varnholt/export/export_file_util.h"
#include "varnholt/model/evernote_types.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::make_content_note;
using testing::files_in;
using testing::make_resource;
using testing::percent_decode;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

const std::optional<std::string> NO_STACK;
// The explicit length is needed because the fifth byte is zero, where a string built from the bare
// literal would end. The first four bytes in hexadecimal are the "3f2a9c10" that starts the asset
// names expected below.
const std::string JPEG_HASH("\x3f\x2a\x9c\x10\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b", 16);
// Its first four bytes give the prefix "abcdef01". The whole value has to match the hash attribute
// written out in note_with_media, or the page could not connect the media element with this
// resource.
const std::string PDF_HASH("\xab\xcd\xef\x01\x99\x98\x97\x96\x95\x94\x93\x92\x91\x90\x8f\x8e", 16);

// Inserts the body as it is, without escaping. Callers therefore pass finished markup and write
// entities themselves where they want literal angle brackets.
std::string enml(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE en-note SYSTEM \"http://xml.evernote.com/pub/enml2.dtd\">"
         "\n<en-note>" + body + "</en-note>";
}

// A note holding a JPEG without file name and a PDF called "My scan (1).pdf".
evernote::edam::Note note_with_media(const std::string& guid = "9f8e7d6c-aaaa", const std::string& title = "Kickoff") {
  // The order of the resources matters: their position, counted from one, becomes the "_01_" and
  // "_02_" in the asset names. The strings "jpeg" and "pdf" are the bodies, which tests read back
  // from the written files.
  auto note = make_content_note(guid, title,
                        {make_resource("jpeg", "image/jpeg", std::nullopt, JPEG_HASH),
                         make_resource("pdf", "application/pdf", "My scan (1).pdf", PDF_HASH)});
  // The first two hashes are the hexadecimal forms of the constants above. The third belongs to no
  // resource of the note, so an export has to cope with a media element that it cannot resolve.
  note.__set_content(enml("<div>Hi</div><en-media type=\"image/jpeg\" hash=\"3f2a9c10000102030405060708090a0b\"/>"
                          "<en-media type=\"application/pdf\" hash=\"abcdef01999897969594939291908f8e\"/>"
                          "<en-media type=\"image/png\" hash=\"00000000000000000000000000000000\"/>"));
  note.__set_tagNames({"Work", "urgent"});
  return note;
}

// The type is trimmed and compared without regard to case, so " Image/PNG " gives ".png". An image
// type outside the fixed ones lends its subtype, as in "image/svg+xml" to ".svg+xml", while an
// empty subtype or another kind of type ends in ".bin".
TEST(GuessContentExtension, FollowsTheFixedRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"image/jpeg", ".jpg"}, {" Image/PNG ", ".png"}, {"application/pdf", ".pdf"}, {"image/gif", ".gif"},
      {"image/svg+xml", ".svg+xml"}, {"text/plain", ".bin"}, {"", ".bin"}, {"image/", ".bin"},
  };
  // The cases share this one assertion, so the MIME type is streamed into the message to tell
  // which of them failed.
  for (const auto& [mime, extension] : cases) EXPECT_EQ(guess_content_extension(mime), extension) << mime;
}

// In "  My photo (1).JPG " the outer blanks go, " (" collapses into one underscore and ")" before
// the dot leaves nothing, which gives "My_photo_1.JPG" with the case of the extension kept. A
// missing or blank name falls back to "resource"; a name whose stem has no usable character
// becomes "asset". The MIME type supplies an extension where the name has none.
TEST(ContentResourceName, CleansAsTabled) {
  const struct {
    evernote::edam::Resource resource;
    const char* expected;
  } cases[] = {
      {make_resource("x", "image/jpeg"), "resource.jpg"},
      {make_resource("x", "image/jpeg", "  My photo (1).JPG "), "My_photo_1.JPG"},
      {make_resource("x", "application/pdf", "   "), "resource.pdf"},
      {make_resource("x", "application/pdf", "scan"), "scan.pdf"},
      {make_resource("x", "image/png", "#%&.png"), "asset.png"},
      {make_resource("x", "text/plain", "notes v2"), "notes_v2.bin"},
  };
  for (const auto& [resource, expected] : cases) EXPECT_EQ(content_resource_name(resource), expected);
}

TEST(NoteContentExporter, WritesAnHtmlPageWithSharedAssets) {
  TempDir dir;
  // The two flags are overwrite and only-modified, in that order. With both off, existing pages
  // are not replaced and no state file is kept.
  NoteContentExporter exporter(dir.path(), ContentFormat::html, false, false);
  exporter.export_note(note_with_media(), "Projects", NO_STACK);
  // An asset name joins the first eight hexadecimal digits of the hash, the two-digit position in
  // the note and the cleaned resource name: "3f2a9c10", "01" and "resource.jpg". Images and other
  // attachments go to separate folders.
  EXPECT_EQ(files_in(dir.path() / "images"), (std::set<std::string>{"3f2a9c10_01_resource.jpg"}));
  EXPECT_EQ(files_in(dir.path() / "attachments"), (std::set<std::string>{"abcdef01_02_My_scan_1.pdf"}));
  EXPECT_EQ(read_text(dir.path() / "images" / "3f2a9c10_01_resource.jpg"), "jpeg");
  const std::string page = read_text(dir.path() / "Notebooks" / "Projects" / "Kickoff.html");
  // The page lies in Notebooks/Projects, two folders below the root, so both links climb twice.
  // Searching for the two elements as one string also fixes their order and shows that nothing
  // stands between them.
  EXPECT_NE(page.find("<div>Hi</div><img src=\"../../images/3f2a9c10_01_resource.jpg\" />"
                      "<a href=\"../../attachments/abcdef01_02_My_scan_1.pdf\">abcdef01_02_My_scan_1.pdf</a>\n"),
            std::string::npos)
      << page;
  // The media element with the unknown hash must leave no trace in the page, not even a broken
  // link.
  EXPECT_EQ(page.find("00000000"), std::string::npos);
  // The attachment list shows the cleaned name without hash and position, although its link uses
  // the full asset name. The link in the body shows the full name as its text.
  EXPECT_NE(page.find("<li><a href=\"../../attachments/abcdef01_02_My_scan_1.pdf\">My_scan_1.pdf</a></li>"),
            std::string::npos);
  EXPECT_NE(page.find("<span class=\"tag-pill\">urgent</span>"), std::string::npos);
  EXPECT_EQ(exporter.summary(),
            "HTML export completed: notes_written=1, notes_skipped_existing=0, attachments_written=2, "
            "attachments_missing_body=0");
  EXPECT_FALSE(fs::exists(dir.path() / INDEX_MANIFEST_FILE));  // written with the index
  EXPECT_FALSE(fs::exists(dir.path() / CONTENT_STATE_FILE));    // only-modified mode keeps it
}

// A stack adds one folder level between Notebooks and the notebook, so asset links need "../"
// three times here instead of twice.
TEST(NoteContentExporter, WritesMarkdownWithStackedRelativePaths) {
  TempDir dir;
  NoteContentExporter exporter(dir.path(), ContentFormat::markdown, false, false);
  exporter.export_note(note_with_media(), "Projects", std::string("Work"));
  // Comparing the whole file shows what the basic style leaves out: there is no title, tag list or
  // attachment section, and the parts follow each other without blank lines.
  EXPECT_EQ(read_text(dir.path() / "Notebooks" / "Work" / "Projects" / "Kickoff.md"),
            "Hi![](../../../images/3f2a9c10_01_resource.jpg)"
            "[abcdef01_02_My_scan_1.pdf](../../../attachments/abcdef01_02_My_scan_1.pdf)\n");
  // Markdown exports have no index page, so ending the run yields no value.
  EXPECT_EQ(exporter.finish(), std::nullopt);
  EXPECT_EQ(exporter.summary(),
            "Markdown export completed: notes_written=1, notes_skipped_existing=0, attachments_written=2, "
            "attachments_missing_body=0");
}

TEST(NoteContentExporter, WritesGfmWithFrontMatterAndListsAttachmentsTheBodyDoesNotShow) {
  TempDir dir;
  // The options select the GFM style and switch on the front matter. The two are independent, as a
  // later test combines front matter with the basic style.
  NoteContentExporter exporter(dir.path(), ContentFormat::markdown, false, false,
                               MarkdownOptions{MarkdownStyle::gfm, true});
  auto note = note_with_media();
  // This body replaces the one from note_with_media and no longer mentions the PDF, which can then
  // appear only under "Attachments". The asterisks are there to be escaped, and the checked to-do
  // has to become a task list item.
  note.__set_content(enml("<div>Hi *there*</div><en-media type=\"image/jpeg\" hash=\"3f2a9c10000102030405060708090a0b\"/>"
                          "<div><en-todo checked=\"true\"/>done</div>"));
  note.attributes.__set_author("Ann");
  // Attributes are an optional Thrift field. Setting the author marks the author inside them, but
  // not the outer field, so that flag has to be raised separately for the attributes to count as
  // present.
  note.__isset.attributes = true;
  exporter.export_note(note, "Projects", std::string("Work"));
  // Both times come from the fixture and lie one second apart. The source URL was never set and is
  // written as null instead of being dropped. The image is already shown in the body, so the
  // attachment list holds the PDF alone.
  EXPECT_EQ(read_text(dir.path() / "Notebooks" / "Work" / "Projects" / "Kickoff.md"),
            "---\ntitle: \"Kickoff\"\nnotebook: \"Projects\"\nstack: \"Work\"\ntags:\n  - \"Work\"\n  - \"urgent\"\n"
            "created: 2023-05-04T00:00:00Z\nupdated: 2023-05-04T00:00:01Z\nauthor: \"Ann\"\nsource_url: null\n"
            "guid: \"9f8e7d6c-aaaa\"\n---\n\n"
            "Hi \\*there\\*\n\n![](../../../images/3f2a9c10_01_resource.jpg)\n\n- [x] done\n\n"
            "## Attachments\n\n- [My\\_scan\\_1.pdf](../../../attachments/abcdef01_02_My_scan_1.pdf)\n");
}

TEST(NoteContentExporter, ChangedMarkdownOptionsRewriteFilesInOnlyModifiedMode) {
  TempDir dir;
  const fs::path file = dir.path() / "Notebooks" / "Nb" / "T.md";
  const auto note = make_content_note("g1", "T");
  NoteContentExporter(dir.path(), ContentFormat::markdown, false, true).export_note(note, "Nb", NO_STACK);
  const std::string basic = read_text(file);
  // A run with equal options has to skip the note first. Otherwise the later rewrite would prove
  // nothing, because a page that is rewritten on each run would pass as well.
  NoteContentExporter same(dir.path(), ContentFormat::markdown, false, true);
  same.export_note(note, "Nb", NO_STACK);
  EXPECT_EQ(same.stats().notes_skipped_existing, 1);
  // Despite the variable's name the style stays basic; the front matter flag is the one difference
  // from the runs before. It alone has to make the recorded state count as outdated.
  NoteContentExporter gfm(dir.path(), ContentFormat::markdown, false, true, MarkdownOptions{MarkdownStyle::basic, true});
  gfm.export_note(note, "Nb", NO_STACK);
  EXPECT_EQ(gfm.stats().notes_written, 1);
  EXPECT_TRUE(read_text(file).starts_with("---\ntitle: \"T\"\n"));
  // Below the front matter and one blank line the text is byte for byte what the first run wrote,
  // so the option adds to the page without changing its body.
  EXPECT_TRUE(read_text(file).ends_with("---\n\n" + basic));
}

TEST(NoteContentExporter, HtmlPageShowsTasksChecklistsAndTheUpdateDate) {
  TempDir dir;
  NoteContentExporter exporter(dir.path(), ContentFormat::html, false, false);
  auto note = make_content_note("g1", "Plan");
  note.__set_content(enml("<div><en-todo checked=\"true\"/>a</div><script>alert(1)</script>"));
  // Milliseconds since the epoch: this is 09:15 UTC on the day shown as "Updated". The due date
  // below is larger by 86400000, exactly one day, hence the next date in the task list.
  note.__set_updated(1706692500000);
  Task done{"t1"};
  done.label = "Ship it";
  done.status = "completed";
  done.dueDate = 1706778900000;
  // This task gets no due date, so its list item must carry no "due" part, in contrast to the
  // first one.
  Task open{"t2"};
  open.label = "Tell <everyone>";
  open.status = "open";
  exporter.export_note_with_tasks(note, "Nb", NO_STACK, {done, open});
  const std::string page = read_text(dir.path() / "Notebooks" / "Nb" / "Plan.html");
  EXPECT_NE(page.find("<div class=\"note-meta\">Created: 2023-05-04 \u00b7 Updated: 2024-01-31</div>"), std::string::npos);
  // The script element stood between the checklist line and the end of the body. Since the
  // expected text runs from the checklist straight into the task section, it also proves that
  // nothing of the script remained there. The task label is escaped like other text.
  EXPECT_NE(page.find("<div><input type=\"checkbox\" disabled=\"disabled\" checked=\"checked\" />a</div>\n"
                      "<hr/><h2>Tasks</h2><ul class=\"task-list\"><li><input type=\"checkbox\" disabled=\"disabled\" "
                      "checked=\"checked\" /> Ship it<span class=\"task-due\">due 2024-02-01</span></li><li>"
                      "<input type=\"checkbox\" disabled=\"disabled\" /> Tell &lt;everyone&gt;</li></ul>\n"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("alert"), std::string::npos);
  // The policy is a second barrier besides the removal of script elements: a browser that honours
  // it runs no script in the page. The search text begins inside the attribute, so it does not
  // depend on how the tag starts.
  EXPECT_NE(page.find("Content-Security-Policy\" content=\"script-src 'none';"), std::string::npos);
}

// HTML pages and GFM files show the note's tasks after the body (the basic style does not);
// HTML pages link back to the index, which lies one folder further up below a stack.
TEST(NoteContentExporter, TasksAndTheIndexLinkByFormat) {
  // The same two tasks serve all the cases. The asterisks in the first label show whether the
  // format escapes task text, and the missing due date of the second shows that the "(due ...)"
  // part is optional.
  Task done{"t1"};
  done.label = "Ship *it*";
  done.status = "completed";
  done.dueDate = 1706778900000;
  Task open{"t2"};
  open.label = "Tell everyone";
  open.status = "open";
  const struct {
    ContentFormat format;
    MarkdownStyle style;
    std::optional<std::string> stack;
    std::string file;
    std::vector<std::string> expected;  // in this order
    std::vector<std::string> absent;
  } cases[] = {
      {ContentFormat::markdown, MarkdownStyle::gfm, std::nullopt, "Notebooks/Nb/Plan.md",
       {"Body text\n\n## Tasks\n\n- [x] Ship \\*it\\* (due 2024-02-01)\n- [ ] Tell everyone\n"}, {}},
      {ContentFormat::markdown, MarkdownStyle::basic, std::nullopt, "Notebooks/Nb/Plan.md", {"Body text"},
       {"Tasks", "Ship", "index.html"}},
      {ContentFormat::html, MarkdownStyle::basic, std::nullopt, "Notebooks/Nb/Plan.html",
       {"<a href=\"../../index.html\">", "Body text", "<h2>Tasks</h2>"}, {}},
      {ContentFormat::html, MarkdownStyle::basic, std::string("Work"), "Notebooks/Work/Nb/Plan.html",
       {"<a href=\"../../../index.html\">"}, {}},
  };
  // A folder and an exporter per case are needed because the first two cases both write
  // Notebooks/Nb/Plan.md, and without overwrite the second would find that page already taken.
  for (const auto& c : cases) {
    TempDir dir;
    NoteContentExporter exporter(dir.path(), c.format, false, false, MarkdownOptions{c.style, false});
    auto note = make_content_note("g1", "Plan");
    note.__set_content(enml("<div>Body text</div>"));
    exporter.export_note_with_tasks(note, "Nb", c.stack, {done, open});
    const std::string text = read_text(dir.path() / c.file);
    std::size_t at = 0;
    // The search for a part begins after the end of the one before, so the parts have to stand in
    // the listed order. When one is missing, the position stays where it was and the remaining
    // parts are still checked.
    for (const std::string& part : c.expected) {
      const std::size_t found = text.find(part, at);
      EXPECT_NE(found, std::string::npos) << c.file << ": " << part << "\n" << text;
      if (found != std::string::npos) at = found + part.size();
    }
    for (const std::string& part : c.absent) EXPECT_EQ(text.find(part), std::string::npos) << part << "\n" << text;
  }
}

TEST(NoteContentExporter, NoteWithoutResourcesStillGetsTheAssetFolders) {
  TempDir dir;
  NoteContentExporter exporter(dir.path(), ContentFormat::markdown, false, false);
  // The note carries one resource, but without a body. It is counted as missing instead of being
  // written, and both asset folders are created all the same. The empty title becomes the file
  // name "Untitled".
  auto note = make_content_note("", "", {make_resource(std::nullopt, "image/png")});
  exporter.export_note(note, "Inbox", NO_STACK);
  EXPECT_TRUE(fs::is_directory(dir.path() / "images"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "attachments"));
  EXPECT_TRUE(fs::exists(dir.path() / "Notebooks" / "Inbox" / "Untitled.md"));
  EXPECT_EQ(exporter.stats().attachments_missing_body, 1);
}

// One title takes two forms: in the page "<" becomes an entity and stays readable, while in the
// file name it is replaced by an underscore, giving "a_b.html".
TEST(NoteContentExporter, EscapesTitlesInThePageAndCleansThemInTheFileName) {
  TempDir dir;
  NoteContentExporter exporter(dir.path(), ContentFormat::html, false, false);
  exporter.export_note(make_content_note("g1", "a<b"), "Inbox", NO_STACK);
  const std::string page = read_text(dir.path() / "Notebooks" / "Inbox" / "a_b.html");
  EXPECT_NE(page.find("<title>a&lt;b</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1 class=\"note-title\">a&lt;b</h1>"), std::string::npos);
}

TEST(NoteContentExporter, PlainRerunsWriteKeyedPagesThenNothing) {
  TempDir dir;
  // Building the exporter inside the lambda makes each call a separate run on the same folder,
  // which can know about earlier pages only through the files lying there.
  const auto run = [&] {
    NoteContentExporter exporter(dir.path(), ContentFormat::html, false, false);
    exporter.export_note(note_with_media(), "Projects", NO_STACK);
    exporter.write_html_index();
    return exporter.stats();
  };
  run();
  const auto second = run();
  // Without overwrite the second run leaves Kickoff.html alone and writes the note again under a
  // name with the first eight characters of its guid. The third run finds that name taken as well
  // and skips the note, so the folder stops growing.
  EXPECT_EQ(second.notes_written, 1);
  EXPECT_EQ(files_in(dir.path() / "Notebooks" / "Projects"),
            (std::set<std::string>{"Kickoff.html", "Kickoff_9f8e7d6c.html"}));
  const auto third = run();
  EXPECT_EQ(third.notes_written, 0);
  EXPECT_EQ(third.notes_skipped_existing, 1);
  // Skipping the page does not skip its assets: both attachments are counted as written again,
  // while the page counter stays at zero.
  EXPECT_EQ(third.attachments_written, 2);
  EXPECT_EQ(files_in(dir.path() / "Notebooks" / "Projects").size(), 2u);
  const std::string index = read_text(dir.path() / "index.html");
  // The index lists both pages although the third run wrote neither of them, so entries from
  // earlier runs have to be carried over.
  EXPECT_NE(index.find("\"href\": \"Notebooks/Projects/Kickoff.html\""), std::string::npos);
  EXPECT_NE(index.find("\"href\": \"Notebooks/Projects/Kickoff_9f8e7d6c.html\""), std::string::npos);
  const auto manifest = read_json_file(dir.path() / INDEX_MANIFEST_FILE);
  ASSERT_TRUE(manifest["notes"].contains("Notebooks/Projects/Kickoff.html"));
  // The entry is compared as text, which fixes the order of its keys as well as their values. A
  // note outside any stack gets an explicit null.
  EXPECT_EQ(manifest["notes"]["Notebooks/Projects/Kickoff.html"].dump(),
            R"({"title":"Kickoff","created":"2023-05-04","created_ts":1683158400000,"tags":["Work","urgent"],)"
            R"("notebook_name":"Projects","notebook_stack":null})");
}

TEST(NoteContentExporter, OnlyModifiedSkipsUnchangedAndMovesRenamedPages) {
  TempDir dir;
  // The runs differ only in the note passed in. Unlike the plain reruns above, they rely on the
  // state file to recognise a note by its guid.
  const auto run = [&](const evernote::edam::Note& note) {
    NoteContentExporter exporter(dir.path(), ContentFormat::html, false, true);
    exporter.export_note(note, "Projects", NO_STACK);
    exporter.write_html_index();
    return exporter.stats();
  };
  run(note_with_media());
  EXPECT_TRUE(fs::exists(dir.path() / CONTENT_STATE_FILE));
  const auto unchanged = run(note_with_media());
  EXPECT_EQ(unchanged.notes_skipped_existing, 1);
  EXPECT_EQ(unchanged.notes_written, 0);

  // The guid stays and the title changes, so the note keeps its identity but needs another file
  // name. The old page has to go; otherwise the folder and the index would hold the note twice.
  run(note_with_media("9f8e7d6c-aaaa", "Launch"));
  EXPECT_EQ(files_in(dir.path() / "Notebooks" / "Projects"), (std::set<std::string>{"Launch.html"}));
  const auto manifest = read_json_file(dir.path() / INDEX_MANIFEST_FILE)["notes"];
  EXPECT_FALSE(manifest.contains("Notebooks/Projects/Kickoff.html"));
  EXPECT_TRUE(manifest.contains("Notebooks/Projects/Launch.html"));
  const auto state = read_json_file(dir.path() / CONTENT_STATE_FILE);
  // State entries are grouped by format and keyed by guid. The path is stored in full, including
  // the export root, whereas the manifest uses keys relative to the root.
  EXPECT_EQ(state["html_notes"]["9f8e7d6c-aaaa"]["path"], (dir.path() / "Notebooks/Projects/Launch.html").string());
}

TEST(NoteContentExporter, StaleAssetRemovalSparesFilesOtherNotesUse) {
  TempDir dir;
  // Two notes carry the same image at the same position under the same name, so they
  // share one asset file; then the second one renames its copy.
  const auto with_image = [](const std::string& guid, const std::string& file_name) {
    // The guid doubles as the title, which gives the two notes separate pages while their assets
    // can still coincide.
    return make_content_note(guid, guid, {make_resource("jpeg", "image/jpeg", file_name, JPEG_HASH)});
  };
  {
    NoteContentExporter exporter(dir.path(), ContentFormat::markdown, false, true);
    exporter.export_note(with_image("note-a", "photo.jpg"), "Nb", NO_STACK);
    exporter.export_note(with_image("note-b", "photo.jpg"), "Nb", NO_STACK);
  }
  {
    NoteContentExporter exporter(dir.path(), ContentFormat::markdown, false, true);
    exporter.export_note(with_image("note-a", "photo.jpg"), "Nb", NO_STACK);
    // After this rename note-b no longer uses "3f2a9c10_01_photo.jpg", but note-a does. Deleting
    // note-b's former asset without asking who else uses it would break the image in note-a's
    // page.
    exporter.export_note(with_image("note-b", "renamed.jpg"), "Nb", NO_STACK);
  }
  EXPECT_EQ(files_in(dir.path() / "images"),
            (std::set<std::string>{"3f2a9c10_01_photo.jpg", "3f2a9c10_01_renamed.jpg"}));
  {
    NoteContentExporter exporter(dir.path(), ContentFormat::markdown, false, true);
    // Now the last user of photo.jpg lets go of it, so the file is removed. The renamed copy stays
    // although note-b is absent from this run: absence does not mean that a note has gone.
    exporter.export_note(with_image("note-a", "other.jpg"), "Nb", NO_STACK);
  }
  EXPECT_EQ(files_in(dir.path() / "images"),
            (std::set<std::string>{"3f2a9c10_01_other.jpg", "3f2a9c10_01_renamed.jpg"}));
}

// A later run in which one note's attachment changed and its unhashed one went: only that
// note's earlier copies and entries go, among many other notes' entries.
TEST(NoteContentExporter, AChangedNoteLosesOnlyItsOwnEarlierCopies) {
  TempDir dir;
  const std::string other_hash("\x11\x22\x33\x44\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b", 16);
  const auto note = [](const std::string& guid, const std::vector<evernote::edam::Resource>& resources) {
    return make_content_note(guid, guid, resources);
  };
  // This resource has no hash, so its state entry is keyed by guid and position, such as "n29:1".
  // A resource with a hash is keyed by hash and guid instead, and the clean-up has to find both
  // forms.
  const auto pdf = make_resource("pdf", "application/pdf", std::string("a.pdf"));
  const auto image = make_resource("jpeg", "image/jpeg", std::string("p.jpg"), JPEG_HASH);
  const auto new_image = make_resource("jpeg2", "image/jpeg", std::string("p.jpg"), other_hash);
  {
    NoteContentExporter exporter(dir.path(), ContentFormat::markdown, false, true);
    // These notes give 30 asset entries, and "changing" adds two more, which makes 32 after the
    // first run.
    for (int i = 0; i < 30; ++i) exporter.export_note(note("n" + std::to_string(i), {pdf}), "Nb", NO_STACK);
    exporter.export_note(note("changing", {image, pdf}), "Nb", NO_STACK);
  }
  {
    NoteContentExporter exporter(dir.path(), ContentFormat::markdown, false, true);
    exporter.export_note(note("n3", {pdf}), "Nb", NO_STACK);
    // The new image has another hash and the PDF is gone, so both earlier entries of this note are
    // outdated and one new entry takes their place.
    exporter.export_note(note("changing", {new_image}), "Nb", NO_STACK);
  }
  const ordered_json state = ordered_json::parse(read_text(dir.path() / CONTENT_STATE_FILE));
  std::set<std::string> keys;
  for (const auto& [key, entry] : state["assets"].items()) keys.insert(key);
  // The 32 entries lose two and gain one. Of the thirty other notes only n3 was exported again, so
  // the rest must have kept their entries untouched.
  EXPECT_EQ(keys.size(), 31u);
  EXPECT_TRUE(keys.contains("11223344000102030405060708090a0b:changing"));
  EXPECT_FALSE(keys.contains("3f2a9c10000102030405060708090a0b:changing"));
  EXPECT_FALSE(keys.contains("changing:2"));
  EXPECT_TRUE(keys.contains("n29:1"));
  // The two images differ in their hash prefix alone. The old file had no other user and is
  // removed together with its entry.
  EXPECT_EQ(files_in(dir.path() / "images"), (std::set<std::string>{"11223344_01_p.jpg"}));
}

TEST(NoteContentExporter, NeverDeletesRecordedPathsOutsideTheTree) {
  TempDir dir;
  // The recorded files lie beside the export root "out_html", not below it, as they would if a
  // state file had been carried over from another export folder.
  const fs::path outside_page = dir.path() / "old_html" / "Notebooks" / "Nb" / "T.html";
  const fs::path outside_asset = dir.path() / "old_html" / "images" / "x.png";
  write_text(outside_page, "keep");
  write_text(outside_asset, "keep");
  const fs::path root = dir.path() / "out_html";
  const std::string hash_key = "3f2a9c10000102030405060708090a0b:g1";
  // The state claims the outside files as the earlier page and image of note g1, which makes them
  // candidates for clean-up once the note is exported to the new root. The number under "md_notes"
  // stands where an object belongs and must not stop the state from being read.
  write_text(root / CONTENT_STATE_FILE,
             ordered_json{{"html_notes", {{"g1", {{"path", outside_page.string()}, {"signature", "s"}}}}},
                          {"md_notes", 3},
                          {"assets", {{hash_key, {{"path", outside_asset.string()}, {"signature", "s"}}}}}}
                 .dump());
  NoteContentExporter exporter(root, ContentFormat::html, false, true);
  exporter.export_note(make_content_note("g1", "T", {make_resource("jpeg", "image/jpeg", std::nullopt, JPEG_HASH)}), "Nb",
                       NO_STACK);
  EXPECT_EQ(read_text(outside_page), "keep");
  EXPECT_EQ(read_text(outside_asset), "keep");
  // The export still goes ahead and writes its own page below the root; the foreign entry merely
  // causes no deletion.
  EXPECT_TRUE(fs::exists(root / "Notebooks" / "Nb" / "T.html"));
}

TEST(NoteContentExporter, SameTitlesNeverShareAPage) {
  for (const bool only_modified : {false, true}) {
    TempDir dir;
    // Overwrite is on, which allows pages of an earlier run to be replaced. It must not let the
    // second note replace the page that the first one has just received in the same run, so the
    // second gets the guid suffix.
    NoteContentExporter exporter(dir.path(), ContentFormat::markdown, true, only_modified);
    exporter.export_note(make_content_note("aaaaaaaa-1", "Minutes"), "Nb", NO_STACK);
    exporter.export_note(make_content_note("bbbbbbbb-2", "Minutes"), "Nb", NO_STACK);
    EXPECT_EQ(files_in(dir.path() / "Notebooks" / "Nb"),
              (std::set<std::string>{"Minutes.md", "Minutes_bbbbbbbb.md"}))
        << only_modified;
    EXPECT_EQ(exporter.stats().notes_written, 2);
  }
}

// Two notes in two notebooks that link to each other, and one link to a note that the
// export does not hold.
const std::string LINKER = "0a1b2c3d-0000-4000-8000-000000000001";
const std::string TARGET = "9f8e7d6c-0000-4000-8000-000000000002";
// Has the web form of a note link, but its guid appears in no outline, so exporters have to leave
// the address as it stands.
const std::string OUTSIDE_LINK = "https://www.evernote.com/shard/s1/nl/1001/77777777-0000-4000-8000-000000000003/";
// The title mixes a two-byte UTF-8 letter, blanks, "#", "%" and parentheses. They are kept in the
// file name but have to be percent-encoded in a link.
const std::string TARGET_TITLE = "Caf\xC3\xA9 #1 100% (draft)";

evernote::edam::Note linking_note() {
  auto note = make_content_note(LINKER, "Plan");
  // Uses the application form of a note link, with the guid given twice. The target note links
  // back in the web form, so between them the two notes cover both spellings.
  note.__set_content(enml("<div>See <a href=\"evernote:///view/1001/s1/" + TARGET + "/" + TARGET +
                          "/\">target</a> and <a href=\"" + OUTSIDE_LINK + "\">outside</a>.</div>"));
  return note;
}

evernote::edam::Note target_note(const std::string& title = TARGET_TITLE) {
  auto note = make_content_note(TARGET, title);
  note.__set_content(enml("<div>Back to <a href=\"https://www.evernote.com/shard/s1/nl/1001/" + LINKER +
                          "\">plan</a></div>"));
  return note;
}

// The fields are guid, title, notebook and stack. They have to agree with what is later passed to
// export_note, because the links are computed from the outlines and the pages are placed by the
// arguments.
std::vector<NoteOutline> linked_outlines(const std::string& target_title = TARGET_TITLE) {
  return {{LINKER, "Plan", "Projects", std::string("Work")}, {TARGET, target_title, "Home", std::nullopt}};
}

// The destination of the link with the text `label`, in Markdown or in an HTML page.
std::string link_destination(const std::string& page, const std::string& label, bool html) {
  if (!html) {
    const std::size_t at = page.find("[" + label + "](");
    if (at == std::string::npos) return {};
    // Skips "[", the label and "](", which is the label's length plus three. The destination ends
    // at the next ")", which works because parentheses in file names arrive encoded as %28 and
    // %29.
    const std::size_t start = at + label.size() + 3;
    return page.substr(start, page.find(')', start) - start);
  }
  const std::size_t end = page.find("\">" + label + "</a>");
  if (end == std::string::npos) return {};
  // Searches backwards from the label, so the nearest href before it is taken and not that of an
  // earlier link. The six skipped characters are href=" itself.
  const std::size_t start = page.rfind("href=\"", end) + 6;
  return page.substr(start, end - start);
}

struct FormatCase {
  ContentFormat format;
  MarkdownStyle style;
  const char* extension;
};
const FormatCase FORMATS[] = {{ContentFormat::markdown, MarkdownStyle::basic, ".md"},
                              {ContentFormat::markdown, MarkdownStyle::gfm, ".md"},
                              {ContentFormat::html, MarkdownStyle::basic, ".html"}};

TEST(NoteContentExporter, PlannedNotesLinkToEachOthersPagesInEveryFormat) {
  for (const auto& format : FORMATS) {
    TempDir dir;
    NoteContentExporter exporter(dir.path(), format.format, false, false, MarkdownOptions{format.style, false});
    // All names have to be settled before the first page is written. Without the plan the exporter
    // could not tell where the target, which follows later, will lie.
    exporter.plan(linked_outlines());
    // The linking note comes first: its link points at a page not yet written.
    exporter.export_note(linking_note(), "Projects", std::string("Work"));
    exporter.export_note(target_note(), "Home", NO_STACK);
    const bool html = format.format == ContentFormat::html;
    const fs::path plan_page =
        dir.path() / "Notebooks" / "Work" / "Projects" / (std::string("Plan") + format.extension);
    const fs::path target_page = dir.path() / "Notebooks" / "Home" / (TARGET_TITLE + format.extension);
    const std::string plan_text = read_text(plan_page);
    const std::string to_target = link_destination(plan_text, "target", html);
    // From Notebooks/Work/Projects two steps up lead to Notebooks, then down into Home. In the
    // name, "é" turns into %C3%A9, blanks into %20, "#" into %23, "%" into %25 and the parentheses
    // into %28 and %29.
    EXPECT_EQ(to_target, "../../Home/Caf%C3%A9%20%231%20100%25%20%28draft%29" + std::string(format.extension))
        << plan_text;
    // Decoding the link and following it from the page's own folder reaches a real file, so this
    // checks the link against the disk and not just against an expected string.
    EXPECT_TRUE(fs::exists(plan_page.parent_path() / percent_decode(to_target))) << to_target;
    EXPECT_EQ(link_destination(plan_text, "outside", html), OUTSIDE_LINK) << plan_text;
    const std::string back = link_destination(read_text(target_page), "plan", html);
    // The way back is one step shorter, because Home lies directly below Notebooks and belongs to
    // no stack.
    EXPECT_EQ(back, "../Work/Projects/Plan" + std::string(format.extension));
    EXPECT_TRUE(fs::exists(target_page.parent_path() / percent_decode(back))) << back;
  }
}

TEST(NoteContentExporter, PlanFollowsTheNamingRulesOfEachMode) {
  // A page already lying there pushes even the first note to a name with its guid, unless
  // overwrite is on, in which case it takes "Minutes.md". The second note needs its suffix in all
  // four cases, since the first has claimed a name under the same title.
  const struct {
    bool overwrite;
    bool only_modified;
    bool earlier_page;  // a page "Minutes.md" of another note lies there already
    const char* first;
    const char* second;
  } cases[] = {
      {false, false, false, "Minutes.md", "Minutes_bbbbbbbb.md"},
      {false, false, true, "Minutes_aaaaaaaa.md", "Minutes_bbbbbbbb.md"},
      {true, false, true, "Minutes.md", "Minutes_bbbbbbbb.md"},
      {false, true, false, "Minutes.md", "Minutes_bbbbbbbb.md"},
  };
  const std::string first = "aaaaaaaa-0000-4000-8000-000000000001";
  const std::string second = "bbbbbbbb-0000-4000-8000-000000000002";
  for (const auto& c : cases) {
    TempDir dir;
    // Has to happen before plan(), so that the names are chosen with the earlier page already in
    // place.
    if (c.earlier_page) write_text(dir.path() / "Notebooks" / "Nb" / "Minutes.md", "earlier");
    NoteContentExporter exporter(dir.path(), ContentFormat::markdown, c.overwrite, c.only_modified);
    exporter.plan({{first, "Minutes", "Nb", std::nullopt}, {second, "Minutes", "Nb", std::nullopt}});
    auto linker = make_content_note(first, "Minutes");
    linker.__set_content(enml("<a href=\"evernote:///view/1001/s1/" + second + "/" + second + "/\">next</a>"));
    exporter.export_note(linker, "Nb", NO_STACK);
    exporter.export_note(make_content_note(second, "Minutes"), "Nb", NO_STACK);
    const fs::path folder = dir.path() / "Notebooks" / "Nb";
    // The first page was written before the second existed, so its link shows the planned name.
    // The next check shows that the second page really received that name.
    EXPECT_EQ(read_text(folder / c.first), "[next](" + std::string(c.second) + ")\n") << c.first;
    EXPECT_TRUE(fs::exists(folder / c.second)) << c.second;
    EXPECT_EQ(exporter.stats().notes_written, 2);
  }
}

TEST(NoteContentExporter, OnlyPagesWithNoteLinksCarryThemInTheirSignatures) {
  TempDir dir;
  // Reads the state from disk on each call. The exporters are still alive and finish() was not
  // called, so the entries have to be on disk as soon as export_note returns.
  const auto state_entry = [&](const fs::path& root, const std::string& key) {
    return read_json_file(root / CONTENT_STATE_FILE)["md_notes"][key];
  };
  const auto plain = make_content_note("g-plain", "Plain");
  NoteContentExporter unplanned(dir.path() / "a", ContentFormat::markdown, false, true);
  unplanned.export_note(plain, "Nb", NO_STACK);
  unplanned.export_note(linking_note(), "Nb", NO_STACK);
  NoteContentExporter planned(dir.path() / "b", ContentFormat::markdown, false, true);
  // The plan names both exported notes but neither of the targets that the linking note points at,
  // so its two links stay unresolved.
  planned.plan({{"g-plain", "Plain", "Nb", std::nullopt}, {LINKER, "Plan", "Nb", std::nullopt}});
  planned.export_note(plain, "Nb", NO_STACK);
  planned.export_note(linking_note(), "Nb", NO_STACK);

  // A note without links must have the same signature with and without a plan. If planning alone
  // changed it, the first planned run would rewrite all such pages.
  EXPECT_EQ(state_entry(dir.path() / "a", "g-plain")["signature"],
            state_entry(dir.path() / "b", "g-plain")["signature"]);
  EXPECT_FALSE(state_entry(dir.path() / "b", "g-plain").contains("links"));
  // The unresolved targets are recorded, so that their arrival rewrites the page.
  const auto links = state_entry(dir.path() / "b", LINKER)["links"];
  // An empty string marks a target without a page. The entries are sorted by guid, not by their
  // place in the note: the link to TARGET comes first in the body but second here.
  EXPECT_EQ(links.dump(), "{\"77777777-0000-4000-8000-000000000003\":\"\",\"" + TARGET + "\":\"\"}");
}

TEST(NoteContentExporter, OnlyModifiedRefreshesPagesWhoseTargetsMoved) {
  TempDir dir;
  // One run: the linking note is handed in when `linker_changed` or when the exporter
  // asks for it, as the ENEX exporter does for notes of unchanged files; the target
  // (titled `title`) only when `with_target`.
  const auto run = [&](const std::string& title, bool linker_changed, bool with_target) {
    NoteContentExporter exporter(dir.path(), ContentFormat::markdown, false, true);
    std::vector<NoteOutline> outlines = linked_outlines(title);
    // Removes the target, which is the second and last outline, so the plan looks as if that note
    // were not part of the run.
    if (!with_target) outlines.pop_back();
    exporter.plan(outlines);
    // Asked after plan() and before any export, because the answer depends on comparing the
    // planned targets with the links recorded by an earlier run.
    const bool refresh = exporter.needs_refresh(LINKER);
    // The target's own link leads to Plan.md, whose place does not change in any of the runs, so
    // its page never needs a refresh for the sake of a link.
    EXPECT_FALSE(exporter.needs_refresh(TARGET));
    if (linker_changed || refresh) exporter.export_note(linking_note(), "Projects", std::string("Work"));
    if (with_target) exporter.export_note(target_note(title), "Home", NO_STACK);
    return refresh;
  };
  const fs::path plan_page = dir.path() / "Notebooks" / "Work" / "Projects" / "Plan.md";
  // On the first run nothing is recorded yet, so there is nothing to refresh; the page is written
  // because the linking note counts as changed.
  EXPECT_FALSE(run("Before", true, true));
  EXPECT_NE(read_text(plan_page).find("[target](../../Home/Before.md)"), std::string::npos) << read_text(plan_page);
  EXPECT_FALSE(run("Before", false, true));
  // The target is renamed: the linking page must follow although its own note is unchanged.
  EXPECT_TRUE(run("After", false, true));
  EXPECT_NE(read_text(plan_page).find("[target](../../Home/After.md)"), std::string::npos) << read_text(plan_page);
  // The renamed target leaves no page under its old name, so a link that had not been refreshed
  // would now lead nowhere.
  EXPECT_FALSE(fs::exists(dir.path() / "Notebooks" / "Home" / "Before.md"));
  // A target left out of a run keeps its page, and the link to it stays.
  EXPECT_FALSE(run("After", false, false));
  EXPECT_NE(read_text(plan_page).find("[target](../../Home/After.md)"), std::string::npos);
}

TEST(NoteContentExporter, NoIndexWithoutPages) {
  TempDir dir;
  NoteContentExporter exporter(dir.path(), ContentFormat::html, false, true);
  // With no page recorded, asking for an index gives no value and creates neither the index nor
  // its manifest, so an empty run leaves no misleading files.
  EXPECT_EQ(exporter.write_html_index(), std::nullopt);
  EXPECT_FALSE(fs::exists(dir.path() / INDEX_MANIFEST_FILE));
  EXPECT_FALSE(fs::exists(dir.path() / "index.html"));
}

}  // namespace
}  // namespace varnholt
