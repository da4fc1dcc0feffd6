/*
 * Checks how missing login details are obtained: prompt_credentials completes a user name and
 * password, and prompt_ota fetches a one-time code. Both take their questions to the interaction
 * in the context that CommandScope installs. Cases without a terminal redirect standard output
 * inside the test process, while the real dialogue runs in a forked child on a pseudo-terminal,
 * with the test typing the answers.
 */
#include "varnholt/app/login_password.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "varnholt/cli/console_interaction.h"
#include "varnholt/common/command_context.h"
#include "../support/scoped_env.h"
#include "../support/scripted_interaction.h"
#include "../support/stdout_redirect.h"

namespace varnholt {
namespace {

using testing::ScopedEnv;
using testing::ScriptedInteraction;
using testing::StdoutNotATerminal;
using Text = std::optional<std::string>;

// Questions on the console, as on the command line.
CommandContext console_context() {
  CommandContext context;
  context.interaction = std::make_shared<ConsoleInteraction>();
  return context;
}

TEST(PromptCredentials, WithoutTerminalBothMustBeGiven) {
  const StdoutNotATerminal redirected;
  const CommandScope console(console_context());
  // An empty string counts as missing, just like an absent value, so each of these five pairs is
  // refused.
  const std::pair<Text, Text> incomplete[] = {
      {"alice", std::nullopt}, {std::nullopt, "pw"}, {"alice", ""}, {"", "pw"}, {std::nullopt, std::nullopt}};
  for (const auto& [user, password] : incomplete) {
    try {
      prompt_credentials(user, password);
      // ADD_FAILURE lets the loop go on with the remaining pairs, where FAIL would leave the test.
      ADD_FAILURE() << "no exception for " << user.value_or("(none)") << "/" << password.value_or("(none)");
    } catch (const ProgramTerminatedError& e) {
      EXPECT_STREQ(e.what(), "--user and --password are required!");
    }
  }
  // With both values given nothing has to be asked, so the missing terminal does not matter.
  const Credentials given = prompt_credentials("alice", "pw");
  EXPECT_EQ(given.username, "alice");
  EXPECT_EQ(given.password, "pw");
}

// prompt_credentials in a child on a pseudo-terminal; `typed` is sent line by line,
// each after the next question has appeared. Returns the screen and "user|password".
std::pair<std::string, std::string> credentials_on_pty(Text user, Text password, const std::vector<std::string>& typed) {
  // The result travels through a pipe of its own, because the terminal carries prompts and echoed
  // input.
  int result_pipe[2];
  EXPECT_EQ(pipe(result_pipe), 0);
  int master = -1;
  // forkpty gives the child the terminal as standard input, output and error. It returns 0 in the
  // child, and the parent talks to that terminal through master.
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    close(result_pipe[0]);
    const CommandScope console(console_context());
    const Credentials c = prompt_credentials(user, password);
    const std::string result = c.username + "|" + c.password;
    (void)!write(result_pipe[1], result.data(), result.size());
    // Ends the child at once; returning would let it run the rest of the tests as a second copy,
    // and exit would flush buffers inherited from the parent.
    _exit(0);
  }
  // The parent must give up its write end, or the last read loop would wait for an end of file
  // that cannot come.
  close(result_pipe[1]);
  std::string screen;
  std::size_t sent = 0;
  char buffer[256];
  for (;;) {
    const ssize_t n = read(master, buffer, sizeof buffer);
    // On Linux reading the master fails with EIO once the child has closed the terminal, so an
    // error ends the dialogue just as an end of file does.
    if (n <= 0) break;
    screen.append(buffer, static_cast<std::size_t>(n));
    // An answer is sent only once a prompt is on the screen. A password typed earlier could be
    // echoed before the child has switched echo off.
    if (sent < typed.size() && screen.ends_with(": ")) {
      (void)!write(master, typed[sent].data(), typed[sent].size());
      ++sent;
    }
  }
  // The result is short enough to wait in the pipe, so the child can end before anyone reads it.
  waitpid(pid, nullptr, 0);
  close(master);
  std::string result;
  ssize_t n;
  while ((n = read(result_pipe[0], buffer, sizeof buffer)) > 0) result.append(buffer, static_cast<std::size_t>(n));
  close(result_pipe[0]);
  return {screen, result};
}

TEST(PromptCredentials, OnATerminalAsksOnlyWhatIsMissing) {
  const auto [only_user, result_user] = credentials_on_pty(std::nullopt, "given-pw", {"bob\n"});
  EXPECT_EQ(result_user, "bob|given-pw");
  EXPECT_NE(only_user.find("Username or Email: "), std::string::npos);
  EXPECT_EQ(only_user.find("Password"), std::string::npos) << only_user;

  // The empty user name is asked for like an absent one. The echoed carol shows that the terminal
  // does echo, which gives the later check for a hidden password its meaning.
  const auto [both, result_both] = credentials_on_pty("", std::nullopt, {"carol\n", "hidden-pw\n"});
  EXPECT_EQ(result_both, "carol|hidden-pw");
  EXPECT_NE(both.find("Username or Email: carol"), std::string::npos) << both;
  EXPECT_NE(both.find("Password: "), std::string::npos) << both;
  EXPECT_EQ(both.find("hidden-pw"), std::string::npos) << "the password was echoed: " << both;
}

TEST(PromptOta, ProviderAnswersWithTheHint) {
  auto person = std::make_shared<ScriptedInteraction>(std::vector<std::string>{std::to_string(123456)});
  CommandContext context;
  context.interaction = person;
  const CommandScope scope(context);
  // Standard output is no terminal here, yet a code is obtained, because the interaction in the
  // context supplies the answer.
  const StdoutNotATerminal redirected;
  EXPECT_EQ(prompt_ota("SMS"), "123456");
  EXPECT_EQ(person->asked(), std::vector<std::string>{"code:SMS"});
}

TEST(PromptOta, WithoutTerminalOrProviderItStops) {
  const CommandScope console(console_context());
  const ScopedEnv env("VARNHOLT_ALLOW_NON_TTY_AUTH", "1");  // the variable alone is not enough
  const StdoutNotATerminal redirected;
  try {
    prompt_ota("");
    FAIL() << "no exception";
  } catch (const ProgramTerminatedError& e) {
    EXPECT_STREQ(e.what(),
                 "Two-factor authentication requires user input! Set VARNHOLT_ALLOW_NON_TTY_AUTH=1 and provide an "
                 "OTA provider.");
  }
}

}  // namespace
}  // namespace varnholt
