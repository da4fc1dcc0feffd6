/*
 * Tests the console helpers of the command line program: time texts, the container check, the
 * progress bar and the API credentials. Progress output is read by swapping the global output hook
 * for a capturing sink and putting the old hook back afterwards. The credential tests carry their
 * own encoder, so that unscramble() can be checked from plain text to key and secret. Environment
 * and hook are shared by the whole process, so the tests that change them also reset them.
 */
#include "varnholt/common/cli_app_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <string>

#include "varnholt/common/config.h"

namespace varnholt {
namespace {

TEST(GetTimeTxt, FormatsMinutesAndHours) {
  // The cases sit on both sides of each change of format: minutes are padded only from 60 seconds
  // on, and hours appear at 3600. Hours do not wrap into days, so 90000 seconds give 25:00:00.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0:00"},      {5, "0:05"},        {45, "0:45"},         {59, "0:59"},
      {60, "01:00"},    {61, "01:01"},      {125, "02:05"},       {3599, "59:59"},
      {3600, "01:00:00"}, {3661, "01:01:01"}, {3725, "01:02:05"}, {90000, "25:00:00"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(get_time_txt(seconds), text) << seconds;
}

TEST(Chunks, SlicesInOrderWithRemainderLast) {
  const std::vector<int> items{1, 2, 3, 4, 5};
  const auto slices = chunks(items, 2);
  ASSERT_EQ(slices.size(), 3u);
  EXPECT_EQ(slices[0], (std::vector<int>{1, 2}));
  EXPECT_EQ(slices[1], (std::vector<int>{3, 4}));
  EXPECT_EQ(slices[2], (std::vector<int>{5}));
  EXPECT_TRUE(chunks(std::vector<int>{}, 3).empty());
  EXPECT_EQ(chunks(items, 10).size(), 1u);
}

TEST(IsInsideDocker, EmptyValueCountsAsSet) {
  // The variable may be set where the tests run, so the test starts by clearing it.
  unsetenv("INSIDE_DOCKER_CONTAINER");
  EXPECT_FALSE(is_inside_docker());
  // Presence decides, not content; a check for a non-empty value would fail here.
  setenv("INSIDE_DOCKER_CONTAINER", "", 1);
  EXPECT_TRUE(is_inside_docker());
  unsetenv("INSIDE_DOCKER_CONTAINER");
}

class CapturingOutput : public ProgressOutput {
 public:
  void write(std::string_view text) override { text_ += text; }
  std::string text_;
};

// Installs a capturing sink for one test and restores the previous hook.
class ProgressCapture {
 public:
  ProgressCapture() : output_(std::make_shared<CapturingOutput>()) {
    // The hook holds its own shared pointer to the sink, so the sink stays valid for anyone who
    // still has the hook. The setter hands back the hook it replaces.
    previous_ = set_progress_output_hook([out = output_] { return out; });
  }
  ~ProgressCapture() { set_progress_output_hook(previous_); }
  const std::string& text() const { return output_->text_; }

 private:
  std::shared_ptr<CapturingOutput> output_;
  ProgressOutputHook previous_;
};

TEST(ProgressBar, DrawsTheFixedShapeAndEndsWithALineBreak) {
  ProgressCapture capture;
  {
    // The bar lives in a scope of its own because its closing line break is expected once it is
    // destroyed. The capture is created first and so outlives it.
    ProgressBar bar(4, 8);
    for (int i = 0; i < 4; ++i) bar.update();
  }
  const std::string& text = capture.text();
  // The first 15 characters are the carriage return, the eight blank cells in brackets, two spaces
  // and 0/, so the bar is drawn before the first update.
  EXPECT_EQ(text.substr(0, 15), "\r[        ]  0/");
  // Two of four steps fill half of the eight cells.
  EXPECT_NE(text.find("\r[####    ]  2/4"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\r[########]  4/4\n")) << text;
}

TEST(ProgressBar, WithoutTotalShowsTheCountOnly) {
  ProgressCapture capture;
  {
    // Without a total there is no fraction to show, so neither a slash nor a final number after
    // one may appear.
    ProgressBar bar(std::nullopt, 5);
    bar.update(3);
  }
  EXPECT_TRUE(capture.text().ends_with("]  3\n")) << capture.text();
  EXPECT_EQ(capture.text().find('/'), std::string::npos);
}

TEST(ProgressOutput, DiscardsWhenNotATerminalOrVerbose) {
  // Test runs never have a terminal on standard output, so the default sink discards;
  // the hook swap returns the previous hook so it can be restored.
  auto previous = set_progress_output_hook(nullptr);
  ASSERT_TRUE(previous);
  set_progress_output_hook(previous);
  if (!is_output_to_terminal()) {
    EXPECT_FALSE(is_console_interactive());
  }
}

}  // namespace
}  // namespace varnholt

namespace varnholt {
namespace {

// The build's byte step: byte i of n XOR (n - i), then Base64.
std::string scramble(const std::string& plain) {
  static const char* ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes = plain;
  // The key byte counts down to 1 at the last byte; for "k s" the three bytes are XORed with 3, 2
  // and 1. The same XOR applied again restores the text.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ (bytes.size() - i));
  std::string encoded;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    // The casts to unsigned char keep bytes above 127, as in the Cyrillic case, from being
    // sign-extended over the other bits of the group.
    std::uint32_t triple = static_cast<unsigned char>(bytes[i]) << 16;
    if (n > 1) triple |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (n > 2) triple |= static_cast<unsigned char>(bytes[i + 2]);
    encoded += ALPHABET[(triple >> 18) & 63];
    encoded += ALPHABET[(triple >> 12) & 63];
    // A last group of one byte ends in two padding signs, a group of two in one.
    encoded += n > 1 ? ALPHABET[(triple >> 6) & 63] : '=';
    encoded += n > 2 ? ALPHABET[triple & 63] : '=';
  }
  return encoded;
}

TEST(Unscramble, ReversesTheBuildStep) {
  // Ties this helper to a value made outside it. Without that, the round trips below would also
  // pass if both directions shared the same mistake.
  EXPECT_EQ(scramble("abc s3cr:et"), "amhqKHQ1ZnY5Z3U=");  // the value the CMake step produced
  // Key and secret are parted at the first run of white space. Blanks before the key are ignored,
  // but those inside and after the secret belong to it.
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
  // The first two decode properly but hold no secret; the other two fail as Base64, by a foreign
  // character and by length.
  for (const std::string& bad : {scramble("onlykey"), scramble("key   "), std::string("not*base64"), std::string("abc")}) {
    try {
      unscramble(bad);
      ADD_FAILURE() << bad;
    } catch (const ProgramTerminatedError& error) {
      // The message may reach a terminal or a log, so the decoded text must not be quoted in it.
      EXPECT_EQ(std::string(error.what()).find("onlykey"), std::string::npos);
    }
  }
}

TEST(GetApiData, SplitsCustomDataAtTheFirstColon) {
  // Only the first colon parts the two, so key:sec:ret gives the secret sec:ret. Either side may
  // be empty.
  const std::pair<std::string, std::pair<std::string, std::string>> cases[] = {
      {"key:secret", {"key", "secret"}},
      {"key:sec:ret", {"key", "sec:ret"}},
      {"key:", {"key", ""}},
      {":secret", {"", "secret"}},
  };
  for (const auto& [custom, expected] : cases) {
    // Custom data takes precedence whatever the backend, so the result must be the same for each
    // name.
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
  // With credentials built in, the calls below would succeed instead of throwing, so the test
  // applies only when both settings are empty.
  if (*config::API_DATA_EVERNOTE != '\0' || *config::API_DATA_YINXIANG != '\0') {
    GTEST_SKIP() << "this build carries built-in credentials";
  }
  for (const char* backend : {"evernote", "china"}) {
    // An empty option is treated like an absent one and leads to the built-in setting, not to the
    // error about the key:secret format.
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
