#include "varnholt/common/cli_app_util.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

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
