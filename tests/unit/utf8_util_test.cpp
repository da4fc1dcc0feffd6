#include "varnholt/common/utf8_util.h"

#include <gtest/gtest.h>

namespace varnholt {
namespace {

TEST(DecodeUtf8, GivesCodePointsAndReplacesInvalidBytes) {
  const std::pair<std::string, std::u32string> cases[] = {
      {"abc", U"abc"},
      {"caf\xc3\xa9", U"caf\u00e9"},
      {"\xe2\x9c\x93", U"\u2713"},
      {"\xf0\x9f\x98\x80!", U"\U0001F600!"},
      {"a\xff" "b", U"a\uFFFDb"},
      {"\xc3", U"\uFFFD"},                       // truncated sequence
      {"\xe2\x9c" "x", U"\uFFFD\uFFFDx"},        // lead and continuation byte alone
      {"\xc0\xaf", U"\uFFFD\uFFFD"},             // overlong form of '/'
      {"\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD"},   // UTF-16 surrogate
      {"\xf4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
      {std::string("nul\0in", 6), std::u32string(U"nul\0in", 6)},
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(decode_utf8(bytes), expected) << bytes;
}

}  // namespace
}  // namespace varnholt
