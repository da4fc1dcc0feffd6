#include "varnholt/export/local_links.h"

#include <gtest/gtest.h>

#include <string>

#include "varnholt/export/html_sanitizer.h"
#include "varnholt/export/html_to_gfm.h"
#include "varnholt/export/html_to_markdown.h"

namespace varnholt {
namespace {

const std::string TARGET = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";
const std::string OUTSIDE = "99999999-4e5f-6789-abcd-ef0123456789";
const std::string APP_LINK = "evernote:///view/1001/s1/" + TARGET + "/" + TARGET + "/";
const std::string WEB_LINK = "https://www.evernote.com/shard/s1/nl/1001/" + OUTSIDE + "/";

// Records every token as text, to show what a handler behind the rewriter receives.
class TokenLog : public HtmlTokenHandler {
 public:
  void on_start_tag(std::string_view name, const HtmlAttributes& attributes) override {
    log += "<" + std::string(name);
    for (const auto& attribute : attributes) log += " " + attribute.name + "=" + attribute.value;
    log += ">";
  }
  void on_empty_element_tag(std::string_view name, const HtmlAttributes& attributes) override {
    on_start_tag(name, attributes);
    log += "/";
  }
  void on_end_tag(std::string_view name) override { log += "</" + std::string(name) + ">"; }
  void on_text(std::string_view text) override { log += text; }
  std::string log;
};

TEST(FindNoteLinks, CollectsTheTargetsOfLinkElementsOnly) {
  const std::string html = "<p><a href=\"" + APP_LINK + "\">one</a> <A HREF='" + WEB_LINK + "'>two</A>" +
                           "<a href=\"https://www.evernote.com/shard/s1/sh/" + TARGET + "/key\">again</a>" +
                           "<img src=\"https://www.evernote.com/shard/s1/nl/1001/" +
                           "11111111-4e5f-6789-abcd-ef0123456789/\" />" +
                           "<a title=\"" + APP_LINK + "\">not a link</a>" +
                           "evernote:///view/1001/s1/22222222-4e5f-6789-abcd-ef0123456789/ as text</p>";
  EXPECT_EQ(find_note_links(html), (std::set<std::string>{TARGET, OUTSIDE}));
}

TEST(FindNoteLinks, ReadsCharacterReferencesInTheLink) {
  const std::string html = "<a href=\"https://www.evernote.com/Home.action#b=1&amp;n=" + TARGET + "\">x</a>";
  EXPECT_EQ(find_note_links(html), (std::set<std::string>{TARGET}));
}

TEST(FindNoteLinks, NothingInOrdinaryContent) {
  EXPECT_TRUE(find_note_links("<div><a href=\"https://example.com/\">x</a><b>bold</b></div>").empty());
  EXPECT_TRUE(find_note_links("").empty());
  EXPECT_TRUE(find_note_links("<a href=\"javascript:alert('evernote:')\">x</a>").empty());
}

TEST(TokenizeHtmlWithLinks, ReplacesOnlyResolvedNoteLinks) {
  const LocalLinks links = {{TARGET, "../Home/B%20c.md"}, {OUTSIDE, ""}};
  const std::string html = "<a class=\"k\" href=\"" + APP_LINK + "\">one</a><a href=\"" + WEB_LINK +
                           "\">two</a><a href=\"https://example.com/\">three</a><a href=\"" + APP_LINK + "\"/>";
  TokenLog log;
  tokenize_html_with_links(html, links, log);
  EXPECT_EQ(log.log, "<a class=k href=../Home/B%20c.md>one</a><a href=" + WEB_LINK +
                         ">two</a><a href=https://example.com/>three</a><a href=../Home/B%20c.md>/");
}

TEST(TokenizeHtmlWithLinks, ConvertersWriteTheLocalLinks) {
  const LocalLinks links = {{TARGET, "../Other%20Notebook/Title.md"}, {OUTSIDE, ""}};
  const std::string html = "<div>See <a href=\"" + APP_LINK + "\">Title</a> and <a href=\"" + WEB_LINK +
                           "\">elsewhere</a>.</div>";
  EXPECT_EQ(html_to_markdown(html, links),
            "See [Title](../Other%20Notebook/Title.md) and [elsewhere](" + WEB_LINK + ").\n");
  EXPECT_EQ(html_to_gfm(html, links).markdown,
            "See [Title](../Other%20Notebook/Title.md) and [elsewhere](" + WEB_LINK + ").\n");
  EXPECT_EQ(sanitize_html(html, links), "<div>See <a href=\"../Other%20Notebook/Title.md\">Title</a> and <a href=\"" +
                                            WEB_LINK + "\">elsewhere</a>.</div>");
  // Without links the converters leave every note link as written.
  EXPECT_NE(html_to_markdown(html).find("[Title](" + APP_LINK + ")"), std::string::npos);
}

}  // namespace
}  // namespace varnholt
