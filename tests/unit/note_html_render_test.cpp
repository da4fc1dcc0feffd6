/*
 * Compares the HTML text of an exported note page with literal expectations. Note markup goes
 * through two steps: enml_to_html_body cuts the body out of its envelope and swaps media elements
 * for links or images, and render_page_body turns checkboxes and encrypted text into plain HTML
 * and drops scripts. The header, task and asset renderers are first tested alone; the page tests
 * then call them again to build their expected text, so those tests check placement and order.
 * Input comes from literals and small structs, and asset paths are plain strings looked up by
 * hash.
 */
#include "varnholt/export/note_html_render.h"

#include <gtest/gtest.h>

#include <string>

namespace varnholt {
namespace {

// Keys are lower-case hashes and values are paths relative to the page. The second path holds an
// ampersand and angle brackets, so escaping shows in the href as well as in the link text, which
// is the last component of the path.
const AssetPathMap ASSETS{
    {"aa11", "../../images/aa11_01_photo.jpg"},
    {"bb22", "../../attachments/bb22_02_R&D <draft>.pdf"},
};

TEST(EnmlToHtmlBody, ExtractsTheNoteBody) {
  // The body runs from the first opening tag to the last closing one, which is why the two-note
  // case keeps "a</en-note> junk <en-note>b" in one piece. The tag name matches in either case but
  // must be complete, so en-notebook is left alone. A DOCTYPE is removed even between paragraphs,
  // whereas an XML declaration inside an element stays. Outer white space is trimmed; inner line
  // breaks are kept.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"  \n ", ""},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE en-note SYSTEM \"http://x/enml2.dtd\">\n"
       "<en-note style=\"a\">\n <div>Hi</div>\n</en-note>",
       "<div>Hi</div>"},
      {"<EN-NOTE><div>a</div></EN-NOTE>", "<div>a</div>"},
      {"<en-note>a</en-note> junk <en-note>b</en-note>", "a</en-note> junk <en-note>b"},
      {"<div>no en-note</div>", "<div>no en-note</div>"},
      {"<en-note>line 1\nline 2</en-note>", "line 1\nline 2"},
      {"<en-notebook>x</en-notebook>", "<en-notebook>x</en-notebook>"},
      {"<p>a</p><!DOCTYPE x><p>b</p>", "<p>a</p><p>b</p>"},
      {"<p><?xml version=\"1.0\"?></p>", "<p><?xml version=\"1.0\"?></p>"},
  };
  for (const auto& [content, expected] : cases) EXPECT_EQ(enml_to_html_body(content, {}), expected) << content;
}

TEST(EnmlToHtmlBody, RendersEnMediaElements) {
  // The hash value is lowered before the lookup, so AA11 finds aa11, but the attribute name is
  // matched as written: HASH counts as no hash. An image type gives an img, after trimming and
  // ignoring case; another type or none gives a link. Without a known hash the element vanishes
  // and the text around it stays. Only the opening tag is replaced, so a separate closing tag
  // remains in this step's output.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"<en-note><en-media type=\"image/jpeg\" hash=\"AA11\"/></en-note>",
       "<img src=\"../../images/aa11_01_photo.jpg\" />"},
      {"<en-note><en-media hash='aa11' type=' Image/PNG '></en-media></en-note>",
       "<img src=\"../../images/aa11_01_photo.jpg\" /></en-media>"},
      {"<en-note>x<EN-MEDIA hash=\"bb22\" type=\"application/pdf\" />y</en-note>",
       "x<a href=\"../../attachments/bb22_02_R&amp;D &lt;draft&gt;.pdf\">bb22_02_R&amp;D &lt;draft&gt;.pdf</a>y"},
      {"<en-note><en-media hash=\"ffff\" type=\"image/png\"/>z</en-note>", "z"},
      {"<en-note><en-media type=\"image/png\"/>z</en-note>", "z"},
      {"<en-note><en-media HASH=\"aa11\" type=\"image/png\"/>z</en-note>", "z"},
      {"<en-note><en-media hash=\"bb22\"/></en-note>",
       "<a href=\"../../attachments/bb22_02_R&amp;D &lt;draft&gt;.pdf\">bb22_02_R&amp;D &lt;draft&gt;.pdf</a>"},
  };
  for (const auto& [content, expected] : cases) EXPECT_EQ(enml_to_html_body(content, ASSETS), expected) << content;
}

TEST(EnmlToHtmlBody, EscapesQuotesInAttributePaths) {
  // render_en_media receives just the attribute text of the element, from the space after the tag
  // name onward. Both quote characters are escaped, because either could end an attribute value.
  const AssetPathMap assets{{"cc", "../../images/it's \"x\".png"}};
  EXPECT_EQ(render_en_media(" hash=\"cc\" type=\"image/png\"", assets),
            "<img src=\"../../images/it&#x27;s &quot;x&quot;.png\" />");
}

TEST(NoteHeader, ShowsLocationTitleTagsAndDate) {
  // The optional stack is printed before the notebook, giving "Work / Projects". The empty tag
  // among the three yields no pill, so two remain.
  NotePageInfo info{"A <b> & c", "Projects", std::string("Work"), {"x", "", "<y>"}, "2024-01-31"};
  EXPECT_EQ(render_note_header(info),
            "<header class=\"note-header\"><div class=\"note-kicker\">Work / Projects</div>"
            "<h1 class=\"note-title\">A &lt;b&gt; &amp; c</h1><div class=\"tag-row\">"
            "<span class=\"tag-pill\">x</span><span class=\"tag-pill\">&lt;y&gt;</span></div>"
            "<div class=\"note-meta\">Created: 2024-01-31</div></header>");
  // Every fallback at once: no stack means no slash, an empty title becomes "Untitled", and a list
  // holding just an empty tag drops the whole tag row. The date is printed as given, without a
  // check that it is a real day.
  info = NotePageInfo{"", "Inbox", std::nullopt, {""}, "0000-00-00"};
  EXPECT_EQ(render_note_header(info),
            "<header class=\"note-header\"><div class=\"note-kicker\">Inbox</div>"
            "<h1 class=\"note-title\">Untitled</h1><div class=\"note-meta\">Created: 0000-00-00</div></header>");
}

TEST(AssetsSection, ListsLinksAndImagePreviews) {
  EXPECT_EQ(render_assets_section({}), "");
  // The third field marks an image, which adds a preview under the link. The ampersand is escaped
  // in the href and in the visible name alike.
  EXPECT_EQ(render_assets_section({{"../../images/a.png", "a.png", true}, {"../../attachments/b&c.pdf", "b&c.pdf", false}}),
            "<hr/><h2>Attachments</h2><ul><li><a href=\"../../images/a.png\">a.png</a><br/>"
            "<img src=\"../../images/a.png\" /></li><li><a href=\"../../attachments/b&amp;c.pdf\">b&amp;c.pdf</a></li></ul>");
}

TEST(NotePage, HasTheFixedLinesAroundTheFragment) {
  const NotePageInfo info{"T<1>", "N", std::nullopt, {}, "2024-01-31"};
  const std::string page = render_note_page(info, "<div>body</div>", {});
  // The policy in the head forbids scripts, plug-ins, frames and form targets. Inline styles have
  // to stay allowed, since the page carries its CSS in a style element of its own.
  const std::string head =
      "<!doctype html>\n<html>\n<head>\n  <meta charset=\"utf-8\" />\n"
      "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\" />\n"
      "  <meta http-equiv=\"Content-Security-Policy\" content=\"script-src 'none'; object-src 'none'; "
      "frame-src 'none'; base-uri 'none'; form-action 'none'; style-src 'self' 'unsafe-inline'; "
      "font-src 'self' data:\" />\n"
      "  <title>T&lt;1&gt;</title>\n  <style>\n";
  EXPECT_EQ(page.substr(0, head.size()), head);
  // The blank line after the body is where the task and asset sections would go; both are empty
  // here.
  const std::string tail = "\n  </style>\n</head>\n<body>\n  <div class=\"container\">\n" + render_note_header(info) +
                           "\n<div>body</div>\n\n  </div>\n</body>\n</html>\n";
  // Must stop the test if it fails: the subtraction below is unsigned, so a page shorter than the
  // tail would wrap around and make substr throw.
  ASSERT_GE(page.size(), tail.size());
  EXPECT_EQ(page.substr(page.size() - tail.size()), tail);
  // Head, default CSS and tail together are the whole page, so nothing else may slip in between
  // them.
  EXPECT_EQ(page, head + std::string(default_html_css()) + tail);
  EXPECT_NE(default_html_css().find("max-width: 900px"), std::string_view::npos);
}

TEST(NotePage, LinksBackToTheIndexWithAnInlineIcon) {
  EXPECT_EQ(render_index_link(""), "");
  EXPECT_EQ(render_index_link("../../index.html"),
            "<nav class=\"index-link\"><a href=\"../../index.html\"><svg class=\"icon\" viewBox=\"0 0 16 16\" "
            "width=\"14\" height=\"14\" aria-hidden=\"true\"><path d=\"M10 3 5 8l5 5\" fill=\"none\" "
            "stroke=\"currentColor\" stroke-width=\"2\" stroke-linecap=\"round\" stroke-linejoin=\"round\"/></svg>"
            "All notes</a></nav>\n");
  NotePageInfo info{"T", "N", std::nullopt, {}, "2024-01-31"};
  info.index_href = "../../../index.html";
  const std::string page = render_note_page(info, "<div>body</div>", {});
  // The navigation link brings its own line break, so the header follows directly on the next
  // line, both inside the container.
  EXPECT_NE(page.find("<div class=\"container\">\n" + render_index_link("../../../index.html") +
                      render_note_header(info)),
            std::string::npos)
      << page;
}

TEST(NoteHeader, ShowsTheUpdateDateBesideTheCreationDate) {
  NotePageInfo info{"T", "Inbox", std::nullopt, {}, "2024-01-31"};
  // Left empty, as in the earlier header test, this field adds nothing; set, it follows the
  // creation date after a middle dot.
  info.updated_date = "2024-02-05";
  EXPECT_EQ(render_note_header(info),
            "<header class=\"note-header\"><div class=\"note-kicker\">Inbox</div>"
            "<h1 class=\"note-title\">T</h1><div class=\"note-meta\">Created: 2024-01-31 \u00b7 Updated: 2024-02-05"
            "</div></header>");
}

TEST(PageBody, ShowsChecklistsAndHidesCipherText) {
  // A box is ticked only for checked="true"; "false" and a missing attribute give an open one, and
  // a separate closing tag disappears with its element. Encrypted text is replaced together with
  // its content, so the cipher text does not reach the page. A hint is already escaped in the
  // markup and is passed on unchanged, so &amp; is not escaped twice; an empty hint counts as
  // none. A script goes with its content, an event attribute goes alone.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"<div><en-todo checked=\"true\"/>done</div><div><en-todo checked=\"false\"></en-todo>open</div>"
       "<div><EN-TODO/>bare</div>",
       "<div><input type=\"checkbox\" disabled=\"disabled\" checked=\"checked\" />done</div>"
       "<div><input type=\"checkbox\" disabled=\"disabled\" />open</div>"
       "<div><input type=\"checkbox\" disabled=\"disabled\" />bare</div>"},
      {"a<en-crypt hint=\"my &amp; pet\" cipher=\"AES\" length=\"128\">U2FsdGVkX1+x\n==</en-crypt>b",
       "a<span class=\"encrypted\">\U0001F512 Encrypted text (hint: my &amp; pet)</span>b"},
      {"<en-crypt>QUJD</en-crypt><en-crypt hint=''/>", 
       "<span class=\"encrypted\">\U0001F512 Encrypted text</span><span class=\"encrypted\">\U0001F512 Encrypted text</span>"},
      {"<div>x<script>alert(1)</script><img src=\"../../images/a.png\" onerror=\"alert(2)\" /></div>",
       "<div>x<img src=\"../../images/a.png\" /></div>"},
  };
  for (const auto& [fragment, expected] : cases) EXPECT_EQ(render_page_body(fragment), expected) << fragment;
}

TEST(TasksSection, ListsTheTasksAsAReadOnlyChecklist) {
  EXPECT_EQ(render_tasks_section({}), "");
  // An empty due date leaves out the whole span rather than printing an empty one. The label is
  // escaped like the other texts.
  EXPECT_EQ(render_tasks_section({{"Call <Bob>", true, "2024-03-01"}, {"Pay", false, ""}}),
            "<hr/><h2>Tasks</h2><ul class=\"task-list\"><li><input type=\"checkbox\" disabled=\"disabled\" "
            "checked=\"checked\" /> Call &lt;Bob&gt;<span class=\"task-due\">due 2024-03-01</span></li>"
            "<li><input type=\"checkbox\" disabled=\"disabled\" /> Pay</li></ul>");
  NotePageInfo info{"T", "N", std::nullopt, {}, "2024-01-31"};
  info.tasks = {{"Pay", false, ""}};
  const std::string page = render_note_page(info, "<div>body</div>", {{"../../images/a.png", "a.png", true}});
  // Searching for one joined string fixes the order as well: body, tasks, assets, with nothing in
  // between.
  EXPECT_NE(page.find("<div>body</div>\n" + render_tasks_section(info.tasks) +
                      render_assets_section({{"../../images/a.png", "a.png", true}}) + "\n  </div>"),
            std::string::npos);
}

}  // namespace
}  // namespace varnholt
