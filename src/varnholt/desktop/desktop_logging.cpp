/*
 * Builds the log lines, writes them to a file that is rotated by size, and at start attaches the
 * destinations to the logging system. A record reaching the file handler is formatted first; under
 * the handler's mutex the file is then opened if needed, rotated if the line would fill it, and
 * written. The handler keeps its own byte count, so it need not ask the file system before each
 * line. Setup reads the level first, because the handlers it adds take that level.
 */
#include "varnholt/desktop/desktop_logging.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <system_error>

#include "varnholt/common/ascii_util.h"
#include "varnholt/desktop/data_folder.h"
#include "varnholt/desktop/queue_log_handler.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;

constexpr const char* LOG_FILE_NAME = "varnholt.log";

// Logging failures must not stop the program; they are only told on standard error.
void report_logging_error(const std::string& what, const fs::path& path) {
  std::fprintf(stderr, "--- Logging error ---\n%s: %s\n", what.c_str(), path.c_str());
  std::fflush(stderr);
}

// F_GETFD changes nothing and fails on a closed descriptor, so it tells whether the program was
// started with a standard output at all.
bool has_real_stdout() { return ::fcntl(STDOUT_FILENO, F_GETFD) != -1; }

}  // namespace

const Logger& desktop_logger() {
  static const Logger logger("gui_webview");
  return logger;
}

const Logger& file_only_logger() {
  static const Logger logger("gui_webview.calls");
  return logger;
}

std::string LevelNameFormatter::format(const LogRecord& record) const {
  return with_details(fmt::format("{}: {}", log_level_name(record.level), record.message), record);
}

std::string LogFileFormatter::format(const LogRecord& record) const {
  return with_details(fmt::format("{} | {} | {} | {}", record_timestamp(record), log_level_name(record.level),
                                  record.logger_name, record.message),
                      record);
}

RotatingFileHandler::RotatingFileHandler(LogLevel level, fs::path path, std::unique_ptr<LogFormatter> formatter,
                                         std::uint64_t max_bytes, int backup_count)
    : LogHandler(level),
      _path(std::move(path)),
      _formatter(std::move(formatter)),
      _max_bytes(max_bytes),
      _backup_count(backup_count) {}

RotatingFileHandler::~RotatingFileHandler() {
  if (_file) std::fclose(_file);
}

void RotatingFileHandler::emit(const LogRecord& record) {
  // The line is built before the lock is taken, so threads wait for each other only during the
  // file work.
  const std::string line = _formatter->format(record) + '\n';
  std::lock_guard lock(_mutex);
  // A record that finds the file impossible to open is dropped; the next record tries again.
  if (!_file && !open_file()) return;
  // With the limit of 5242880 bytes and 5242800 written, a line of 80 bytes rotates first and one
  // of 79 does not. An empty file is not rotated, so a single line longer than the limit is still
  // written whole.
  if (_size > 0 && _size + line.size() >= _max_bytes) {
    rotate();
    if (!_file && !open_file()) return;
  }
  // Flushing after every record hands it to the system at once, so it is not lost in the stream's
  // buffer if the program crashes.
  if (std::fwrite(line.data(), 1, line.size(), _file) != line.size() || std::fflush(_file) != 0) {
    report_logging_error("Cannot write the log file", _path);
  }
  _size += line.size();
}

bool RotatingFileHandler::open_file() {
  _file = std::fopen(_path.c_str(), "ab");
  if (!_file) {
    report_logging_error("Cannot open the log file", _path);
    return false;
  }
  // Append mode keeps what an earlier run wrote, so the count must start from the size on disk.
  std::error_code error;
  const auto size = fs::file_size(_path, error);
  _size = error ? 0 : size;
  return true;
}

// Called with the mutex held and the file open; leaves `_file` null, so the caller has to open the
// new file.
void RotatingFileHandler::rotate() {
  std::fclose(_file);
  _file = nullptr;
  const auto copy = [this](int n) { return fs::path(_path.string() + "." + std::to_string(n)); };
  std::error_code error;
  fs::remove(copy(_backup_count), error);
  // The highest number moves first so that no copy overwrites another: with three copies .3 is
  // deleted, .2 becomes .3, .1 becomes .2, and then the current file becomes .1.
  for (int n = _backup_count - 1; n >= 1; --n) {
    if (fs::exists(copy(n), error)) fs::rename(copy(n), copy(n + 1), error);
  }
  fs::rename(_path, copy(1), error);
  if (error) report_logging_error("Cannot rotate the log file", _path);
}

LogLevel parse_log_level_setting(std::string_view text, LogLevel default_level) {
  const std::string name = to_upper_ascii(trim_ascii_space(text));
  if (name == "DEBUG" || name == "NOTSET") return LogLevel::DEBUG;
  if (name == "INFO") return LogLevel::INFO;
  if (name == "WARNING" || name == "WARN") return LogLevel::WARNING;
  if (name == "ERROR") return LogLevel::ERROR;
  if (name == "CRITICAL" || name == "FATAL") return LogLevel::CRITICAL;
  return default_level;
}

fs::path default_log_file() {
  for (const char* variable : {"VARNHOLT_GUI_LOG_FILE", "VARNHOLT_LOG_FILE"}) {
    const std::string value = env_text(variable);
    if (!value.empty()) return expand_user(value);
  }
  return user_data_dir() / LOG_FILE_NAME;
}

std::optional<fs::path> add_rotating_file_handler(const fs::path& file, LogLevel level) {
  std::error_code error;
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), error);
  if (error) return std::nullopt;
  // The handler opens its file at the first record, so a returned path means that the folder
  // exists, not that the file can be written.
  add_log_handler(std::make_shared<RotatingFileHandler>(level, file, std::make_unique<LogFileFormatter>()));
  return file;
}

void setup_logging(PageQueues& queues) {
  const LogLevel level = parse_log_level_setting(env_text("VARNHOLT_GUI_LOG_LEVEL"));
  set_log_level(level);
  add_log_handler(std::make_shared<QueueLogHandler>(level, queues.log, std::make_unique<LevelNameFormatter>()));
  if (has_real_stdout()) {
    add_log_handler(std::make_shared<StreamHandler>(level, stdout, std::make_unique<LevelNameFormatter>()));
  }
  std::optional<fs::path> file;
  try {
    file = add_rotating_file_handler(default_log_file(), level);
  } catch (const std::exception&) {
    // no data folder at all: the home folder's fallback below
  }
  // Reached both when finding the data folder threw and when the log's folder could not be
  // created.
  if (!file) file = add_rotating_file_handler(home_dir() / ".varnholt" / LOG_FILE_NAME, level);
  // Pushed straight into the queue, past the handlers' level, so the page shows it even when the
  // level is ERROR.
  if (file) queues.log.push("INFO: log file: " + file->string());
}

}  // namespace varnholt
