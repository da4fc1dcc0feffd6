#include "varnholt/export/html_to_gfm.h"

#include <gtest/gtest.h>

#include <string>

#include "../support/markdown_readers.h"
#include "varnholt/export/html_to_markdown.h"

namespace varnholt {
namespace {

using testing::gfm_structure;

// Each fragment converted and read back by cmark-gfm: the parsed tree must hold the
// fragment's cells, nesting, checkbox states and text.
TEST(HtmlToGfm, ReadsBackAsTheFragmentsStructure) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      // a table with a header row, a "|" in a cell and a cell with a line break
      {"<table><tr><th>Name</th><th>Qty</th></tr><tr><td>Apple</td><td>3</td></tr>"
       "<tr><td>Pear | Quince</td><td>5<br/>6</td></tr></table>",
       R"(table[table_header[table_cell["Name"]table_cell["Qty"]]table_row[table_cell["Apple"]table_cell["3"]])"
       R"(table_row[table_cell["Pear | Quince"]table_cell["5<br>6"]]])"},
      // a table of data rows only: the first row becomes the header; short rows are padded
      {"<table><tbody><tr><td>a</td><td><b>b</b></td></tr><tr><td>c</td></tr></tbody></table>",
       R"(table[table_header[table_cell["a"]table_cell[strong["b"]]]table_row[table_cell["c"]table_cell[]]])"},
      // a checklist written as note lines, with done and open items
      {"<div><en-todo checked=\"true\"/>Buy milk</div><div><en-todo checked=\"false\"/>Call Bob</div>"
       "<div><en-todo/>Pay rent</div>",
       R"(list(bullet)[task(x)[paragraph["Buy milk"]]task( )[paragraph["Call Bob"]]task( )[paragraph["Pay rent"]]])"},
      // a checklist inside a list
      {"<ul><li><en-todo checked=\"true\"/>done</li><li><en-todo/>open</li></ul>",
       R"(list(bullet)[task(x)[paragraph["done"]]task( )[paragraph["open"]]])"},
      // ordered and unordered lists three deep, with real numbers
      {"<ol><li>one<ul><li>a<ol><li>x</li><li>y</li></ol></li><li>b</li></ul></li><li>two</li></ol>",
       R"(list(ordered:1)[item[paragraph["one"]list(bullet)[item[paragraph["a"]list(ordered:1)[item[paragraph["x"]])"
       R"(item[paragraph["y"]]]]item[paragraph["b"]]]]item[paragraph["two"]]])"},
      {"<ol start=\"7\"><li>seven</li><li>eight</li></ol>",
       R"(list(ordered:7)[item[paragraph["seven"]]item[paragraph["eight"]]])"},
      // a quote with a list inside
      {"<blockquote><div>Quoted</div><ul><li>q1</li><li>q2</li></ul></blockquote><div>after</div>",
       R"(block_quote[paragraph["Quoted"]list(bullet)[item[paragraph["q1"]]item[paragraph["q2"]]]]paragraph["after"])"},
      // strikethrough in its three spellings, emphasis, a rule
      {"<div>keep <s>gone</s> <del>old</del> <strike>x</strike> <b>bold</b> <i>it</i></div><hr/><div>end</div>",
       R"(paragraph["keep "strikethrough["gone"]" "strikethrough["old"]" "strikethrough["x"]" "strong["bold"]" ")"
       R"(emph["it"]]thematic_break[]paragraph["end"])"},
      // text that looks like markup stays text
      {"<div>*not em* _no_ [not](a link) `tick` ~tilde~ a|b &amp;lt; &lt;script&gt;alert(1)&lt;/script&gt;</div>",
       R"(paragraph["*not em* _no_ [not](a link) `tick` ~tilde~ a|b &lt; <script>alert(1)</script>"])"},
      {"<div># not a heading</div><div>- not an item</div><div>1. not numbered</div><div>&gt; no quote</div>"
       "<div>---</div><div>+ x</div><div>\\ back</div>",
       R"(paragraph["# not a heading"]paragraph["- not an item"]paragraph["1. not numbered"]paragraph["> no quote"])"
       R"(paragraph["---"]paragraph["+ x"]paragraph["\ back"])"},
      // headings, links, images, code and line breaks as before
      {"<h2>Plan #1</h2><div>see <a href=\"http://x.test/a b\">the <b>site</b></a>, "
       "<a href=\"u\"></a> and <code>a`b</code></div><div>one<br/>two</div>",
       R"(heading["Plan #1"]paragraph["see "link(http://x.test/a b)["the "strong["site"]]", "link(u)["u"]" and `a`b`"])"
       R"(paragraph["one\ntwo"])"},
      {"<pre>line 1\n  line ```2```</pre><div><img src=\"../../images/a b.png\" alt=\"A [x]\"/></div>",
       R"(code_block(line 1
  line ```2```
)paragraph[image(../../images/a b.png)["A [x]"]])"},
      // an encrypted block shows as a placeholder, never its cipher text
      {"<div>before <en-crypt hint=\"pet\" cipher=\"AES\">U2FsdGVkX1+abc==</en-crypt> after</div>",
       "paragraph[\"before \xF0\x9F\x94\x92 Encrypted text (hint: pet) after\"]"},
  };
  for (const auto& [html, expected] : cases) {
    const std::string markdown = html_to_gfm(html).markdown;
    EXPECT_EQ(gfm_structure(markdown), expected) << html << "\n---\n" << markdown;
  }
}

TEST(HtmlToGfm, WritesListsAndTablesAsPeopleWriteThem) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"<ol><li>a<ul><li>b</li></ul></li><li>c</li></ol>", "1. a\n   - b\n2. c\n"},
      {"<div><en-todo checked=\"true\"/>a</div><div><en-todo/>b</div>", "- [x] a\n- [ ] b\n"},
      {"<table><tr><td>a|b</td><td>c</td></tr></table>", "| a\\|b | c |\n| --- | --- |\n"},
      {"<blockquote>q<br/>r</blockquote>", "> q\\\n> r\n"},
      {"<h1>T</h1><div>x</div>", "# T\n\nx\n"},
      {"", "\n"},
      {"<div><br/></div><div></div>", "\n"},
  };
  for (const auto& [html, expected] : cases) EXPECT_EQ(html_to_gfm(html).markdown, expected) << html;
}

TEST(HtmlToGfm, ReportsTheDestinationsItWrote) {
  const auto document = html_to_gfm("<a href=\"../../attachments/a.pdf\">a</a><img src=\"../../images/b.png\"/>");
  EXPECT_EQ(document.destinations,
            (std::set<std::string, std::less<>>{"../../attachments/a.pdf", "../../images/b.png"}));
}

// Escaped markup in a note never becomes live HTML in either style.
TEST(HtmlToMarkdownSafety, EscapedMarkupStaysText) {
  const std::string html =
      "<div>&lt;script&gt;alert(1)&lt;/script&gt; &lt;img src=x onerror=alert(2)&gt;</div>"
      "<ul><li>&lt;iframe src=javascript:alert(3)&gt;</li></ul><a href=\"u\">&lt;b&gt;</a>";
  for (const std::string& markdown : {html_to_markdown(html), html_to_gfm(html).markdown}) {
    const std::string structure = gfm_structure(markdown);
    EXPECT_EQ(structure.find("html_"), std::string::npos) << markdown << "\n" << structure;
    EXPECT_NE(structure.find("<script>alert(1)</script>"), std::string::npos) << structure;
    EXPECT_NE(structure.find("<img src=x onerror=alert(2)>"), std::string::npos) << structure;
  }
}

TEST(GfmLinkDest, ReadsBackAsTheUrl) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"https://x.test/a", "https://x.test/a"},
      {"a b", "<a b>"},
      {"f(1)", "<f(1)>"},
      {"a|b", "a%7Cb"},
      {"a<b> c", "<a\\<b\\> c>"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(gfm_link_dest(url), expected) << url;
  EXPECT_EQ(gfm_structure("[x](" + gfm_link_dest("a<b> (c)") + ")"), R"(paragraph[link(a<b> (c))["x"]])");
}

}  // namespace
}  // namespace varnholt
