#pragma once
// The desktop's logging: records go to the page (through the log queue), to the console
// when there is one, and to a size-rotating log file.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "varnholt/common/log_util.h"
#include "varnholt/desktop/page_queues.h"

namespace varnholt {

// The logger of the desktop's own records, named after its entry module "gui_webview".
const Logger& desktop_logger();
// The logger of the desktop's records for the log file only, not the page: the bridge's
// calls and the traces of failures that the page shows in its own words.
const Logger& file_only_logger();

inline constexpr std::uint64_t LOG_FILE_MAX_BYTES = 5 * 1024 * 1024;
inline constexpr int LOG_FILE_BACKUP_COUNT = 3;

// "LEVEL: message" for every level; a trace follows on the next lines.
class LevelNameFormatter : public LogFormatter {
 public:
  std::string format(const LogRecord& record) const override;
};

// "YYYY-MM-DD HH:MM:SS,mmm | LEVEL | logger name | message" in local time.
class LogFileFormatter : public LogFormatter {
 public:
  std::string format(const LogRecord& record) const override;
};

// Appends UTF-8 lines to a file opened at the first record. Before a record that would
// make the file reach `max_bytes`, the file becomes <name>.1, older copies move up to .3
// and the oldest is deleted. Write failures are reported on standard error only.
class RotatingFileHandler : public LogHandler {
 public:
  RotatingFileHandler(LogLevel level, std::filesystem::path path, std::unique_ptr<LogFormatter> formatter,
                      std::uint64_t max_bytes = LOG_FILE_MAX_BYTES, int backup_count = LOG_FILE_BACKUP_COUNT);
  ~RotatingFileHandler() override;
  RotatingFileHandler(const RotatingFileHandler&) = delete;
  RotatingFileHandler& operator=(const RotatingFileHandler&) = delete;
  void emit(const LogRecord& record) override;

 private:
  bool open_file();
  void rotate();

  std::filesystem::path _path;
  std::unique_ptr<LogFormatter> _formatter;
  std::uint64_t _max_bytes;
  int _backup_count;
  std::FILE* _file = nullptr;
  std::uint64_t _size = 0;
  std::mutex _mutex;
};

// Trimmed and upper-cased: DEBUG, INFO, WARNING/WARN, ERROR, CRITICAL/FATAL and NOTSET
// (everything passes: DEBUG); empty or any other text gives `default_level`.
LogLevel parse_log_level_setting(std::string_view text, LogLevel default_level = LogLevel::INFO);

// VARNHOLT_GUI_LOG_FILE, else VARNHOLT_LOG_FILE (non-empty, "~" expanded), else
// varnholt.log in the data folder.
std::filesystem::path default_log_file();

// Creates the file's folder and adds a rotating file handler for it to the top-level
// logger; the file's path, or absent when the folder cannot be created.
std::optional<std::filesystem::path> add_rotating_file_handler(const std::filesystem::path& file, LogLevel level);

// The desktop's logging, set up once at start: level from VARNHOLT_GUI_LOG_LEVEL, the page
// handler on `queues`, the console on the real standard output, and the log file (or
// ~/.varnholt/varnholt.log), announced on the page as "INFO: log file: <path>".
void setup_logging(PageQueues& queues);

}  // namespace varnholt
