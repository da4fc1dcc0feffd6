#pragma once
// Test helper: a home folder and a data folder of their own for desktop tests. HOME and
// XDG_DATA_HOME point into a fresh temporary folder while the object lives.

#include <filesystem>
#include <string>

#include "scoped_env.h"
#include "storage_fixtures.h"

namespace varnholt::testing {

class DesktopHome {
 public:
  DesktopHome()
      : _home("HOME", (_dir.path() / "home").c_str()), _xdg("XDG_DATA_HOME", (_dir.path() / "xdg").c_str()) {
    std::filesystem::create_directories(_dir.path() / "home");
  }
  std::filesystem::path home() const { return _dir.path() / "home"; }
  // Where the desktop's data folder is expected.
  std::filesystem::path data_dir() const { return _dir.path() / "xdg" / "Varnholt"; }
  const std::filesystem::path& root() const { return _dir.path(); }

 private:
  TempDir _dir;
  ScopedEnv _home;
  ScopedEnv _xdg;
};

}  // namespace varnholt::testing
