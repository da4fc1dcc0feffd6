#include "varnholt/desktop/desktop_logging.h"

#include <gtest/gtest.h>

#include <regex>

#include "../support/desktop_home.h"
#include "../support/file_fixtures.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;
using testing::DesktopHome;
using testing::read_text;
using testing::ScopedEnv;

LogRecord record(LogLevel level, const std::string& message, const std::string& details = "") {
  return LogRecord{"varnholt.note_synchronizer", level, message, std::chrono::system_clock::now(), details, ""};
}

TEST(DesktopLoggingTest, LogLevelNames) {
  const struct {
    const char* text;
    LogLevel expected;
  } cases[] = {
      {"  debug  ", LogLevel::DEBUG}, {"DEBUG", LogLevel::DEBUG},        {"info", LogLevel::INFO},
      {"warn", LogLevel::WARNING},    {"Warning", LogLevel::WARNING},    {"error", LogLevel::ERROR},
      {"critical", LogLevel::CRITICAL}, {"fatal", LogLevel::CRITICAL},   {"NOTSET", LogLevel::DEBUG},
      {"", LogLevel::INFO},           {"verbose", LogLevel::INFO},       {"10", LogLevel::INFO},
      {"   ", LogLevel::INFO},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_log_level_setting(c.text), c.expected) << '"' << c.text << '"';
  EXPECT_EQ(parse_log_level_setting("nonsense", LogLevel::ERROR), LogLevel::ERROR);
}

TEST(DesktopLoggingTest, PageAndFileFormats) {
  const LogRecord plain = record(LogLevel::INFO, "Sync completed");
  EXPECT_EQ(LevelNameFormatter().format(plain), "INFO: Sync completed");
  EXPECT_EQ(LevelNameFormatter().format(record(LogLevel::ERROR, "Unhandled error", "std::runtime_error: boom")),
            "ERROR: Unhandled error\nstd::runtime_error: boom");
  const std::string line = LogFileFormatter().format(plain);
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \| INFO \| varnholt\.note_synchronizer \| Sync completed)")))
      << line;
}

TEST(DesktopLoggingTest, DefaultLogFile) {
  DesktopHome home;
  const struct {
    const char* gui;
    const char* general;
    fs::path expected;
  } cases[] = {
      {nullptr, nullptr, home.data_dir() / "varnholt.log"},
      {"", "", home.data_dir() / "varnholt.log"},
      {"/var/log/gui.log", "/var/log/general.log", "/var/log/gui.log"},
      {"", "/var/log/general.log", "/var/log/general.log"},
      {"~/logs/gui.log", nullptr, home.home() / "logs" / "gui.log"},
      {nullptr, "~/general.log", home.home() / "general.log"},
  };
  for (const auto& c : cases) {
    ScopedEnv gui("VARNHOLT_GUI_LOG_FILE", c.gui);
    ScopedEnv general("VARNHOLT_LOG_FILE", c.general);
    EXPECT_EQ(default_log_file(), c.expected);
  }
}

class RotationTest : public ::testing::Test {
 protected:
  fs::path log_file() const { return _home.root() / "logs" / "varnholt.log"; }
  fs::path copy(int n) const { return fs::path(log_file().string() + "." + std::to_string(n)); }
  // A handler whose records are exactly the message plus a line feed.
  class MessageOnly : public LogFormatter {
   public:
    std::string format(const LogRecord& r) const override { return r.message; }
  };
  std::unique_ptr<RotatingFileHandler> handler(std::uint64_t max_bytes) {
    fs::create_directories(log_file().parent_path());
    return std::make_unique<RotatingFileHandler>(LogLevel::DEBUG, log_file(), std::make_unique<MessageOnly>(),
                                                 max_bytes);
  }
  DesktopHome _home;
};

TEST_F(RotationTest, TheFileAppearsWithTheFirstRecord) {
  auto h = handler(1024);
  EXPECT_FALSE(fs::exists(log_file()));
  h->emit(record(LogLevel::INFO, "first"));
  EXPECT_EQ(read_text(log_file()), "first\n");
}

TEST_F(RotationTest, RotatesBeforeARecordThatWouldReachTheLimit) {
  auto h = handler(100);
  const std::string line(49, 'a');  // 50 bytes with its line feed
  h->emit(record(LogLevel::INFO, line));
  h->emit(record(LogLevel::INFO, std::string(48, 'b')));  // 99 bytes: still below the limit
  EXPECT_FALSE(fs::exists(copy(1)));
  h->emit(record(LogLevel::INFO, "c"));  // 99 + 2 would reach 100
  EXPECT_EQ(read_text(copy(1)), line + "\n" + std::string(48, 'b') + "\n");
  EXPECT_EQ(read_text(log_file()), "c\n");
}

TEST_F(RotationTest, KeepsThreeOldFilesNewestFirst) {
  auto h = handler(10);
  for (const char* message : {"one", "two", "three", "four", "five", "six"}) {
    h->emit(record(LogLevel::INFO, std::string(message) + "-----"));  // each record fills a file
  }
  EXPECT_EQ(read_text(log_file()), "six-----\n");
  EXPECT_EQ(read_text(copy(1)), "five-----\n");
  EXPECT_EQ(read_text(copy(2)), "four-----\n");
  EXPECT_EQ(read_text(copy(3)), "three-----\n");
  EXPECT_FALSE(fs::exists(copy(4)));
}

TEST_F(RotationTest, AnExistingFileCountsTowardsTheLimit) {
  testing::write_text(log_file(), std::string(95, 'x'));
  auto h = handler(100);
  h->emit(record(LogLevel::INFO, "next-record"));
  EXPECT_EQ(read_text(copy(1)), std::string(95, 'x'));
  EXPECT_EQ(read_text(log_file()), "next-record\n");
}

TEST_F(RotationTest, TheDefaultLimitIsFiveMebibytes) { EXPECT_EQ(LOG_FILE_MAX_BYTES, 5'242'880u); }

TEST(DesktopLoggingSetupTest, LogsToThePageAndTheFileAndAnnouncesTheFile) {
  DesktopHome home;
  ScopedEnv level("VARNHOLT_GUI_LOG_LEVEL", " warn ");
  ScopedEnv file("VARNHOLT_GUI_LOG_FILE", nullptr);
  ScopedEnv general("VARNHOLT_LOG_FILE", nullptr);
  const LogLevel previous = get_log_level();
  PageQueues queues;
  setup_logging(queues);
  get_logger("note_synchronizer").info("not shown at WARNING");
  get_logger("note_synchronizer").warning("Rate limit reached");
  clear_log_handlers();
  set_log_level(previous);

  const auto lines = queues.log.take_all();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "INFO: log file: " + (home.data_dir() / "varnholt.log").string());
  EXPECT_EQ(lines[1], "WARNING: Rate limit reached");
  const std::string text = read_text(home.data_dir() / "varnholt.log");
  EXPECT_NE(text.find(" | WARNING | varnholt.note_synchronizer | Rate limit reached\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("not shown"), std::string::npos);
}

// The activity panel shows what the user did and what the tasks say; the bridge's calls
// and the traces of failures are for the log file.
TEST(DesktopLoggingSetupTest, TheFileOnlyRecordsStayOutOfThePage) {
  DesktopHome home;
  ScopedEnv level("VARNHOLT_GUI_LOG_LEVEL", nullptr);
  ScopedEnv file("VARNHOLT_GUI_LOG_FILE", nullptr);
  ScopedEnv general("VARNHOLT_LOG_FILE", nullptr);
  const LogLevel previous = get_log_level();
  PageQueues queues;
  setup_logging(queues);
  queues.log.take_all();
  file_only_logger().info("get_user_config called");
  desktop_logger().info("Scheduler shutdown on window close");
  clear_log_handlers();
  set_log_level(previous);

  EXPECT_EQ(queues.log.take_all(), std::vector<std::string>{"INFO: Scheduler shutdown on window close"});
  const std::string text = read_text(home.data_dir() / "varnholt.log");
  EXPECT_NE(text.find(" | INFO | gui_webview.calls | get_user_config called\n"), std::string::npos) << text;
}

TEST(DesktopLoggingSetupTest, AnUnusableLogFolderFallsBackToTheHomeFolder) {
  DesktopHome home;
  testing::write_text(home.root() / "blocked", "a file, not a folder");
  ScopedEnv file("VARNHOLT_GUI_LOG_FILE", (home.root() / "blocked" / "sub" / "gui.log").c_str());
  ScopedEnv level("VARNHOLT_GUI_LOG_LEVEL", nullptr);
  const LogLevel previous = get_log_level();
  PageQueues queues;
  setup_logging(queues);
  clear_log_handlers();
  set_log_level(previous);
  const auto lines = queues.log.take_all();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "INFO: log file: " + (home.home() / ".varnholt" / "varnholt.log").string());
}

}  // namespace
}  // namespace varnholt
