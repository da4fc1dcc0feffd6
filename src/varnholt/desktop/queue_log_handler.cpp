#include "varnholt/desktop/queue_log_handler.h"

namespace varnholt {

QueueLogHandler::QueueLogHandler(LogLevel level, LogQueue& queue, std::unique_ptr<LogFormatter> formatter)
    : LogHandler(level), _queue(queue), _formatter(std::move(formatter)) {}

void QueueLogHandler::emit(const LogRecord& record) {
  try {
    _queue.push(_formatter->format(record));
  } catch (...) {
    // Logging must never fail because the page cannot be reached.
  }
}

}  // namespace varnholt
