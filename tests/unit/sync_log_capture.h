#pragma once
// Collects the log records of a test at a chosen level and restores the level afterwards.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "varnholt/common/log_util.h"

namespace varnholt::sync_testing {

class LogCapture {
 public:
  explicit LogCapture(LogLevel level = LogLevel::DEBUG)
      : _previous_level(get_log_level()), _handler(std::make_shared<Handler>(level)) {
    set_log_level(level);
    add_log_handler(_handler);
  }
  ~LogCapture() {
    remove_log_handler(_handler);
    set_log_level(_previous_level);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const {
    std::lock_guard lock(_handler->mutex);
    return _handler->records;
  }
  // Whether a record of this level has exactly this message.
  bool has(LogLevel level, const std::string& message) const {
    const auto all = records();
    return std::any_of(all.begin(), all.end(),
                       [&](const LogRecord& r) { return r.level == level && r.message == message; });
  }
  // The messages of every record, in order.
  std::vector<std::string> messages() const {
    std::vector<std::string> result;
    for (const auto& r : records()) result.push_back(r.message);
    return result;
  }

 private:
  struct Handler : LogHandler {
    using LogHandler::LogHandler;
    void emit(const LogRecord& record) override {
      std::lock_guard lock(mutex);
      records.push_back(record);
    }
    mutable std::mutex mutex;
    std::vector<LogRecord> records;
  };

  LogLevel _previous_level;
  std::shared_ptr<Handler> _handler;
};

}  // namespace varnholt::sync_testing
