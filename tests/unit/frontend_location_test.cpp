/*
 * Checks where the desktop window finds its page and icon, and the switch for debug mode. The page
 * is a file URL into the source tree unless an environment variable names a development server.
 * Each ScopedEnv has to stay alive while the function that reads its variable is called.
 */
#include "varnholt/desktop/frontend_location.h"

#include <gtest/gtest.h>

#include "../support/scoped_env.h"
#include "varnholt/desktop/data_folder.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

TEST(FrontendLocationTest, FileUrlsPercentEncodeWhatIsNoUrlCharacter) {
  const struct {
    const char* path;
    const char* url;
  } cases[] = {
      {"/opt/varnholt/index.html", "file:///opt/varnholt/index.html"},
      {"/home/Ana Lima/Varnholt #1/index.html", "file:///home/Ana%20Lima/Varnholt%20%231/index.html"},
      {"/home/jürgen/100%/a?b.html", "file:///home/j%C3%BCrgen/100%25/a%3Fb.html"},
  };
  // Encoding works on UTF-8 bytes, so ü becomes the two escapes %C3%BC. The percent sign is
  // escaped as well, or 100% would be read as the start of an escape; slashes stay.
  for (const auto& c : cases) EXPECT_EQ(file_url(c.path), c.url);
}

TEST(FrontendLocationTest, ThePageOfTheSourceTreeUnlessADevelopmentServerIsNamed) {
  {
    ScopedEnv dev("VARNHOLT_WEBUI_DEV_URL", nullptr);
    EXPECT_EQ(default_frontend_url(), file_url(repo_root() / "frontend" / "dist" / "index.html"));
  }
  {
    // A variable that is set but empty counts as not naming a server.
    ScopedEnv dev("VARNHOLT_WEBUI_DEV_URL", "");
    EXPECT_TRUE(default_frontend_url().starts_with("file:///"));
  }
  ScopedEnv dev("VARNHOLT_WEBUI_DEV_URL", "http://localhost:5173/?x=1");
  EXPECT_EQ(default_frontend_url(), "http://localhost:5173/?x=1");
}

TEST(FrontendLocationTest, TheIconLiesBesideThePage) {
  const auto icon = get_icon_path();
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(*icon, repo_root() / "frontend" / "dist" / "logo.png");
}

TEST(FrontendLocationTest, DebugModeSwitch) {
  const struct {
    const char* value;
    bool on;
  } cases[] = {{"1", true}, {"on", true},  {"YES", true},  {"True", true}, {"2", false},
               {"", false}, {"no", false}, {" yes", false}, {nullptr, false}};
  // Letter case is ignored but blanks are not trimmed, so "YES" switches it on and " yes" does
  // not.
  for (const auto& c : cases) {
    ScopedEnv debug("VARNHOLT_GUI_DEBUG", c.value);
    EXPECT_EQ(is_gui_debug_enabled(), c.on) << (c.value ? c.value : "(missing)");
  }
}

}  // namespace
}  // namespace varnholt
