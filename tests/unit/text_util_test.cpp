/*
 * Pins white-space trimming and HTML escaping to exact results, including Unicode spaces that take
 * several bytes.
 */
#include "varnholt/export/text_util.h"

#include <gtest/gtest.h>

namespace varnholt {
namespace {

TEST(TextUtil, TrimsUnicodeWhiteSpace) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\n", ""},
      {" a b ", "a b"},
      {"\u00a0x\u3000", "x"},
      {"\u2028x\u2029\u200a", "x"},
      {"\xa0x\xa0", "\xa0x\xa0"},  // lone continuation bytes are no white space
      {"\xc3\xa9 ", "\xc3\xa9"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(trim_space(text), expected) << text;
  EXPECT_TRUE(contains_space("a\u00a0b"));
  // The literal is split because the b would otherwise be read as a further hex digit of the
  // escape.
  EXPECT_FALSE(contains_space("a\xc3\xa9" "b"));
}

TEST(TextUtil, EscapesHtml) {
  // Quotes stay as they are in text, while the attribute form below escapes both kinds.
  EXPECT_EQ(escape_html_text("<a href=\"x\">'&'</a>"), "&lt;a href=\"x\"&gt;'&amp;'&lt;/a&gt;");
  EXPECT_EQ(escape_html_attr("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&#x27;&amp;&#x27;&lt;/a&gt;");
}

}  // namespace
}  // namespace varnholt
