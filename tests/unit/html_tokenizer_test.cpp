/*
 * Checks tokenize_html through a handler that records its callbacks, and unescape_html and
 * find_attribute by direct calls. trace_of gives each fragment a fresh TraceHandler and joins the
 * recorded lines, so the order of the callbacks is compared along with their content. The tables
 * also fix what becomes of malformed input, such as an unfinished tag or an unknown reference.
 */
#include "varnholt/export/html_tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnholt {
namespace {

// Writes every token as one line: "S:name a=v", "E:name" or "T:text"; adjacent
// pieces of text are joined so the trace does not depend on how text is chunked.
class TraceHandler : public HtmlTokenHandler {
 public:
  // Values arrive with their references resolved. An attribute without a value and one with an
  // empty value both trace as a name followed by a bare equals sign.
  void on_start_tag(std::string_view name, const HtmlAttributes& attributes) override {
    std::string line = "S:" + std::string(name);
    for (const auto& attribute : attributes) line += " " + attribute.name + "=" + attribute.value;
    lines.push_back(line);
  }
  void on_end_tag(std::string_view name) override { lines.push_back("E:" + std::string(name)); }
  void on_text(std::string_view text) override {
    // Only the last line is looked at, so a tag between two texts keeps them apart, while a
    // dropped comment does not: a and b around one give T:ab.
    if (!lines.empty() && lines.back().starts_with("T:")) {
      lines.back() += text;
    } else {
      lines.push_back("T:" + std::string(text));
    }
  }
  std::vector<std::string> lines;
};

// The trace is read as soon as tokenize_html returns, so text left over from an unfinished tag
// must have been reported by then.
std::string trace_of(std::string_view html) {
  TraceHandler handler;
  tokenize_html(html, handler);
  std::string trace;
  for (const auto& line : handler.lines) trace += line + "\n";
  return trace;
}

// A self-closed tag reports a start and an end, but an img without a slash reports only a start,
// so handlers can't count on a matching end. Script and style content is plain text up to its own
// end tag. An unfinished tag turns into text, whereas an unfinished comment swallows the rest.
TEST(HtmlTokenizer, ReportsTagsAndTextAsTabled) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"<P Class=x>Hi</P>", "S:p class=x\nT:Hi\nE:p\n"},
      {"<br/>", "S:br\nE:br\n"},
      {"<br />x", "S:br\nE:br\nT:x\n"},
      {"<img src='a b.png' alt=\"A &amp; B\">", "S:img src=a b.png alt=A & B\n"},
      {"<input disabled checked=>", "S:input disabled= checked=\n"},
      {"<a href=u?x=1&amp;y=2>l</a>", "S:a href=u?x=1&y=2\nT:l\nE:a\n"},
      {"a<!-- c -->b", "T:ab\n"},
      {"<!DOCTYPE html><?xml x?>t", "T:t\n"},
      {"<![CDATA[x]]>y", "T:y\n"},
      {"<!-->a", "T:a\n"},
      {"a < b > c", "T:a < b > c\n"},
      {"x <3 y", "T:x <3 y\n"},
      {"</>z</ 1>", "T:z\n"},
      {"<script>if (a<b && c) {}</script>", "S:script\nT:if (a<b && c) {}\nE:script\n"},
      {"<STYLE>p > a {}</Style >", "S:style\nT:p > a {}\nE:style\n"},
      {"<script>x", "S:script\nT:x\n"},
      {"<div", "T:<div\n"},
      {"<a href=\"x>y", "T:<a href=\"x>y\n"},
      {"</div", "T:</div\n"},
      {"<!-- open", ""},
      {"<en-media hash=\"ab\" type=\"image/png\"/>", "S:en-media hash=ab type=image/png\nE:en-media\n"},
  };
  for (const auto& [html, expected] : cases) EXPECT_EQ(trace_of(html), expected) << html;
}

// Zero, surrogates and numbers past the last code point (1114112 is 0x110000) become U+FFFD.
// Number 150 follows HTML's Windows-1252 mapping to an en dash. A known name counts without its
// semicolon, even as a prefix: &notit; gives the not sign followed by it;.
TEST(HtmlTokenizer, ResolvesCharacterReferences) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"&lt;&gt;&amp;&quot;&apos;", "<>&\"'"},
      {"&nbsp;", "\u00a0"},
      {"&eacute;&Eacute;", "\u00e9\u00c9"},
      {"&#65;&#x42;&#X43;", "ABC"},
      {"&#128512;", "\U0001F600"},
      {"&#0;&#xD800;&#1114112;", "\uFFFD\uFFFD\uFFFD"},
      {"&#150;", "\u2013"},
      {"&#1;x", "x"},
      {"AT&T", "AT&T"},
      {"&unknown;", "&unknown;"},
      {"&amp", "&"},
      {"&copy 2024", "\u00a9 2024"},
      {"&notit;", "\u00acit;"},
      {"&ampx", "&x"},
      {"& ;&#;&#x;", "& ;&#;&#x;"},
      {"&hellip;", "\u2026"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(unescape_html(text), expected) << text;
}

TEST(HtmlTokenizer, FindsFirstAttributeOfName) {
  const HtmlAttributes attributes{{"href", "a"}, {"href", "b"}};
  // A null result has to end the test here, because the next line dereferences the pointer.
  ASSERT_NE(find_attribute(attributes, "href"), nullptr);
  EXPECT_EQ(*find_attribute(attributes, "href"), "a");
  EXPECT_EQ(find_attribute(attributes, "src"), nullptr);
}

}  // namespace
}  // namespace varnholt
