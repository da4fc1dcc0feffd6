/*
 * Routes messages from named loggers to one process-wide list of handlers. A logger drops a
 * message below the shared level, copies the handler list, builds one record and offers it to each
 * handler whose own level admits it; the handler formats the record and writes it with its line
 * break. Level and handlers sit in a single function-local state, so the loggers hold nothing but
 * their names. Until a handler is added, messages go nowhere.
 */
#include "varnholt/common/log_util.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include "varnholt/common/command_context.h"

namespace varnholt {
namespace {

// The level is atomic so that the check made for each message takes no lock; the mutex guards the
// handler list.
struct RootState {
  std::atomic<LogLevel> level{LogLevel::WARNING};
  std::mutex mutex;
  std::vector<std::shared_ptr<LogHandler>> handlers;
};

// Built on first use, so logging also works from the initialisers of other static objects.
RootState& root_state() {
  static RootState state;
  return state;
}

// Returns a copy so that emit runs without the root mutex: a handler may then change the list
// without deadlock, and the shared pointers keep it alive if it is removed meanwhile.
std::vector<std::shared_ptr<LogHandler>> handlers_snapshot() {
  RootState& root = root_state();
  std::lock_guard lock(root.mutex);
  return root.handlers;
}

std::string demangle(const char* name) {
  int status = 0;
  // __cxa_demangle returns memory from malloc, hence std::free as the deleter; a name it cannot
  // decode is returned unchanged.
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::DEBUG: return "DEBUG";
    case LogLevel::INFO: return "INFO";
    case LogLevel::WARNING: return "WARNING";
    case LogLevel::ERROR: return "ERROR";
    case LogLevel::CRITICAL: return "CRITICAL";
  }
  return "NOTSET";
}

LogLevel parse_log_level(std::string_view name) {
  for (LogLevel level : {LogLevel::DEBUG, LogLevel::INFO, LogLevel::WARNING, LogLevel::ERROR,
                         LogLevel::CRITICAL}) {
    if (log_level_name(level) == name) return level;
  }
  throw std::invalid_argument(fmt::format("Unknown log level: {}", name));
}

std::string with_details(std::string text, const LogRecord& record) {
  if (!record.details.empty()) {
    text += '\n';
    text += record.details;
  }
  return text;
}

std::string record_timestamp(const LogRecord& record) {
  using namespace std::chrono;
  const std::time_t seconds = system_clock::to_time_t(record.created);
  // The part within the second, padded to three digits below: 7 ms is written as ",007".
  const auto millis = duration_cast<milliseconds>(record.created.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  return fmt::format("{},{:03d}", stamp, millis);
}

std::string TimestampFormatter::format(const LogRecord& record) const {
  return with_details(
      fmt::format("{} | {} | {}", record_timestamp(record), log_level_name(record.level), record.message), record);
}

std::string LevelPrefixFormatter::format(const LogRecord& record) const {
  if (record.level == LogLevel::INFO) return with_details(record.message, record);
  return with_details(fmt::format("{}: {}", log_level_name(record.level), record.message), record);
}

StreamHandler::StreamHandler(LogLevel level, std::FILE* stream, std::unique_ptr<LogFormatter> formatter)
    : LogHandler(level), _stream(stream), _formatter(std::move(formatter)) {}

void StreamHandler::emit(const LogRecord& record) {
  // Formatting is done before the lock, which then covers the output alone; the line break joins
  // the same buffer so that no other record of this handler can come between.
  const std::string line = _formatter->format(record) + '\n';
  std::lock_guard lock(_mutex);
  std::fwrite(line.data(), 1, line.size(), _stream);
  std::fflush(_stream);
}

FileHandler::FileHandler(LogLevel level, std::filesystem::path path, std::unique_ptr<LogFormatter> formatter)
    : LogHandler(level), _path(std::move(path)), _formatter(std::move(formatter)) {}

FileHandler::~FileHandler() {
  if (_file) std::fclose(_file);
}

void FileHandler::emit(const LogRecord& record) {
  const std::string line = _formatter->format(record) + '\n';
  std::lock_guard lock(_mutex);
  if (!_file) {
    _file = std::fopen(_path.c_str(), "ab");
    // The handle stays null, so this record is dropped and the next one tries to open the file
    // again.
    if (!_file) return;  // a log file that cannot be opened must not end the command
  }
  std::fwrite(line.data(), 1, line.size(), _file);
  std::fflush(_file);
}

bool Logger::is_enabled_for(LogLevel level) const { return level >= get_log_level(); }

void Logger::log(LogLevel level, std::string_view message, std::exception_ptr failure) const {
  if (!is_enabled_for(level)) return;
  const auto handlers = handlers_snapshot();
  // Leaving here spares the message copy, the clock read and the description of the failure.
  if (handlers.empty()) return;
  // The context is read on the thread that logs, so the record carries that thread's task name.
  LogRecord record{_name, level, std::string(message), std::chrono::system_clock::now(),
                   failure ? describe_failure(failure) : std::string(), current_context().task_name};
  for (const auto& handler : handlers) {
    if (level >= handler->level()) handler->emit(record);
  }
}

const Logger& get_logger(std::string_view module) {
  static std::mutex mutex;
  // Entries are never erased and each logger has its own allocation, so returned references stay
  // valid as the map grows.
  static std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
  const std::string name = module.empty() ? std::string("varnholt") : fmt::format("varnholt.{}", module);
  std::lock_guard lock(mutex);
  auto it = loggers.find(name);
  if (it == loggers.end()) it = loggers.emplace(name, std::make_unique<Logger>(name)).first;
  return *it->second;
}

void set_log_level(LogLevel level) { root_state().level = level; }

LogLevel get_log_level() { return root_state().level; }

void add_log_handler(std::shared_ptr<LogHandler> handler) {
  RootState& root = root_state();
  std::lock_guard lock(root.mutex);
  // A handler added twice gets each record twice; remove_log_handler erases both entries.
  root.handlers.push_back(std::move(handler));
}

void remove_log_handler(const std::shared_ptr<LogHandler>& handler) {
  RootState& root = root_state();
  std::lock_guard lock(root.mutex);
  std::erase(root.handlers, handler);
}

void clear_log_handlers() {
  RootState& root = root_state();
  std::lock_guard lock(root.mutex);
  root.handlers.clear();
}

// An exception_ptr cannot be inspected directly, so the failure is rethrown and caught to learn
// its type. The pointer must not be null, which log checks before calling.
std::string describe_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return fmt::format("{}: {}", demangle(typeid(e).name()), e.what());
  } catch (...) {
    return "unknown failure";
  }
}


}  // namespace varnholt
