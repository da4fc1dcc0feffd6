#include "varnholt/common/json_text.h"

#include <gtest/gtest.h>

namespace varnholt {
namespace {

struct EscapeCase {
  std::string text;
  std::string controls_only;
  std::string ascii_only;
};

TEST(AppendJsonEscaped, EscapesPerMode) {
  const EscapeCase cases[] = {
      {"plain text", "plain text", "plain text"},
      {"a\"b\\c", "a\\\"b\\\\c", "a\\\"b\\\\c"},
      {"\n\r\t\b\f", "\\n\\r\\t\\b\\f", "\\n\\r\\t\\b\\f"},
      {std::string("\x01\x1f\x7f\0", 4), "\\u0001\\u001f\x7f\\u0000", "\\u0001\\u001f\\u007f\\u0000"},
      {"caf\xc3\xa9 \xe6\x97\xa5", "caf\xc3\xa9 \xe6\x97\xa5", "caf\\u00e9 \\u65e5"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\\ud83d\\ude00"},
      {"a\xff" "b", "a\xff" "b", "a\\ufffdb"},  // an invalid byte
  };
  for (const auto& c : cases) {
    std::string controls = "[";
    append_json_escaped(controls, c.text, JsonEscape::controls_only);
    EXPECT_EQ(controls, "[" + c.controls_only) << c.text;
    std::string ascii;
    append_json_escaped(ascii, c.text, JsonEscape::ascii_only);
    EXPECT_EQ(ascii, c.ascii_only) << c.text;
  }
}

}  // namespace
}  // namespace varnholt
