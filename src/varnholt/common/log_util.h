#pragma once
// The logger tree under "varnholt": one child logger per module, the level on the
// top-level logger, the registration of handlers, and the stream and file handlers that
// front ends set up.

#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace varnholt {

enum class LogLevel { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// "DEBUG", "INFO", ...; parse_log_level throws std::invalid_argument on other names.
std::string_view log_level_name(LogLevel level);
LogLevel parse_log_level(std::string_view name);

struct LogRecord {
  std::string logger_name;
  LogLevel level;
  std::string message;
  std::chrono::system_clock::time_point created;
  // The failure described on the lines after the record; empty when none.
  std::string details;
  // The task name of the command context of the thread that logged (empty on the command line).
  std::string task_name;
};

// Turns a record into the text a handler writes (without the final line break).
class LogFormatter {
 public:
  virtual ~LogFormatter() = default;
  virtual std::string format(const LogRecord& record) const = 0;
};

// The text followed by the record's trace on the next lines, when it has one.
std::string with_details(std::string text, const LogRecord& record);

// "YYYY-MM-DD HH:MM:SS,mmm" in local time: when the record was made.
std::string record_timestamp(const LogRecord& record);

// "YYYY-MM-DD HH:MM:SS,mmm | LEVEL | message" in local time.
class TimestampFormatter : public LogFormatter {
 public:
  std::string format(const LogRecord& record) const override;
};

// The message alone for INFO; "LEVEL: message" for every other level.
class LevelPrefixFormatter : public LogFormatter {
 public:
  std::string format(const LogRecord& record) const override;
};

// Receives records at or above its own level; emit may be called from any thread.
class LogHandler {
 public:
  explicit LogHandler(LogLevel level) : _level(level) {}
  virtual ~LogHandler() = default;
  LogLevel level() const { return _level; }
  virtual void emit(const LogRecord& record) = 0;

 private:
  LogLevel _level;
};

// Writes whole formatted records to a stream, one record at a time.
class StreamHandler : public LogHandler {
 public:
  StreamHandler(LogLevel level, std::FILE* stream, std::unique_ptr<LogFormatter> formatter);
  void emit(const LogRecord& record) override;

 private:
  std::FILE* _stream;
  std::unique_ptr<LogFormatter> _formatter;
  std::mutex _mutex;
};

// Appends UTF-8 lines to a file that is opened only when the first record arrives.
class FileHandler : public LogHandler {
 public:
  FileHandler(LogLevel level, std::filesystem::path path, std::unique_ptr<LogFormatter> formatter);
  ~FileHandler() override;
  FileHandler(const FileHandler&) = delete;
  FileHandler& operator=(const FileHandler&) = delete;
  void emit(const LogRecord& record) override;

 private:
  std::filesystem::path _path;
  std::unique_ptr<LogFormatter> _formatter;
  std::FILE* _file = nullptr;
  std::mutex _mutex;
};

// A named logger; every logger hands its records to the handlers of "varnholt".
class Logger {
 public:
  explicit Logger(std::string name) : _name(std::move(name)) {}
  const std::string& name() const { return _name; }

  // Whether a record of this level passes the level of "varnholt".
  bool is_enabled_for(LogLevel level) const;
  // True when the effective level is DEBUG: callers skip debug-only work otherwise.
  bool is_debug() const { return is_enabled_for(LogLevel::DEBUG); }

  // `failure` adds the failure's type and message on the lines after the record.
  void log(LogLevel level, std::string_view message, std::exception_ptr failure = nullptr) const;
  void debug(std::string_view message) const { log(LogLevel::DEBUG, message); }
  void info(std::string_view message) const { log(LogLevel::INFO, message); }
  void warning(std::string_view message) const { log(LogLevel::WARNING, message); }
  void error(std::string_view message, std::exception_ptr failure = nullptr) const {
    log(LogLevel::ERROR, message, failure);
  }
  void critical(std::string_view message) const { log(LogLevel::CRITICAL, message); }

 private:
  std::string _name;
};

// The top-level logger ("varnholt") when `module` is empty, else "varnholt.<module>".
// The returned logger lives for the whole process.
const Logger& get_logger(std::string_view module = "");

// Level and handlers of "varnholt"; each front end sets up its own.
void set_log_level(LogLevel level);
LogLevel get_log_level();
void add_log_handler(std::shared_ptr<LogHandler> handler);
void remove_log_handler(const std::shared_ptr<LogHandler>& handler);
void clear_log_handlers();

// "<Type>: <message>" of a failure, as written after a record with details.
std::string describe_failure(std::exception_ptr failure);

// A boolean as log lines show it: "True" or "False".
inline const char* log_bool(bool value) { return value ? "True" : "False"; }

}  // namespace varnholt
