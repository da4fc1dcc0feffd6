/*
 * Checks the index page written over a folder of exported HTML notes. The data is collected by
 * walking the Notebooks folder, with titles, dates and tags taken from a manifest keyed by each
 * page's relative path; it is then escaped and embedded as JSON in one page that loads nothing
 * from elsewhere. The tests look at the collected data, the escaping, the finished page and its
 * content policy in turn. Without any note page no index is written and the result is nullopt.
 */
#include "varnholt/export/html_index.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "../support/file_fixtures.h"
#include "../support/storage_fixtures.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(HtmlIndex, NoNotebooksDirectoryOrNoPageGivesNoIndex) {
  TempDir dir;
  // Here the Notebooks folder itself does not exist yet.
  EXPECT_EQ(write_html_index(dir.path(), ordered_json::object()), std::nullopt);
  fs::create_directories(dir.path() / "Notebooks" / "Empty");
  write_text(dir.path() / "Notebooks" / "loose.html", "x");          // two components: not listed
  write_text(dir.path() / "Notebooks" / "Nb" / "note.md", "x");      // not a page
  fs::create_directories(dir.path() / "Notebooks" / "Nb" / "dir.html");  // a directory, not a page
  EXPECT_EQ(write_html_index(dir.path(), ordered_json::object()), std::nullopt);
  EXPECT_FALSE(fs::exists(dir.path() / "index.html"));
}

TEST(HtmlIndex, GroupsByStackAndSortsByLowerCaseNames) {
  TempDir dir;
  const fs::path notebooks = dir.path() / "Notebooks";
  // One folder above the page is a notebook without a stack, two are stack and notebook, and
  // further folders still belong to that notebook: deeper/y.html is listed under Old. The pages
  // are created out of order so that the sorting has work to do.
  for (const char* page : {"zeta/B/b.html", "Inbox/b.html", "Inbox/A.html", "Archive/Old/x.html", "alpha/a.html",
                           "Archive/Old/deeper/y.html"}) {
    write_text(notebooks / page, "x");
  }
  const auto data = collect_index_data(dir.path(), ordered_json::object());
  // Stops the test here, since data is dereferenced below.
  ASSERT_TRUE(data);
  const auto& groups = (*data)["groups"];
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0]["name"], "Archive");
  EXPECT_EQ(groups[1]["name"], "Ungrouped");
  EXPECT_EQ(groups[2]["name"], "zeta");
  const auto& ungrouped = groups[1]["notebooks"];
  ASSERT_EQ(ungrouped.size(), 2u);
  // Plain byte order would put Inbox before alpha, because capitals come first; comparing in lower
  // case reverses that.
  EXPECT_EQ(ungrouped[0]["notebook"], "alpha");
  EXPECT_EQ(ungrouped[1]["notebook"], "Inbox");
  EXPECT_TRUE(ungrouped[1]["stack"].is_null());
  EXPECT_EQ(ungrouped[1]["notes"][0]["href"], "Notebooks/Inbox/A.html");
  EXPECT_EQ(ungrouped[1]["notes"][1]["href"], "Notebooks/Inbox/b.html");
  const auto& archive = groups[0]["notebooks"][0];
  EXPECT_EQ(archive["stack"], "Archive");
  EXPECT_EQ(archive["notebook"], "Old");
  ASSERT_EQ(archive["notes"].size(), 2u);
  // The order follows the page names, x before y. By full path deeper/y.html would come first.
  EXPECT_EQ(archive["notes"][0]["href"], "Notebooks/Archive/Old/x.html");
  EXPECT_EQ(archive["notes"][1]["href"], "Notebooks/Archive/Old/deeper/y.html");
}

TEST(HtmlIndex, TakesValuesFromTheManifestWithDefaults) {
  TempDir dir;
  const fs::path notebooks = dir.path() / "Notebooks";
  for (const char* page : {"Work/Pro_ects/a.html", "Work/Pro_ects/b.html", "Work/Pro_ects/c.html",
                           "Work/Pro_ects/d.html"}) {
    write_text(notebooks / page, "x");
  }
  // Each entry is broken in its own way. The folder name Pro_ects has lost a character that file
  // names cannot hold everywhere, and the entry of a.html gives the real one back.
  const ordered_json manifest = ordered_json::parse(R"({
    "Notebooks/Work/Pro_ects/a.html": {"title": "Alpha", "created": "2024-01-31", "created_ts": 1706659200000,
                                       "tags": ["x", "y"], "notebook_name": "Pro|ects", "notebook_stack": "Work"},
    "Notebooks/Work/Pro_ects/b.html": {"title": "", "created": 5, "created_ts": "123", "tags": "x"},
    "Notebooks/Work/Pro_ects/c.html": {"created_ts": "soon", "tags": [1, "ok"]},
    "Notebooks/Work/Pro_ects/d.html": "not an object"
  })");
  const auto data = collect_index_data(dir.path(), manifest);
  ASSERT_TRUE(data);
  const auto& notebook = (*data)["groups"][0]["notebooks"][0];
  // The name from the manifest replaces the folder name for the whole notebook, although only one
  // of the four entries carries it.
  EXPECT_EQ(notebook["notebook"], "Pro|ects");
  EXPECT_EQ(notebook["stack"], "Work");
  const auto& notes = notebook["notes"];
  ASSERT_EQ(notes.size(), 4u);
  // Comparing the dumped text also fixes the order of the fields, which ordered_json keeps.
  EXPECT_EQ(notes[0].dump(), R"({"title":"Alpha","href":"Notebooks/Work/Pro_ects/a.html","created":"2024-01-31",)"
                             R"("created_ts":1706659200000,"tags":["x","y"]})");
  // An empty title falls back to the file name without its extension, a created value that is no
  // text becomes empty, "123" is read as the number 123, and tags that are no array become an
  // empty list.
  EXPECT_EQ(notes[1].dump(), R"({"title":"b","href":"Notebooks/Work/Pro_ects/b.html","created":"",)"
                             R"("created_ts":123,"tags":[]})");
  // Text that is no number gives 0, and of the tags 1 and "ok" only the text is kept.
  EXPECT_EQ(notes[2]["created_ts"], 0);
  EXPECT_EQ(notes[2]["tags"], ordered_json({"ok"}));
  // An entry that is no object is treated as if the page had none.
  EXPECT_EQ(notes[3]["title"], "d");
}

TEST(HtmlIndex, EscapesJsonForAScriptElement) {
  EXPECT_EQ(escape_json_for_html(R"({"t": "</script><b>&"})"), R"({"t": "\u003c/script\u003e\u003cb\u003e\u0026"})");
  // Here the input holds the real line and paragraph separators, and the doubled backslashes
  // expect their escapes as text. The é passes through unchanged.
  EXPECT_EQ(escape_json_for_html("\"a\u2028b\u2029c\u00e9\""), "\"a\\u2028b\\u2029c\u00e9\"");
}

TEST(HtmlIndex, WritesASelfContainedPageWithTheEscapedData) {
  TempDir dir;
  write_text(dir.path() / "Notebooks" / "N" / "evil.html", "x");
  // The title tries to close the data element and start a script of its own.
  const ordered_json manifest{
      {"Notebooks/N/evil.html", {{"title", "</script><script>alert(1)</script> \u00e9"}, {"tags", {"a&b"}}}}};
  const auto path = write_html_index(dir.path(), manifest);
  ASSERT_EQ(path, dir.path() / "index.html");
  const std::string page = read_text(*path);
  EXPECT_TRUE(page.starts_with("<!doctype html>\n<html>\n<head>\n  <meta charset=\"utf-8\" />\n"));
  EXPECT_NE(page.find("<title>Exported Notes</title>"), std::string::npos);
  // An unescaped title would end the data element early and leave this text in the page.
  EXPECT_EQ(page.find("alert(1)</script>"), std::string::npos);
  // The same title must be present in escaped form, so the check above cannot pass merely because
  // the note is missing. The last piece is an ordinary literal, which makes the é a real
  // character.
  EXPECT_NE(page.find(R"("title": "\u003c/script\u003e\u003cscript\u003ealert(1)\u003c/script\u003e )"
                      "\u00e9\""),
            std::string::npos);
  EXPECT_NE(page.find(R"("tags": ["a\u0026b"])"), std::string::npos);
  EXPECT_NE(page.find("<script type=\"application/json\" id=\"data\">{\"groups\": [{\"name\": \"Ungrouped\", "),
            std::string::npos);
  for (const char* id : {"id=\"search\"", "id=\"tagFilter\"", "id=\"count\"", "id=\"clearSearch\"",
                         "id=\"notebooks\"", "id=\"nbTitle\"", "id=\"nbMeta\"", "id=\"sortBy\"", "id=\"sortOrder\"",
                         "id=\"notes\"", "class=\"app\""}) {
    EXPECT_NE(page.find(id), std::string::npos) << id;
  }
  // No absolute web address may appear anywhere in the text, so even an SVG namespace attribute
  // would fail here.
  EXPECT_EQ(page.find("http://"), std::string::npos);
  EXPECT_EQ(page.find("https://"), std::string::npos);
  // The All Notes icon is drawn, not a glyph that common fonts lack.
  EXPECT_NE(page.find("<template id=\"allNotesIcon\"><svg class=\"icon\""), std::string::npos);
  // Looks for the escape written out as text, as a script would spell the first half of an emoji.
  EXPECT_EQ(page.find("\\uD83D"), std::string::npos);
}

// The policy names the page's own script by the hash of its exact text and allows
// nothing else to run.
TEST(HtmlIndex, PolicyAllowsOnlyTheIndexScript) {
  const std::string page = render_index_page(ordered_json{{"groups", ordered_json::array()}});
  // The data element's tag has attributes and so does not match; searching from the end finds the
  // page's own script.
  const std::string open = "\n  <script>";
  const std::size_t start = page.rfind(open) + open.size();
  // Cut out exactly between the tags, line breaks included, because a browser hashes that same
  // text and one differing blank would block the script.
  const std::string script = page.substr(start, page.find("</script>", start) - start);
  EXPECT_EQ(script, index_script_element_text());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(script.data(), script.size(), digest, &length, EVP_sha256(), nullptr);
  // A SHA-256 digest has 32 bytes, which Base64 turns into 44 characters; EVP_EncodeBlock adds a
  // terminating zero, so 45 of the 64 bytes are used.
  unsigned char encoded[64];
  const int encoded_length = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  const std::string hash(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(encoded_length));
  // Styles are allowed inline, while scripts are tied to the hash. The JSON data element needs no
  // entry of its own, as browsers do not execute that type.
  EXPECT_EQ(index_page_csp(), "default-src 'none'; script-src 'sha256-" + hash +
                                  "'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'");
  // The policy must also stand in the page itself, since a page opened from disk has no response
  // headers to carry it.
  EXPECT_NE(page.find("  <meta http-equiv=\"Content-Security-Policy\" content=\"" + index_page_csp() + "\" />\n"),
            std::string::npos);
}

}  // namespace
}  // namespace varnholt
