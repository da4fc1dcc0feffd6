#include "varnholt/desktop/data_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../support/desktop_home.h"
#include "../support/file_fixtures.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;
using testing::DesktopHome;
using testing::ScopedEnv;

TEST(DataFolderTest, DataFolderIsCreatedUnderXdgDataHome) {
  DesktopHome home;
  EXPECT_FALSE(fs::exists(home.data_dir()));
  EXPECT_EQ(user_data_dir(), home.data_dir());
  EXPECT_TRUE(fs::is_directory(home.data_dir()));
}

TEST(DataFolderTest, WithoutXdgDataHomeTheFolderIsUnderLocalShare) {
  DesktopHome home;
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv xdg("XDG_DATA_HOME", value);
    EXPECT_EQ(user_data_dir(), home.home() / ".local" / "share" / "Varnholt");
  }
}

TEST(DataFolderTest, AFolderThatCannotBeCreatedFallsBackToDotVarnholt) {
  DesktopHome home;
  // A file where the data folder's parent should be: creating the folder fails.
  testing::write_text(home.root() / "blocked", "not a folder");
  ScopedEnv xdg("XDG_DATA_HOME", (home.root() / "blocked").c_str());
  EXPECT_EQ(user_data_dir(), home.home() / ".varnholt");
  EXPECT_TRUE(fs::is_directory(home.home() / ".varnholt"));
}

TEST(DataFolderTest, NoFolderAtAllIsAnError) {
  DesktopHome home;
  testing::write_text(home.root() / "blocked", "not a folder");
  ScopedEnv xdg("XDG_DATA_HOME", (home.root() / "blocked").c_str());
  ScopedEnv no_home("HOME", (home.root() / "blocked").c_str());
  EXPECT_THROW(user_data_dir(), fs::filesystem_error);
}

TEST(DataFolderTest, DatabaseNamesResolve) {
  DesktopHome home;
  const fs::path cwd = fs::current_path();
  const struct {
    std::string name;
    fs::path expected;
  } cases[] = {
      {"notes.db", home.data_dir() / "notes.db"},
      {"./notes.db", home.data_dir() / "notes.db"},
      {"~/notes.db", home.home() / "notes.db"},
      {"backups/notes.db", fs::path("backups/notes.db")},
      {"/srv/backup/notes.db", fs::path("/srv/backup/notes.db")},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_database_path(c.name), c.expected) << c.name;
  EXPECT_EQ(fs::current_path(), cwd);
}

TEST(DataFolderTest, FoldersOfThePageResolveUnderTheDataFolder) {
  DesktopHome home;
  EXPECT_EQ(resolve_data_folder_path("backup"), home.data_dir() / "backup");
  EXPECT_EQ(resolve_data_folder_path("~/Exports"), home.home() / "Exports");
  EXPECT_EQ(resolve_data_folder_path("/tmp/x"), fs::path("/tmp/x"));
}

TEST(DataFolderTest, TildeExpandsOnlyAtTheStart) {
  DesktopHome home;
  EXPECT_EQ(expand_user("~"), home.home());
  EXPECT_EQ(expand_user("~/a/b"), home.home() / "a" / "b");
  EXPECT_EQ(expand_user("a/~/b"), fs::path("a/~/b"));
  EXPECT_EQ(expand_user("~other/x"), fs::path("~other/x"));
}

TEST(DataFolderTest, TheSourceTreeIsTheResourceRootOfABuildTreeProgram) {
  EXPECT_EQ(resource_root(), repo_root());
  EXPECT_TRUE(fs::exists(repo_root() / "frontend" / "dist" / "index.html"));
}

}  // namespace
}  // namespace varnholt
