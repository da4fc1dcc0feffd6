#include "varnholt/common/cli_app_util.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <string>

#include "varnholt/common/config.h"

namespace varnholt {
namespace {

TEST(GetTimeTxt, FormatsMinutesAndHours) {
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
  unsetenv("INSIDE_DOCKER_CONTAINER");
  EXPECT_FALSE(is_inside_docker());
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
    ProgressBar bar(4, 8);
    for (int i = 0; i < 4; ++i) bar.update();
  }
  const std::string& text = capture.text();
  EXPECT_EQ(text.substr(0, 15), "\r[        ]  0/");
  EXPECT_NE(text.find("\r[####    ]  2/4"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\r[########]  4/4\n")) << text;
}

TEST(ProgressBar, WithoutTotalShowsTheCountOnly) {
  ProgressCapture capture;
  {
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

// A prompt answered by a child process on a pseudo-terminal. `answers` are typed one
// by one, each after the question has shown once more.
struct PtyPrompt {
  std::string screen;   // everything the terminal displayed
  std::string result;   // the answer, or "ERR:" and the message, then "|echo=0/1"
  int status = 0;
};

PtyPrompt prompt_on_pty(bool hide_input, const std::vector<std::string>& answers) {
  int result_pipe[2];
  EXPECT_EQ(pipe(result_pipe), 0);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    close(result_pipe[0]);
    std::string result;
    try {
      result = prompt("Password", hide_input);
    } catch (const ProgramTerminatedError& e) {
      result = std::string("ERR:") + e.what();
    }
    termios state{};
    tcgetattr(STDIN_FILENO, &state);
    result += (state.c_lflag & ECHO) ? "|echo=1" : "|echo=0";
    (void)!write(result_pipe[1], result.data(), result.size());
    _exit(0);
  }
  close(result_pipe[1]);
  PtyPrompt run;
  std::size_t questions_seen = 0;
  std::size_t typed = 0;
  char buffer[256];
  for (;;) {
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    run.screen.append(buffer, static_cast<std::size_t>(n));
    std::size_t count = 0;
    for (std::size_t at = run.screen.find("Password: "); at != std::string::npos;
         at = run.screen.find("Password: ", at + 1)) {
      ++count;
    }
    if (count > questions_seen && typed < answers.size()) {
      questions_seen = count;
      (void)!write(master, answers[typed].data(), answers[typed].size());
      ++typed;
    }
  }
  waitpid(pid, &run.status, 0);
  close(master);
  char result[256];
  ssize_t n;
  while ((n = read(result_pipe[0], result, sizeof result)) > 0) run.result.append(result, static_cast<std::size_t>(n));
  close(result_pipe[0]);
  return run;
}

TEST(Prompt, HiddenInputIsNotEchoedAndEmptyAnswersAskAgain) {
  const PtyPrompt run = prompt_on_pty(true, {"\n", "s3cret pass\n"});
  EXPECT_EQ(run.result, "s3cret pass|echo=1");
  EXPECT_EQ(run.screen.find("s3cret"), std::string::npos) << run.screen;
  EXPECT_NE(run.screen.find("Password: \r\nPassword: "), std::string::npos) << run.screen;
}

TEST(Prompt, VisibleInputIsEchoedAndEndOfInputAborts) {
  const PtyPrompt visible = prompt_on_pty(false, {"alice\n"});
  EXPECT_EQ(visible.result, "alice|echo=1");
  EXPECT_NE(visible.screen.find("Password: alice"), std::string::npos) << visible.screen;

  const PtyPrompt ended = prompt_on_pty(true, {"\x04"});
  EXPECT_EQ(ended.result, "ERR:Aborted!|echo=1");
}

TEST(Prompt, CtrlCDuringHiddenInputRestoresTheEcho) {
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    prompt("Password", true);
    _exit(0);
  }
  std::string screen;
  char buffer[256];
  while (screen.find("Password: ") == std::string::npos) {
    const ssize_t n = read(master, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    screen.append(buffer, static_cast<std::size_t>(n));
  }
  (void)!write(master, "\x03", 1);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
  termios state{};
  ASSERT_EQ(tcgetattr(master, &state), 0);
  EXPECT_TRUE(state.c_lflag & ECHO);
  close(master);
}

}  // namespace
}  // namespace varnholt

namespace varnholt {
namespace {

// The build's byte step: byte i of n XOR (n - i), then Base64.
std::string scramble(const std::string& plain) {
  static const char* ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes = plain;
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ (bytes.size() - i));
  std::string encoded;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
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
  if (*config::API_DATA_EVERNOTE != '\0' || *config::API_DATA_YINXIANG != '\0') {
    GTEST_SKIP() << "this build carries built-in credentials";
  }
  for (const char* backend : {"evernote", "china"}) {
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
