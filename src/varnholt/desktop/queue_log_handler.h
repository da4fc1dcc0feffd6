#pragma once
// The log handler that hands formatted records to the page through the log queue.

#include <memory>

#include "varnholt/common/log_util.h"
#include "varnholt/desktop/page_queues.h"

namespace varnholt {

class QueueLogHandler : public LogHandler {
 public:
  // `queue` must outlive the handler.
  QueueLogHandler(LogLevel level, LogQueue& queue, std::unique_ptr<LogFormatter> formatter);
  // Formats the record and queues the text, except a record of file_only_logger; never
  // fails (a record that cannot be formatted is lost).
  void emit(const LogRecord& record) override;

 private:
  LogQueue& _queue;
  std::unique_ptr<LogFormatter> _formatter;
};

}  // namespace varnholt
