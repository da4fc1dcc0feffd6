/*
 * Checks the ASCII-only string helpers against tables of input and expected output. The inputs mix
 * characters that border the letter ranges with UTF-8 and high bytes, so a version that follows
 * the locale or decodes UTF-8 would fail here.
 */
#include "varnholt/common/ascii_util.h"

#include <gtest/gtest.h>

namespace varnholt {
namespace {

TEST(ToLowerAscii, LowersAsciiLettersOnly) {
  // '@' and '[' border A to Z, and the backtick and '{' border a to z, so a range that is off by
  // one would change them. The NUL case needs its explicit length, or the string would end after
  // the A.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Image/JPEG", "image/jpeg"},
      {"AZaz09@[`{", "azaz09@[`{"},
      {"\xc3\x89T\xc3\x89", "\xc3\x89t\xc3\x89"},  // "ÉTÉ": only the ASCII letter changes
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(to_lower_ascii(text), expected) << text;
}

TEST(ToUpperAscii, UppersAsciiLettersOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"post", "POST"},
      {"azAZ09@[`{", "AZAZ09@[`{"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9T\xc3\xa9"},  // "été": only the ASCII letter changes
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(to_upper_ascii(text), expected) << text;
}

TEST(TrimAsciiSpace, RemovesAsciiWhiteSpaceAtBothEndsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\n\r\f\v", ""},
      {"\t debug \n", "debug"},
      {"a b", "a b"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // no-break space is not ASCII white space
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(trim_ascii_space(text), expected) << text;
  // 0x85 and 0xa0 count as white space in Latin-1, but must not count here.
  for (const char c : std::string("azAZ09_\x85\xa0")) EXPECT_FALSE(is_ascii_space(c)) << int(c);
  for (const char c : std::string("azAZ09")) EXPECT_TRUE(is_ascii_alnum(c)) << c;
  for (const char c : std::string("_-. \xc3")) EXPECT_FALSE(is_ascii_alnum(c)) << int(c);
}

TEST(IsAsciiControl, C0RangeAndDeleteOnly) {
  // The length 8 is needed because the literal starts with a NUL and would otherwise make an empty
  // string.
  for (const char c : std::string("\0\x01\x07\t\n\x1b\x1f\x7f", 8)) EXPECT_TRUE(is_ascii_control(c)) << int(c);
  for (const char c : std::string(" ~aZ0\x80\xc3\xff")) EXPECT_FALSE(is_ascii_control(c)) << int(c);
}

TEST(LowerHex, TwoDigitsPerByteHighNibbleFirst) {
  EXPECT_EQ(lower_hex(""), "");
  EXPECT_EQ(lower_hex(std::string("\x00\x0f\xa0\xff\x5c", 5)), "000fa0ff5c");
}

}  // namespace
}  // namespace varnholt
