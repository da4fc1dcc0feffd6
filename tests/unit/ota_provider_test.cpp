/*
 * Checks how a one-time code is asked for with a prompt in the page, and what installing the
 * provider does to the environment. The provider finds its window through process-wide state, so a
 * test puts a window in place with WindowScope before calling it. PromptWindow keeps the scripts
 * it was given, which shows the exact call made.
 */
#include "varnholt/desktop/ota_provider.h"

#include <gtest/gtest.h>

#include "../support/scoped_env.h"
#include "varnholt/desktop/page_window.h"

namespace varnholt {
namespace {

using testing::ScopedEnv;

// A page whose window.prompt answers with a fixed value or fails.
class PromptWindow : public PageWindow {
 public:
  explicit PromptWindow(nlohmann::json answer, bool fail = false) : _answer(std::move(answer)), _fail(fail) {}
  nlohmann::json evaluate_js(const std::string& script) override {
    scripts.push_back(script);
    if (_fail) throw ScriptEvaluationError("no page");
    return _answer;
  }
  std::vector<std::string> scripts;

 private:
  nlohmann::json _answer;
  bool _fail;
};

// Installs a window for one test; the process has none otherwise.
class WindowScope {
 public:
  explicit WindowScope(std::shared_ptr<PageWindow> window) { set_page_window(std::move(window)); }
  // Sets null and does not restore an earlier window, so scopes must not be nested: the outer one
  // would lose its window.
  ~WindowScope() { set_page_window(nullptr); }
};

TEST(OtaProviderTest, PromptTexts) {
  EXPECT_EQ(ota_prompt_text("SMS"), "Enter one-time code (SMS):");
  EXPECT_EQ(ota_prompt_text("+49 *** **12"), "Enter one-time code (+49 *** **12):");
  EXPECT_EQ(ota_prompt_text(""), "Enter one-time code:");
}

TEST(OtaProviderTest, AsksThePageAndReturnsItsAnswer) {
  auto window = std::make_shared<PromptWindow>("123456");
  WindowScope scope(window);
  EXPECT_EQ(provider("SMS"), "123456");
  EXPECT_EQ(window->scripts, (std::vector<std::string>{R"(window.prompt("Enter one-time code (SMS):"))"}));
}

TEST(OtaProviderTest, EveryFailureIsTheEmptyCode) {
  // Has to run before the loop installs a window.
  EXPECT_EQ(provider("SMS"), "");  // no window yet
  const struct {
    nlohmann::json answer;
    bool fail;
  } cases[] = {{nullptr, false}, {"", false}, {"123456", true}};
  // A cancelled prompt yields null and a blank one the empty string. The third case has a good
  // answer that is never returned, because evaluate_js throws first.
  for (const auto& c : cases) {
    WindowScope scope(std::make_shared<PromptWindow>(c.answer, c.fail));
    EXPECT_EQ(provider(""), "") << c.answer.dump() << c.fail;
  }
}

TEST(OtaProviderTest, InstallingAllowsLoginsWithoutTerminalUnlessTheVariableExists) {
  {
    ScopedEnv unset("VARNHOLT_ALLOW_NON_TTY_AUTH", nullptr);
    install_ota_provider();
    EXPECT_STREQ(std::getenv("VARNHOLT_ALLOW_NON_TTY_AUTH"), "1");
  }
  // Existence decides, not content: even the empty string keeps the installer from writing 1.
  for (const char* existing : {"", "no", "yes"}) {
    ScopedEnv set("VARNHOLT_ALLOW_NON_TTY_AUTH", existing);
    install_ota_provider();
    EXPECT_STREQ(std::getenv("VARNHOLT_ALLOW_NON_TTY_AUTH"), existing);
  }
}

}  // namespace
}  // namespace varnholt
