/*
 * Drives the console prompt on a real pseudo-terminal, since echo and Ctrl+C handling do not exist
 * on a plain pipe. A forked child asks the question while the parent plays the person, reading the
 * screen and typing through the master side. The answer and the final echo state come back through
 * a separate pipe, apart from what the screen showed.
 */
#include "varnholt/cli/console_interaction.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace varnholt {
namespace {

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
    // Read after the prompt has returned or thrown, so it tells whether the echo was restored.
    termios state{};
    tcgetattr(STDIN_FILENO, &state);
    result += (state.c_lflag & ECHO) ? "|echo=1" : "|echo=0";
    (void)!write(result_pipe[1], result.data(), result.size());
    // Leaves without running the exit handlers copied from the test process.
    _exit(0);
  }
  // The parent must drop its own write end, or the last read loop would never see the end of the
  // pipe.
  close(result_pipe[1]);
  PtyPrompt run;
  std::size_t questions_seen = 0;
  std::size_t typed = 0;
  char buffer[256];
  for (;;) {
    const ssize_t n = read(master, buffer, sizeof buffer);
    // On Linux the read fails once the child has closed its side, so an error is the normal end
    // here.
    if (n <= 0) break;
    run.screen.append(buffer, static_cast<std::size_t>(n));
    std::size_t count = 0;
    // Counts over the whole screen so far, so a question split between two reads is still found.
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

  // Ctrl+D on an empty line is the terminal's end of input.
  const PtyPrompt ended = prompt_on_pty(true, {"\x04"});
  EXPECT_EQ(ended.result, "ERR:Aborted!|echo=1");
}

TEST(Prompt, CtrlCDuringHiddenInputRestoresTheEcho) {
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    prompt("Password", true);
    // Reached only if the prompt returns; a normal exit then fails the signal check.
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
  // The master side still reports the terminal's settings after the child has died.
  ASSERT_EQ(tcgetattr(master, &state), 0);
  EXPECT_TRUE(state.c_lflag & ECHO);
  close(master);
}

}  // namespace
}  // namespace varnholt
