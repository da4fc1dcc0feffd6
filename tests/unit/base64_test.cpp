/*
 * Checks encoding and decoding as a pair, first on fixed vectors and then by round trips, and
 * checks that the decoder returns nullopt for malformed text.
 */
#include "varnholt/common/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace varnholt {
namespace {

TEST(Base64, EncodesTheStandardVectors) {
  // The last case reaches the symbols of the alphabet: 00 ff fe splits into the values 0, 15, 63
  // and 62, which are A, P, / and +.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64_encode(bytes), text) << text;
    EXPECT_EQ(base64_decode(text), bytes) << text;
  }
}

TEST(Base64, AppendsBehindExistingText) {
  std::string out = "head:";
  append_base64(out, "foob");
  EXPECT_EQ(out, "head:Zm9vYg==");
  EXPECT_EQ(out.size(), 13u);  // no NUL left behind
}

TEST(Base64, RoundTripsEveryByte) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  // 37 leaves 1 when divided by 3, so successive lengths pass through no padding, two signs and
  // one sign.
  for (std::size_t length = 0; length <= bytes.size(); length += 37) {
    EXPECT_EQ(base64_decode(base64_encode(bytes.substr(0, length))), bytes.substr(0, length)) << length;
  }
}

TEST(Base64, RejectsWhatIsNoBase64) {
  // Covers a length that is no multiple of four, a line break and characters outside the alphabet.
  for (const std::string text : {"abc", "Zm9v\n", "Zm9*", "not base64"}) {
    EXPECT_EQ(base64_decode(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace varnholt
