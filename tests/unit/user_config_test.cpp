/*
 * Checks the settings store through its file on disk: location, exact JSON text, damaged content,
 * and cycles of reading, changing and saving. Each test creates a DesktopHome before it asks for a
 * path, then puts raw bytes in place with write_text or saves through the store. Results are
 * compared either as raw text, which pins the format, or as the value read_user_config returns.
 * Warnings are matched word for word through LogCapture, so rewording a message breaks these
 * tests.
 */
#include "varnholt/desktop/user_config.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../support/desktop_home.h"
#include "../support/file_fixtures.h"
#include "../support/log_capture.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;
using testing::DesktopHome;
using testing::read_text;
using testing::write_text;

TEST(UserConfigTest, TheFileIsUserConfigJsonInTheDataFolder) {
  DesktopHome home;
  EXPECT_EQ(user_config_path(), home.data_dir() / "user_config.json");
}

TEST(UserConfigTest, FileFormKeepsOrderAndNonAsciiWithoutFinalLineFeed) {
  DesktopHome home;
  UserConfig config = UserConfig::object();
  config["outputDir"] = "/home/ana/Exporte";
  config["use_system_ssl_ca"] = false;
  config["export"] = {{"notebooks_filter", "Küche, 日記"}, {"export_md", true}};
  config["scheduler"] = UserConfig::object();
  config["list"] = UserConfig::array();
  config["count"] = 3;
  write_user_config(config);
  // The whole text is compared, so key order, two-space indents and the missing final line feed
  // all count. Sorted keys would put "count" first; here it stays last, where it was added.
  EXPECT_EQ(read_text(user_config_path()),
            "{\n"
            "  \"outputDir\": \"/home/ana/Exporte\",\n"
            "  \"use_system_ssl_ca\": false,\n"
            "  \"export\": {\n"
            "    \"notebooks_filter\": \"Küche, 日記\",\n"
            "    \"export_md\": true\n"
            "  },\n"
            "  \"scheduler\": {},\n"
            "  \"list\": [],\n"
            "  \"count\": 3\n"
            "}");
}

TEST(UserConfigTest, AnEmptyObjectIsWrittenOnOneLine) {
  DesktopHome home;
  write_user_config(UserConfig::object());
  EXPECT_EQ(read_text(user_config_path()), "{}");
}

TEST(UserConfigTest, UnreadableContentReadsAsAnEmptyObjectWithAWarning) {
  DesktopHome home;
  testing::LogCapture log(LogLevel::WARNING);
  EXPECT_EQ(read_user_config(), UserConfig::object());  // missing: no warning
  EXPECT_TRUE(log.records().empty());
  const std::string warning = "The settings file " + user_config_path().string() +
                              " holds no readable settings (damaged, not JSON or nested too deeply); it is read as "
                              "empty and kept aside at the next save.";
  // Valid JSON whose top level is not an object, such as [1, 2] or 42, must be treated just like
  // broken syntax.
  for (const std::string content : {"not json at all", "{\"a\": 1", "[1, 2]", "\"text\"", "42", "null", ""}) {
    write_text(user_config_path(), content);
    EXPECT_EQ(read_user_config(), UserConfig::object()) << content;
    EXPECT_EQ(log.messages(LogLevel::WARNING), std::vector<std::string>{warning}) << content;
    // Without this the next round would find two warnings where exactly one is expected.
    log.clear();
  }
  // A FIFO in its place is read at once, without waiting for a writer, as no settings.
  fs::remove(user_config_path());
  // mkfifo fails if the path exists, hence the removal just before. Going on without the FIFO
  // would only test a missing file, which gives no warning.
  ASSERT_EQ(mkfifo(user_config_path().c_str(), 0600), 0);
  EXPECT_EQ(read_user_config(), UserConfig::object());
  EXPECT_EQ(log.messages(LogLevel::WARNING), std::vector<std::string>{warning});
}

// A save over a damaged file first moves it aside, so that what it held is not lost; a
// readable file is simply replaced, and a later damaged one replaces the earlier copy.
TEST(UserConfigTest, ASaveKeepsADamagedFileAside) {
  DesktopHome home;
  testing::LogCapture log(LogLevel::WARNING);
  fs::path kept = user_config_path();
  // += extends the file name itself, giving user_config.json.damaged; / would name an entry below
  // it.
  kept += ".damaged";
  // The second round damages the file again while the first copy still exists, so it shows that
  // the newer copy wins: kept ends as "[1, 2]".
  for (const std::string damaged : {"{\"outputDir\": \"/home/ana/Ex", "[1, 2]"}) {
    write_text(user_config_path(), damaged);
    // The change starts from an empty object, since damaged content reads as empty; the result
    // therefore holds "count" alone.
    update_user_config([](UserConfig& config) { config["count"] = 1; });
    EXPECT_EQ(read_user_config(), (UserConfig{{"count", 1}})) << damaged;
    EXPECT_EQ(read_text(kept), damaged);
    // Only the last message is checked, because the log is not cleared between rounds and may hold
    // earlier warnings.
    EXPECT_EQ(log.messages(LogLevel::WARNING).back(), "The damaged settings file was kept as " + kept.string() + ".");
  }
  // Drops the warnings of the loop, so that the final check covers only the save over a readable
  // file.
  log.clear();
  write_user_config(UserConfig{{"count", 2}});
  EXPECT_EQ(read_text(kept), "[1, 2]") << "a readable file is replaced, not kept";
  EXPECT_TRUE(log.records().empty());
}

TEST(UserConfigTest, AnUpdateKeepsTheOrderOfStoredKeysAndAppendsNewOnes) {
  DesktopHome home;
  // The stored keys are deliberately not in alphabetical order. Replacing "alpha", even by a value
  // of another type, must leave it in second place, while "new" goes to the end.
  write_text(user_config_path(), "{\"zeta\": 1, \"alpha\": {\"x\": true}, \"mid\": \"m\"}");
  update_user_config([](UserConfig& config) {
    config["alpha"] = "replaced";
    config["new"] = 2;
  });
  EXPECT_EQ(read_text(user_config_path()),
            "{\n  \"zeta\": 1,\n  \"alpha\": \"replaced\",\n  \"mid\": \"m\",\n  \"new\": 2\n}");
}

TEST(UserConfigTest, AFailedChangeLeavesTheStoredFileAsItWas) {
  DesktopHome home;
  write_user_config(UserConfig{{"kept", true}});
  EXPECT_THROW(update_user_config([](UserConfig& config) {
                 // The value is altered before the throw, so the test would notice if a
                 // half-finished change reached the file.
                 config["kept"] = false;
                 throw std::runtime_error("change failed");
               }),
               std::runtime_error);
  EXPECT_EQ(read_user_config(), (UserConfig{{"kept", true}}));
  // No temporary file is left beside the configuration and its lock file.
  EXPECT_EQ(testing::files_in(home.data_dir()), (std::set<std::string>{"user_config.json", "user_config.json.lock"}));
}

TEST(UserConfigTest, AWriteThatCannotReplaceTheFileFails) {
  DesktopHome home;
  // Makes user_config.json itself a directory with an entry inside, which a file cannot replace.
  // The entry also shows afterwards that the failed save removed nothing.
  fs::create_directories(user_config_path() / "in-the-way");
  EXPECT_THROW(write_user_config(UserConfig{{"a", 1}}), fs::filesystem_error);
  EXPECT_TRUE(fs::is_directory(user_config_path() / "in-the-way"));
}

TEST(UserConfigTest, ConcurrentUpdatesLoseNoChange) {
  DesktopHome home;
  constexpr int THREADS = 4;
  constexpr int UPDATES = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // t is captured by value, because the loop goes on changing it while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < UPDATES; ++i) {
        update_user_config([t](UserConfig& config) {
          const std::string key = "thread" + std::to_string(t);
          // A missing key counts as 0, so the first update stores 1 and the 25th stores 25. If two
          // cycles overlapped, one would overwrite the other's increment and a total would fall
          // short.
          config[key] = config.value(key, 0) + 1;
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const UserConfig config = read_user_config();
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(config.value("thread" + std::to_string(t), 0), UPDATES);
}

// Two processes (two windows, or a window of another version) saving at once: each cycle
// holds the file against the other, so every key of both survives.
TEST(UserConfigTest, TwoProcessesSavingAtOnceLoseNoKey) {
  DesktopHome home;
  constexpr int CHILDREN = 2;
  constexpr int SAVES = 60;
  std::vector<pid_t> children;
  for (int c = 0; c < CHILDREN; ++c) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int status = 0;
      // An exception must not escape into the child's copy of the test runner; it becomes exit
      // status 1, which the parent checks.
      try {
        for (int i = 0; i < SAVES; ++i) {
          update_user_config([&](UserConfig& config) { config["p" + std::to_string(c) + "-" + std::to_string(i)] = i; });
        }
      } catch (...) {
        status = 1;
      }
      // Ends the child without running destructors, so its copy of home is not torn down while the
      // parent and the other child still use the folder. It also keeps the child from continuing
      // the loop and forking again.
      _exit(status);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal fails here too, not just one that reported an error.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const UserConfig config = read_user_config();
  for (int c = 0; c < CHILDREN; ++c) {
    for (int i = 0; i < SAVES; ++i) {
      const std::string key = "p" + std::to_string(c) + "-" + std::to_string(i);
      // -1 is never saved, so a lost key cannot pass for the value 0 of the first save.
      EXPECT_EQ(config.value(key, -1), i) << key;
    }
  }
  // Two children with 60 keys each give 120; a larger size would mean stray keys.
  EXPECT_EQ(config.size(), static_cast<std::size_t>(CHILDREN * SAVES));
}

}  // namespace
}  // namespace varnholt
