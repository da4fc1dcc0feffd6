/*
 * Checks the UTF-8 helpers with tables of input and expected result: decoding whole strings or one
 * character, repairing, encoding, classifying spaces and cutting to a byte limit. Whole-string
 * decoding and repair share one rule for invalid input, a U+FFFD mark for each maximal invalid
 * part, while decoding a single character returns nothing instead. Encoding puts the same mark in
 * place of values that are not valid code points.
 */
#include "varnholt/common/utf8_util.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace varnholt {
namespace {

TEST(DecodeUtf8, GivesCodePointsAndReplacesInvalidBytes) {
  // A literal is split where a following letter such as b would be read as part of the hex escape.
  // 0xC0 can never start a sequence, so it and the byte after it get a mark each, whereas E2 9C is
  // a valid beginning and gets one for both.
  const std::pair<std::string, std::u32string> cases[] = {
      {"abc", U"abc"},
      {"caf\xc3\xa9", U"caf\u00e9"},
      {"\xe2\x9c\x93", U"\u2713"},
      {"\xf0\x9f\x98\x80!", U"\U0001F600!"},
      {"a\xff" "b", U"a\uFFFDb"},
      {"\xc3", U"\uFFFD"},                       // truncated sequence
      {"\xe2\x9c" "x", U"\uFFFDx"},              // the start of a sequence alone: one mark
      {"\xc0\xaf", U"\uFFFD\uFFFD"},             // overlong form of '/'
      {"\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD"},   // UTF-16 surrogate
      {"\xf4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
      {std::string("nul\0in", 6), std::u32string(U"nul\0in", 6)},
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(decode_utf8(bytes), expected) << bytes;
}

TEST(RepairUtf8, ReplacesEachMaximalInvalidSubpart) {
  // The mark appears here as its bytes EF BF BD. Strings with a zero byte need an explicit length,
  // or they would end there.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                                        // truncated sequence: one mark
      {"\xF0\x9F\x98" "A", "\xEF\xBF\xBD" "A"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                            // overlong form
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},            // surrogate
      {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                            // lone continuation bytes
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(repair_utf8(input), expected);
}

TEST(DecodeUtf8Char, GivesOneCharacterOrNothing) {
  // Characters start at bytes 0, 1, 3 and 6; the stray 0xFF is at 10 and the cut-off sequence at
  // 11.
  const std::string text = "a\xc3\xa9\xe2\x9c\x93\xf0\x9f\x98\x80\xff\xe2\x9c";
  const struct {
    std::size_t pos;
    std::optional<DecodedChar> expected;
  } cases[] = {
      {0, DecodedChar{U'a', 1}}, {1, DecodedChar{0xE9, 2}}, {3, DecodedChar{0x2713, 3}},
      {6, DecodedChar{0x1F600, 4}}, {10, std::nullopt} /* no lead byte */, {11, std::nullopt} /* truncated */,
      {2, std::nullopt} /* continuation byte */,
  };
  for (const auto& [pos, expected] : cases) {
    const auto decoded = decode_utf8_char(text, pos);
    // Stops on a mismatch, since the lines below read expected whenever decoded holds a value.
    ASSERT_EQ(decoded.has_value(), expected.has_value()) << pos;
    if (!decoded) continue;
    EXPECT_EQ(decoded->code_point, expected->code_point) << pos;
    EXPECT_EQ(decoded->length, expected->length) << pos;
  }
}

TEST(AppendUtf8, EncodesCodePoints) {
  std::string out;
  for (const char32_t cp : {U'A', U'\u00e9', U'\u20ac', U'\U0001F600', char32_t{0xD800}, char32_t{0x110000}}) {
    append_utf8(out, cp);
  }
  EXPECT_EQ(out, "A\u00e9\u20ac\U0001F600\uFFFD\uFFFD");
}

TEST(IsUnicodeSpace, KnowsTheSpaceCharacters) {
  for (const char32_t c : {U' ', U'\t', U'\n', char32_t{0x1C}, char32_t{0x85}, char32_t{0xA0}, char32_t{0x3000},
                           char32_t{0x2028}, char32_t{0x200A}}) {
    EXPECT_TRUE(is_unicode_space(c)) << static_cast<unsigned>(c);
  }
  // 0x200B directly follows the accepted 0x200A, so it marks the upper edge of that range.
  for (const char32_t c : {U'a', U'_', char32_t{0x200B}, char32_t{0xFEFF}, char32_t{0xFFFD}}) {
    EXPECT_FALSE(is_unicode_space(c)) << static_cast<unsigned>(c);
  }
}

TEST(Utf8Prefix, NeverEndsInsideACharacter) {
  const std::string text = "ab\xe4\xb8\xad\xe6\x96\x87";  // "ab" and two three-byte characters
  // The three-byte characters fill bytes 2 to 4 and 5 to 7. A limit of 4 would split the first, so
  // the result falls back to "ab"; 7 falls back to 5 bytes.
  const std::pair<std::size_t, std::string> cases[] = {
      {0, ""}, {2, "ab"}, {3, "ab"}, {4, "ab"}, {5, "ab\xe4\xb8\xad"}, {7, "ab\xe4\xb8\xad"}, {8, text}, {100, text},
  };
  for (const auto& [max_bytes, expected] : cases) EXPECT_EQ(utf8_prefix(text, max_bytes), expected) << max_bytes;
}

}  // namespace
}  // namespace varnholt
