/*
 * Runs escape_control_characters over a table of inputs and compares whole results, which fixes
 * both what is escaped and what passes unchanged.
 */
#include "varnholt/common/terminal_text.h"

#include <gtest/gtest.h>

#include <string>

namespace varnholt {
namespace {

TEST(EscapeControlCharacters, ControlCharactersBecomeVisibleEscapes) {
  struct Case {
    std::string text;
    bool keep_line_breaks;
    std::string expected;
  };
  // keep_line_breaks spares newline and tab but not carriage return, as the two rows with the same
  // input show. The nul row gives its length, since construction from a bare literal would stop at
  // the nul.
  const Case cases[] = {
      {"plain title", false, "plain title"},
      {"\x1b]0;owned\x07 and \x1b[2J", false, "\\x1b]0;owned\\x07 and \\x1b[2J"},
      {"two\nlines\tand\rreturn", false, "two\\x0alines\\x09and\\x0dreturn"},
      {"two\nlines\tand\rreturn", true, "two\nlines\tand\\x0dreturn"},
      {std::string("nul\0byte", 8), false, "nul\\x00byte"},
      {"del\x7f", false, "del\\x7f"},
      // C1 CSI (U+009B) is escaped; other non-ASCII text is kept whole.
      {"csi\xc2\x9b" "2J caf\xc3\xa9 \xe2\x82\xac \xc2\xa0", false, "csi\\u009b2J caf\xc3\xa9 \xe2\x82\xac \xc2\xa0"},
      {"ends in \xc2", false, "ends in \xc2"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_control_characters(c.text, c.keep_line_breaks), c.expected) << c.text;
}

}  // namespace
}  // namespace varnholt
