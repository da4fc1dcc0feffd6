/*
 * Pins html_to_markdown and md_link_dest to exact strings. Two tests run tables of inputs and
 * results; the third checks white space rules on one fragment full of empty blocks. Conversion
 * results end in one line feed even when the input is empty.
 */
#include "varnholt/export/html_to_markdown.h"

#include <gtest/gtest.h>

#include <string>

namespace varnholt {
namespace {

// Link text is gathered until the end tag and written there as one piece. With a link inside a
// link the inner one ends first, so [y](i) comes out ahead of [xz](o), which has gathered the text
// from both sides of it. A link whose text is blank shows its address instead.
TEST(HtmlToMarkdown, ConvertsElementsAsTabled) {
  // Runs of line feeds shrink to two even inside a code fence: the four between a and b in the pre
  // row become two. Non-breaking spaces at the ends of the document are trimmed like ordinary
  // ones.
  const std::pair<std::string_view, std::string_view> cases[] = {
      // lists: every ordered item is "1.", nested lists are flat
      {"<ol><li>a</li><li>b</li></ol>", "1. a\n1. b\n"},
      {"<ul><li>a</li><li>b</li></ul>", "- a\n- b\n"},
      {"<li>loose</li>", "- loose\n"},
      {"<ul><li>a<ol><li>b</li></ol></li><li>c</li></ul>", "- a\n\n1. b\n- c\n"},
      {"<ol><li>a</li></ol><li>b</li>", "1. a\n- b\n"},
      // headings and blocks
      {"<h2>Plan</h2><div>x</div>", "## Plan\n\nx\n"},
      {"<h1>A</h1><h6>F</h6>", "# A\n\n###### F\n"},
      {"<p>one</p><p>two</p>", "one\n\ntwo\n"},
      {"a<br>b<br/>c", "a\nb\nc\n"},
      {"<h7>x</h7>", "x\n"},
      // emphasis and code
      {"<b>x</b> <strong>y</strong> <i>z</i> <em>w</em>", "**x** **y** *z* *w*\n"},
      {"use <code>ls</code> now", "use `ls` now\n"},
      {"<pre><code>x</code></pre>", "```\nx\n```\n"},
      {"<pre>a\n\n\n\nb</pre>", "```\na\n\nb\n```\n"},
      {"</pre>x", "```\nx\n"},
      // links and images
      {"<a href=\"u\">text</a>", "[text](u)\n"},
      {"<a href=\"a b\">t</a>", "[t](<a b>)\n"},
      {"<a href=\"f(1)\">t</a>", "[t](<f(1)>)\n"},
      {"<a href=\"u\"><b>x</b></a>", "****[x](u)\n"},
      {"<a href=\"u\"></a>", "[u](u)\n"},
      {"<a href=\"u\">  </a>", "[u](u)\n"},
      {"<a>t</a>", "[t]()\n"},
      {"</a>", "[]()\n"},
      {"<a href=\"o\">x<a href=\"i\">y</a>z</a>", "[y](i)[xz](o)\n"},
      {"<img src=\"../../images/a.png\" />", "![](../../images/a.png)\n"},
      {"<img alt=\"A\" src=\"p q.png\">", "![A](<p q.png>)\n"},
      // text stays as it is, references resolved, unknown elements drop out; only a "<"
      // outside code stays escaped, so that no Markdown viewer reads it as HTML
      {"a*b_c &lt;d&gt;", "a*b_c &lt;d>\n"},
      {"<code>a&lt;b</code> <pre>&lt;x&gt;</pre>", "`a<b` \n\n```\n<x>\n```\n"},
      {"<a href=\"u\">&lt;b&gt;</a>", "[&lt;b>](u)\n"},
      {"<span>x</span><table><tr><td>y</td></tr></table>", "xy\n"},
      {"<!-- note -->x", "x\n"},
      // white space rules
      {"", "\n"},
      {"   ", "\n"},
      {"<div><div><div>x</div></div></div>", "x\n"},
      {"x<br><br><br><br>y", "x\n\ny\n"},
      {"&nbsp;x&nbsp;", "x\n"},
  };
  for (const auto& [html, expected] : cases) EXPECT_EQ(html_to_markdown(html), expected) << html;
}

TEST(HtmlToMarkdown, NeverTwoEmptyLinesAndOneFinalLineFeed) {
  // Empty blocks, an empty code block and three breaks stand next to each other here, so that the
  // line feeds they each ask for would pile up if they were simply added together.
  const std::string html = "<div><br/></div><p></p><div><div>a</div></div><pre></pre><br><br><br><ul><li>b</li></ul>";
  const std::string md = html_to_markdown(html);
  EXPECT_EQ(md.find("\n\n\n"), std::string::npos) << md;
  // ASSERT ends the test here on an empty string, on which back() and front() must not be called.
  ASSERT_FALSE(md.empty());
  EXPECT_EQ(md.back(), '\n');
  EXPECT_NE(md[md.size() - 2], '\n');
  EXPECT_NE(md.front(), '\n');
}

// Markdown ends a bare destination at a space, and a lone parenthesis would upset the link's own
// closing one, so such URLs go inside angle brackets. A tab and a non-breaking space count as
// white space too, and an empty URL stays empty without brackets.
TEST(HtmlToMarkdown, LinkDestinations) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"https://x.test/a", "https://x.test/a"},
      {"a b", "<a b>"},
      {"a\tb", "<a\tb>"},
      {"a\u00a0b", "<a\u00a0b>"},
      {"a(b", "<a(b>"},
      {"a)b", "<a)b>"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(md_link_dest(url), expected) << url;
}

}  // namespace
}  // namespace varnholt
