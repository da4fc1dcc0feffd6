/*
 * Raises real SIGINTs in forked children, because the expected outcome is often the death of the
 * process. in_child returns what the child wrote to a pipe together with its wait status, which
 * shows how far the child got and what ended it. The handler test needs no child: it only compares
 * the installed handlers.
 */
#include "varnholt/cli/interrupt_stop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "varnholt/common/command_context.h"

namespace varnholt {
namespace {

// Runs `body` in a child process; returns what it wrote to the pipe and its wait status.
std::pair<std::string, int> in_child(const std::function<void(int out)>& body) {
  int pipe_fds[2];
  EXPECT_EQ(pipe(pipe_fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    body(pipe_fds[1]);
    // Leaves without running the exit handlers or flushing the stdio buffers inherited from the
    // test program. Exit status 0 then means that the body returned and no signal ended the child.
    _exit(0);
  }
  // The read loop sees the end of the pipe only when every write end is closed, the parent's own
  // copy included.
  close(pipe_fds[1]);
  std::string text;
  char buffer[64];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {text, status};
}

// Writes straight to the pipe without a buffer, so the text is already out when a signal kills the
// child on the next line.
void say(int out, const char* text) { (void)!write(out, text, std::string(text).size()); }

bool ended_by_sigint(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGINT; }

TEST(InterruptStop, OutsideAStopCheckingSectionCtrlCEndsAtOnce) {
  const auto [said, status] = in_child([](int out) {
    InterruptStop interrupts;
    const CommandScope scope(interrupts.bind(CommandContext{}));
    raise(SIGINT);
    say(out, "survived");
  });
  EXPECT_EQ(said, "");
  EXPECT_TRUE(ended_by_sigint(status)) << status;
}

TEST(InterruptStop, FirstCtrlCRequestsAStopAndTheSecondEndsAtOnce) {
  const auto [said, status] = in_child([](int out) {
    InterruptStop interrupts;
    const CommandScope scope(interrupts.bind(CommandContext{}));
    const StopCheckingSection checking;
    raise(SIGINT);
    say(out, "running;");
    // The stop request may show up a little after raise() returns, hence the polling. The deadline
    // turns a lost request into "no stop;" instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!stop_requested() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    say(out, stop_requested() && interrupts.stop_requested() ? "stop requested;" : "no stop;");
    raise(SIGINT);
    say(out, "survived");
  });
  EXPECT_EQ(said, "running;stop requested;");
  EXPECT_TRUE(ended_by_sigint(status)) << status;
}

TEST(InterruptStop, EndBySignalAfterTheCommandUnwound) {
  const auto [said, status] = in_child([](int out) {
    InterruptStop interrupts;
    say(out, "ending;");
    interrupts.end_by_signal();
  });
  EXPECT_EQ(said, "ending;");
  EXPECT_TRUE(ended_by_sigint(status)) << status;
}

TEST(InterruptStop, RestoresThePreviousHandler) {
  struct sigaction before {};
  // With a null new action, sigaction only reads the current handler.
  sigaction(SIGINT, nullptr, &before);
  {
    InterruptStop interrupts;
    struct sigaction during {};
    sigaction(SIGINT, nullptr, &during);
    EXPECT_NE(during.sa_handler, before.sa_handler);
  }
  struct sigaction after {};
  sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace
}  // namespace varnholt
