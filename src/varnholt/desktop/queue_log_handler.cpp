#include "varnholt/desktop/queue_log_handler.h"

#include "varnholt/desktop/desktop_logging.h"

namespace varnholt {

QueueLogHandler::QueueLogHandler(LogLevel level, LogQueue& queue, std::unique_ptr<LogFormatter> formatter)
    : LogHandler(level), _queue(queue), _formatter(std::move(formatter)) {}

void QueueLogHandler::emit(const LogRecord& record) {
  if (record.logger_name == file_only_logger().name()) return;
  try {
    _queue.push(_formatter->format(record));
  } catch (...) {
    // Logging must never fail because the page cannot be reached.
  }
}

}  // namespace varnholt
