#pragma once
// Test helper: collects the log records emitted while it lives, at the level it sets.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "varnholt/common/log_util.h"

namespace varnholt::testing {

class LogCapture {
 public:
  explicit LogCapture(LogLevel level = LogLevel::INFO)
      : _previous_level(get_log_level()), _handler(std::make_shared<Handler>()) {
    set_log_level(level);
    add_log_handler(_handler);
  }
  ~LogCapture() {
    remove_log_handler(_handler);
    set_log_level(_previous_level);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // A copy, so that records still arriving from worker threads cannot race the reader.
  std::vector<LogRecord> records() const {
    std::lock_guard lock(_handler->mutex);
    return _handler->records;
  }
  // The messages of the records at exactly `level`, in order.
  std::vector<std::string> messages(LogLevel level) const {
    std::vector<std::string> out;
    for (const auto& r : records()) {
      if (r.level == level) out.push_back(r.message);
    }
    return out;
  }
  // Every message, in order, whatever its level.
  std::vector<std::string> all_messages() const {
    std::vector<std::string> out;
    for (const auto& r : records()) out.push_back(r.message);
    return out;
  }
  std::size_t count(LogLevel level, const std::string& message) const {
    const auto m = messages(level);
    return static_cast<std::size_t>(std::count(m.begin(), m.end(), message));
  }
  // Whether a record at exactly `level` has exactly this message.
  bool has(LogLevel level, const std::string& message) const { return count(level, message) > 0; }
  void clear() {
    std::lock_guard lock(_handler->mutex);
    _handler->records.clear();
  }

 private:
  struct Handler : LogHandler {
    Handler() : LogHandler(LogLevel::DEBUG) {}
    // Records may come from worker threads.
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

}  // namespace varnholt::testing
