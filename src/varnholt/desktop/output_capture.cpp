#include "varnholt/desktop/output_capture.h"

#include "varnholt/desktop/task_name.h"

namespace varnholt {
namespace {

// Progress bars drawn into a line buffer; the bars' carriage returns make each redraw
// a line of its own.
class ProgressLines : public ProgressOutput {
 public:
  ProgressLines(PageQueues& queues, std::FILE* console, std::string task) : _buffer(queues, console, std::move(task)) {}
  void write(std::string_view text) override { _buffer.write(text); }
  LineBuffer& buffer() { return _buffer; }

 private:
  LineBuffer _buffer;
};

struct Capture {
  LineBuffer out;
  LineBuffer err;
  std::shared_ptr<ProgressLines> progress;
};

Capture*& thread_capture() {
  thread_local Capture* capture = nullptr;
  return capture;
}

// Makes a capture current on this thread; on exit flushes it and restores the previous one.
class CaptureScope {
 public:
  explicit CaptureScope(PageQueues& queues)
      : _capture{LineBuffer(queues, real_console().out, current_task_name()),
                 LineBuffer(queues, real_console().err, current_task_name()),
                 std::make_shared<ProgressLines>(queues, real_console().out, current_task_name())},
        _previous(thread_capture()) {
    thread_capture() = &_capture;
  }
  ~CaptureScope() {
    for (LineBuffer* buffer : {&_capture.out, &_capture.err, &_capture.progress->buffer()}) {
      try {
        buffer->flush();
      } catch (...) {
        // what could not be flushed is lost; the restore below must still happen
      }
    }
    thread_capture() = _previous;
  }
  CaptureScope(const CaptureScope&) = delete;
  CaptureScope& operator=(const CaptureScope&) = delete;

 private:
  Capture _capture;
  Capture* _previous;
};

}  // namespace

RealConsole& real_console() {
  static RealConsole console;
  return console;
}

void capture_output(PageQueues& queues, const std::function<void()>& body) {
  CaptureScope scope(queues);
  body();
}

LineBuffer* captured_stdout() {
  Capture* capture = thread_capture();
  return capture ? &capture->out : nullptr;
}

LineBuffer* captured_stderr() {
  Capture* capture = thread_capture();
  return capture ? &capture->err : nullptr;
}

std::shared_ptr<ProgressOutput> captured_progress() {
  Capture* capture = thread_capture();
  return capture ? capture->progress : nullptr;
}

}  // namespace varnholt
