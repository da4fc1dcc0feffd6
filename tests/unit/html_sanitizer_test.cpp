/*
 * Compares the exact output of sanitize_html with a table of expected strings, one row per input
 * fragment. The first table holds note markup whose meaning has to survive, the second script,
 * event handlers and embedded content that have to go. The expected strings follow the sanitizer's
 * own way of writing tags, so a change in its quoting or escaping breaks rows even where a browser
 * would show the same page.
 */
#include "varnholt/export/html_sanitizer.h"

#include <gtest/gtest.h>

#include <string>

namespace varnholt {
namespace {

// Attribute values are decoded and written again rather than copied: single quotes become double
// ones, and the reference &#39; comes back as &#x27;. A self-closed br gets a space before its
// slash, while an hr without a slash stays without one. A comment vanishes but the spaces around
// it stay, hence the two spaces in the last row.
TEST(HtmlSanitizer, KeepsNoteMarkupAsItReads) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"<div>Hi</div>", "<div>Hi</div>"},
      {"<div style=\"color: red\"><b>x</b> &amp; y &lt;z&gt;</div>", "<div style=\"color: red\"><b>x</b> &amp; y &lt;z&gt;</div>"},
      {"<img src=\"../../images/a.png\" />", "<img src=\"../../images/a.png\" />"},
      {"<a href=\"../../attachments/R&amp;D.pdf\">R&amp;D.pdf</a>", "<a href=\"../../attachments/R&amp;D.pdf\">R&amp;D.pdf</a>"},
      {"<br/><hr>", "<br /><hr>"},
      {"<a href='https://x.test/?a=1&amp;b=2' title='it&#39;s'>l</a>",
       "<a href=\"https://x.test/?a=1&amp;b=2\" title=\"it&#x27;s\">l</a>"},
      {"<img src=\"data:image/png;base64,AAAA\">", "<img src=\"data:image/png;base64,AAAA\">"},
      {"<style>p > a { color: red }</style>", "<style>p > a { color: red }</style>"},
      {"a < b <!-- c --> d", "a &lt; b  d"},
  };
  for (const auto& [html, expected] : cases) EXPECT_EQ(sanitize_html(html), expected) << html;
}

// An iframe or object goes with all it contains, but a self-closed iframe, an embed or a meta must
// not swallow the text after it. For a script URL only the attribute goes and the link text stays.
// The scheme is recognised in any letter case, after references are resolved and with white space
// ignored, so java&#x09;script: counts as javascript:.
TEST(HtmlSanitizer, RemovesEverythingThatRunsScript) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a<script>alert(1)</script>b", "ab"},
      {"a<SCRIPT src=x.js></SCRIPT>b<script/>c", "abc"},
      {"<svg><script>alert(1)</script><circle r=\"1\" onload=\"alert(2)\"/></svg>", "<svg><circle r=\"1\" /></svg>"},
      {"<img src=x onerror=alert(1)>", "<img src=\"x\">"},
      {"<div OnClick=\"x()\" onmouseover='y()'>t</div>", "<div>t</div>"},
      {"<iframe srcdoc=\"<script>alert(1)</script>\"><b>in</b></iframe>after", "after"},
      {"<iframe src=\"javascript:alert(1)\"/>x", "x"},
      {"<object data=\"x.swf\"><param name=a value=b><b>fallback</b></object><embed src=\"y.swf\">z", "z"},
      {"<a href=\"javascript:alert(1)\">link</a>", "<a>link</a>"},
      {"<a href=\" \tJaVa\nScRiPt:alert(1)\">l</a>", "<a>l</a>"},
      {"<a href=\"java&#x09;script:alert(1)\">l</a>", "<a>l</a>"},
      {"<a href=\"vbscript:msgbox(1)\">l</a><a href=\"data:text/html,<script>alert(1)</script>\">d</a>",
       "<a>l</a><a>d</a>"},
      {"<form action=\"javascript:alert(1)\"><button formaction=\"javascript:x\">b</button></form>",
       "<form><button>b</button></form>"},
      {"<svg><a xlink:href=\"javascript:alert(1)\">x</a></svg>", "<svg><a>x</a></svg>"},
      {"<meta http-equiv=\"refresh\" content=\"0;url=javascript:alert(1)\"><base href=\"javascript:x\"/>"
       "<link rel=\"import\" href=\"x.html\">t",
       "t"},
      // what the browser sees after the rewrite is what the tokens said, so no markup
      // hidden in an attribute value or a comment comes back to life
      {"<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>",
       "<noscript><p title=\"&lt;/noscript&gt;&lt;img src=x onerror=alert(1)&gt;\"></noscript>"},
      {"<!-- --!><img src=x onerror=alert(1)> -->t", "t"},
      {"<a href=\"javascript&colon;alert(1)\">l</a>", "<a href=\"javascript&amp;colon;alert(1)\">l</a>"},
      {"<svg><style><img src=x onerror=alert(1)></style></svg>",
       "<svg><style>&lt;img src=x onerror=alert(1)&gt;</style></svg>"},
      {"<div \"onerror\"=x x<y=1>t</div>", "<div>t</div>"},
      {"<img src=x onerror=alert(1)", "&lt;img src=x onerror=alert(1)"},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the streamed input tells which row
  // failed.
  for (const auto& [html, expected] : cases) EXPECT_EQ(sanitize_html(html), expected) << html;
}

}  // namespace
}  // namespace varnholt
