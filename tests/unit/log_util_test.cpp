/*
 * Follows a log record from a named logger through the levels to a handler and its formatter.
 * Formatters and level names are tested directly, while the fixture's tests log through get_logger
 * and look at what capture_, a FileHandler or standard error received. Loggers, handlers and the
 * standard descriptors belong to the whole process, so each test has to undo what it installs. The
 * console test therefore does its logging inside the lifetime of a RedirectedConsole.
 */
#include "varnholt/common/log_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../support/log_capture.h"
#include "varnholt/cli/cli_logging.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;

// The dot does not match a line break and regex_match needs the whole text, so a record that is
// cut or mixed with another one fails.
const std::regex TIMESTAMPED(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \| [A-Z]+ \| .*)");

// The time is that of the call, so tests can check only the shape of the timestamp.
LogRecord record(LogLevel level, std::string message, std::string details = "") {
  return LogRecord{"varnholt.test", level, std::move(message), std::chrono::system_clock::now(),
                   std::move(details), ""};
}

std::string read_file(const fs::path& path) {
  // Binary mode leaves line ends and UTF-8 bytes as they were written. A file that cannot be
  // opened gives an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

fs::path temp_path(const std::string& name) {
  // The process id keeps test programs that run at the same time out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("varnholt-log-test-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path path = dir / name;
  // A leftover from an earlier use would defeat the check that no file exists yet, and handlers
  // that append would add to it.
  fs::remove(path);
  return path;
}

class LogUtilTest : public ::testing::Test {
 protected:
  // init_logging installs console handlers; none may outlive the test.
  void TearDown() override { clear_log_handlers(); }
  // Googletest builds a new fixture for each test, so records do not carry over. TearDown clears
  // the handlers before this member is destroyed.
  testing::LogCapture capture_;
};

TEST(LogFormatters, TimestampedLineHasThreeColumns) {
  const std::string line = TimestampFormatter().format(record(LogLevel::WARNING, "careful"));
  EXPECT_TRUE(std::regex_match(line, TIMESTAMPED)) << line;
  EXPECT_TRUE(line.ends_with(" | WARNING | careful"));
}

TEST(LogFormatters, PrefixOnlyForLevelsOtherThanInfo) {
  const LevelPrefixFormatter f;
  EXPECT_EQ(f.format(record(LogLevel::INFO, "hello")), "hello");
  EXPECT_EQ(f.format(record(LogLevel::WARNING, "w")), "WARNING: w");
  EXPECT_EQ(f.format(record(LogLevel::DEBUG, "d")), "DEBUG: d");
  EXPECT_EQ(f.format(record(LogLevel::CRITICAL, "c")), "CRITICAL: c");
  // The failure's description follows on the next line, without a prefix.
  EXPECT_EQ(f.format(record(LogLevel::ERROR, "Unknown exception", "std::runtime_error: boom")),
            "ERROR: Unknown exception\nstd::runtime_error: boom");
}

TEST(LogLevels, NamesRoundTrip) {
  for (auto level : {LogLevel::DEBUG, LogLevel::INFO, LogLevel::WARNING, LogLevel::ERROR, LogLevel::CRITICAL}) {
    EXPECT_EQ(parse_log_level(log_level_name(level)), level);
  }
  // An unknown name throws instead of falling back to some level.
  EXPECT_THROW(parse_log_level("LOUD"), std::invalid_argument);
}

TEST_F(LogUtilTest, ModuleLoggersFollowTheTopLevel) {
  const Logger& logger = get_logger("note_storage");
  EXPECT_EQ(logger.name(), "varnholt.note_storage");
  // The addresses are compared: a name gives the same logger each time, so a reference to it can
  // be kept.
  EXPECT_EQ(&logger, &get_logger("note_storage"));
  EXPECT_EQ(get_logger().name(), "varnholt");
  logger.debug("hidden");
  logger.info("shown");
  EXPECT_FALSE(logger.is_debug());
  // The level is set at the top after the logger was fetched, and the same reference obeys it. Of
  // the three records sent, the first is dropped, which leaves two.
  set_log_level(LogLevel::DEBUG);
  EXPECT_TRUE(logger.is_debug());
  logger.debug("now shown");
  ASSERT_EQ(capture_.records().size(), 2u);
  EXPECT_EQ(capture_.records()[0].message, "shown");
  EXPECT_EQ(capture_.records()[1].logger_name, "varnholt.note_storage");
}

TEST_F(LogUtilTest, FailureDetailsNameTheTypeAndMessage) {
  try {
    // The exception has to be thrown and caught, because std::current_exception returns null
    // outside a handler.
    throw std::out_of_range("index 7");
  } catch (...) {
    get_logger("cli").error("Unknown exception", std::current_exception());
  }
  ASSERT_EQ(capture_.records().size(), 1u);
  EXPECT_EQ(capture_.records()[0].details, "std::out_of_range: index 7");
}

TEST_F(LogUtilTest, FileHandlerCreatesNoFileUntilTheFirstRecordAndAppends) {
  const fs::path path = temp_path("run.log");
  {
    auto handler = std::make_shared<FileHandler>(LogLevel::INFO, path, std::make_unique<TimestampFormatter>());
    add_log_handler(handler);
    get_logger("cli").debug("below the level");
    // Checked after a record that was dropped, since that one must not create the file either.
    EXPECT_FALSE(fs::exists(path));
    get_logger("cli").info("first \xc3\xa9");
    // Without the removal this handler would write the second record too.
    remove_log_handler(handler);
  }
  {
    // A second handler on the same path behaves like a later run of the program: the first line
    // must still be there, ahead of the new one.
    auto handler = std::make_shared<FileHandler>(LogLevel::INFO, path, std::make_unique<TimestampFormatter>());
    add_log_handler(handler);
    get_logger("cli").warning("second");
    remove_log_handler(handler);
  }
  const std::string text = read_file(path);
  EXPECT_NE(text.find("| INFO | first \xc3\xa9\n"), std::string::npos);
  EXPECT_NE(text.find("| WARNING | second\n"), std::string::npos);
  EXPECT_LT(text.find("first"), text.find("second"));
}

TEST_F(LogUtilTest, RecordsFromManyThreadsStayWhole) {
  const fs::path path = temp_path("threads.log");
  auto handler = std::make_shared<FileHandler>(LogLevel::INFO, path, std::make_unique<TimestampFormatter>());
  add_log_handler(handler);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The number is captured by value because the loop changes it while the threads run. The 200
    // trailing letters make each line long, so that mixed writes would break its start or its end.
    threads.emplace_back([t] {
      for (int i = 0; i < 300; ++i) get_logger("sync").info("thread " + std::to_string(t) + std::string(200, 'x'));
    });
  }
  for (auto& thread : threads) thread.join();
  remove_log_handler(handler);
  // Removal drops the logging side's reference and this drops the test's own, so the handler is
  // gone before the file is read.
  handler.reset();
  std::istringstream lines(read_file(path));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ASSERT_TRUE(std::regex_match(line, TIMESTAMPED)) << line.substr(0, 80);
    ASSERT_TRUE(line.ends_with(std::string(200, 'x')));
    ++count;
  }
  EXPECT_EQ(count, 8 * 300);
}

// Points standard output at a terminal or a file and standard error at a file while
// init_logging runs, then restores both.
class RedirectedConsole {
 public:
  explicit RedirectedConsole(bool terminal) : err_path_(temp_path("stderr.txt")) {
    // Text still in the stdio buffers would otherwise come out at the new target after the switch.
    fflush(stdout);
    fflush(stderr);
    // dup2 closes the descriptor it replaces, so these copies are the only way back to the
    // original streams.
    saved_out_ = dup(STDOUT_FILENO);
    saved_err_ = dup(STDERR_FILENO);
    int out_fd;
    if (terminal) {
      // The far end of the pseudo-terminal becomes standard output, which makes it a terminal for
      // isatty. The master end stays open until the destructor, because a terminal whose master is
      // closed counts as hung up.
      openpty(&master_, &out_fd, nullptr, nullptr, nullptr);
    } else {
      out_fd = open(temp_path("stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    dup2(out_fd, STDOUT_FILENO);
    // Descriptor 1 now refers to the same target, so the first number is no longer needed.
    close(out_fd);
    const int err_fd = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err_fd, STDERR_FILENO);
    close(err_fd);
  }
  ~RedirectedConsole() {
    // Flushed before the streams are restored, so that remaining output lands in the redirected
    // target and not on the real console.
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out_, STDOUT_FILENO);
    dup2(saved_err_, STDERR_FILENO);
    close(saved_out_);
    close(saved_err_);
    // With a file as target master_ is still -1 and there is nothing to close.
    if (master_ >= 0) close(master_);
  }
  std::string error_text() const {
    fflush(stderr);
    return read_file(err_path_);
  }

 private:
  fs::path err_path_;
  int saved_out_ = -1;
  int saved_err_ = -1;
  int master_ = -1;
};

TEST_F(LogUtilTest, ConsoleFormatDependsOnStandardOutput) {
  std::string on_terminal;
  {
    RedirectedConsole console(true);
    // Called after the redirection, because the format depends on what standard output is at this
    // moment. The records themselves go to standard error.
    init_logging(LogLevel::INFO, std::nullopt);
    get_logger("cli").info("plain info");
    get_logger("cli").warning("a warning");
    get_logger("cli").debug("not at this level");
    on_terminal = console.error_text();
  }
  EXPECT_EQ(on_terminal, "plain info\nWARNING: a warning\n");

  std::string redirected;
  {
    RedirectedConsole console(false);
    // A handler left over from the first call would add its own lines, and the count of two below
    // would fail.
    init_logging(LogLevel::DEBUG, std::nullopt);
    get_logger("cli").info("plain info");
    get_logger("cli").debug("debug shown");
    redirected = console.error_text();
  }
  std::istringstream lines(redirected);
  std::string line;
  std::vector<std::string> all;
  while (std::getline(lines, line)) all.push_back(line);
  ASSERT_EQ(all.size(), 2u) << redirected;
  EXPECT_TRUE(std::regex_match(all[0], TIMESTAMPED));
  EXPECT_TRUE(all[0].ends_with("| INFO | plain info"));
  EXPECT_TRUE(all[1].ends_with("| DEBUG | debug shown"));
}

}  // namespace
}  // namespace varnholt
