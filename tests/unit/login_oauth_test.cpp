/*
 * Checks the gate before an OAuth login when standard output is not a terminal: which values of
 * the environment variable open it, and how evernote_login_oauth stops when it is shut. The login
 * test first installs a console context with CommandScope, as the command line would have.
 */
#include "varnholt/app/login_oauth.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "varnholt/cli/console_interaction.h"
#include "varnholt/common/command_context.h"
#include "../support/local_ports.h"
#include "../support/scoped_env.h"
#include "../support/stdout_redirect.h"

namespace varnholt {
namespace {

using testing::free_port;
using testing::ScopedEnv;
using testing::StdoutNotATerminal;

CommandContext console_context() {
  CommandContext context;
  context.interaction = std::make_shared<ConsoleInteraction>();
  return context;
}

TEST(NonTtyAuth, AcceptsOnlyTheKnownYesWords) {
  // Letter case is ignored but spaces are not trimmed, so "TRUE" counts and " 1" does not. The
  // null pointer stands for a variable that is not set.
  const std::pair<const char*, bool> cases[] = {{"1", true},     {"on", true},  {"yes", true}, {"true", true},
                                                {"TRUE", true},  {"Yes", true}, {"2", false},  {"", false},
                                                {"no", false},   {" 1", false}, {nullptr, false}};
  for (const auto& [value, allowed] : cases) {
    const ScopedEnv env("VARNHOLT_ALLOW_NON_TTY_AUTH", value);
    // Streaming a null char pointer is undefined, hence the replacement text.
    EXPECT_EQ(is_non_tty_auth_allowed(), allowed) << (value ? value : "(unset)");
  }
}

TEST(NonTtyAuth, OAuthRefusesWithoutTerminalUnlessAllowed) {
  // The variable is present but holds no yes word, so being set is not enough.
  const ScopedEnv env("VARNHOLT_ALLOW_NON_TTY_AUTH", "2");
  const StdoutNotATerminal redirected;
  const CommandScope console(console_context());
  try {
    evernote_login_oauth("evernote", free_port(), "127.0.0.1", std::string("k:s"));
    // Without this line a login that returned normally would pass the test.
    FAIL() << "no exception";
  } catch (const ProgramTerminatedError& e) {
    EXPECT_STREQ(e.what(), "OAuth requires user input! Set VARNHOLT_ALLOW_NON_TTY_AUTH=1 to allow non-tty OAuth.");
  }
}

}  // namespace
}  // namespace varnholt
