/*
 * Checks how API credentials are unpacked from a scrambled setting and from custom "key:secret"
 * text. scramble() makes the input for unscramble() and is first compared with a fixed value, so a
 * mistake shared by both directions cannot go unnoticed. Bad input has to end in
 * ProgramTerminatedError, and the tests look at its message as well as its type.
 */
#include "varnholt/common/api_credentials.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "varnholt/common/config.h"
#include "varnholt/common/varnholt_error.h"

namespace varnholt {
namespace {

// The build's byte step: byte i of n XOR (n - i), then Base64.
std::string scramble(const std::string& plain) {
  static const char* ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes = plain;
  // The mask counts down from the length to 1: in an 11-byte text the first byte 'a' (0x61) is
  // XORed with 11 and becomes 'j' (0x6A).
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ (bytes.size() - i));
  std::string encoded;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // A last group of one or two bytes is padded with '='. Eleven bytes make three full groups and
    // one of two, so 16 characters with one '=' at the end.
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    // The cast to unsigned char stops bytes above 0x7F, as in the Cyrillic case, from being
    // sign-extended over the other bits.
    std::uint32_t triple = static_cast<unsigned char>(bytes[i]) << 16;
    if (n > 1) triple |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (n > 2) triple |= static_cast<unsigned char>(bytes[i + 2]);
    encoded += ALPHABET[(triple >> 18) & 63];
    encoded += ALPHABET[(triple >> 12) & 63];
    encoded += n > 1 ? ALPHABET[(triple >> 6) & 63] : '=';
    encoded += n > 2 ? ALPHABET[triple & 63] : '=';
  }
  return encoded;
}

TEST(Unscramble, ReversesTheBuildStep) {
  EXPECT_EQ(scramble("abc s3cr:et"), "amhqKHQ1ZnY5Z3U=");  // the value the CMake step produced
  // Blanks before the key are dropped and the first run of blanks ends it; the rest is the secret,
  // with its inner and trailing blanks kept.
  const std::pair<std::string, std::pair<std::string, std::string>> cases[] = {
      {"abc s3cr:et", {"abc", "s3cr:et"}},
      {"  key\t\tsecret with blanks ", {"key", "secret with blanks "}},
      {"k s", {"k", "s"}},
      {"ключ секрет", {"ключ", "секрет"}},
  };
  for (const auto& [plain, expected] : cases) {
    const ApiData data = unscramble(scramble(plain));
    EXPECT_EQ(data.key, expected.first) << plain;
    EXPECT_EQ(data.secret, expected.second) << plain;
  }
}

TEST(Unscramble, MalformedSettingsFailWithoutTheSecret) {
  // In turn: no separator, no secret after the blanks, a character outside the Base64 alphabet,
  // and a length that is no multiple of four.
  for (const std::string& bad : {scramble("onlykey"), scramble("key   "), std::string("not*base64"), std::string("abc")}) {
    try {
      unscramble(bad);
      ADD_FAILURE() << bad;
    } catch (const ProgramTerminatedError& error) {
      EXPECT_EQ(std::string(error.what()).find("onlykey"), std::string::npos);
    }
  }
}

TEST(GetApiData, SplitsCustomDataAtTheFirstColon) {
  const std::pair<std::string, std::pair<std::string, std::string>> cases[] = {
      {"key:secret", {"key", "secret"}},
      {"key:sec:ret", {"key", "sec:ret"}},
      {"key:", {"key", ""}},
      {":secret", {"", "secret"}},
  };
  for (const auto& [custom, expected] : cases) {
    // Custom data must give the same result whichever backend is named.
    for (const char* backend : {"evernote", "china", "china:sandbox"}) {
      const ApiData data = get_api_data(backend, custom);
      EXPECT_EQ(data.key, expected.first);
      EXPECT_EQ(data.secret, expected.second);
    }
  }
  try {
    get_api_data("evernote", std::string("no-colon"));
    ADD_FAILURE();
  } catch (const ProgramTerminatedError& error) {
    EXPECT_STREQ(error.what(), "Could not parse custom API data. Use 'key:secret' format.");
  }
}

TEST(GetApiData, EmptyBuiltInSettingNamesTheOption) {
  // With a setting built in, the calls below could succeed, so the test only makes sense when both
  // are empty.
  if (*config::API_DATA_EVERNOTE != '\0' || *config::API_DATA_YINXIANG != '\0') {
    GTEST_SKIP() << "this build carries built-in credentials";
  }
  for (const char* backend : {"evernote", "china"}) {
    // An empty custom value must behave like an absent one, and not fail as text without a colon.
    for (const std::optional<std::string>& custom : {std::optional<std::string>(), std::optional<std::string>("")}) {
      try {
        get_api_data(backend, custom);
        ADD_FAILURE() << backend;
      } catch (const ProgramTerminatedError& error) {
        EXPECT_NE(std::string(error.what()).find("--api-data"), std::string::npos) << error.what();
      }
    }
  }
}

}  // namespace
}  // namespace varnholt
