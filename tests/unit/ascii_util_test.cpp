#include "varnholt/common/ascii_util.h"

#include <gtest/gtest.h>

namespace varnholt {
namespace {

TEST(ToLowerAscii, LowersAsciiLettersOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Image/JPEG", "image/jpeg"},
      {"AZaz09@[`{", "azaz09@[`{"},
      {"\xc3\x89T\xc3\x89", "\xc3\x89t\xc3\x89"},  // "ÉTÉ": only the ASCII letter changes
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(to_lower_ascii(text), expected) << text;
}

}  // namespace
}  // namespace varnholt
