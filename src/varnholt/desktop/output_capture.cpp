#include "varnholt/desktop/output_capture.h"

#include <memory>
#include <mutex>

#include "varnholt/common/cli_app_util.h"
#include "varnholt/desktop/task_name.h"

namespace varnholt {
namespace {

struct Capture {
  PageQueues& queues;
  LineBuffer out;
  LineBuffer err;
};

Capture*& thread_capture() {
  thread_local Capture* capture = nullptr;
  return capture;
}

// Progress written through a line buffer of the thread's capture.
class CapturedProgress : public ProgressOutput {
 public:
  CapturedProgress(PageQueues& queues, std::FILE* console, std::string task)
      : _buffer(queues, console, std::move(task)) {}
  ~CapturedProgress() override { _buffer.flush(); }
  void write(std::string_view text) override { _buffer.write(text); }

 private:
  LineBuffer _buffer;
};

// The progress hook is process-wide; this one hands a thread inside a capture a fresh
// line buffer and every other thread what the hook before it gave.
void install_thread_aware_progress_hook() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto previous = std::make_shared<ProgressOutputHook>();
    *previous = set_progress_output_hook([previous]() -> std::shared_ptr<ProgressOutput> {
      if (Capture* capture = thread_capture()) {
        return std::make_shared<CapturedProgress>(capture->queues, real_console().out, current_task_name());
      }
      return (*previous)();
    });
  });
}

// Restores the thread's previous capture and flushes this one, also on errors.
class CaptureScope {
 public:
  explicit CaptureScope(PageQueues& queues)
      : _capture{queues, LineBuffer(queues, real_console().out, current_task_name()),
                 LineBuffer(queues, real_console().err, current_task_name())},
        _previous(thread_capture()) {
    thread_capture() = &_capture;
  }
  ~CaptureScope() {
    for (LineBuffer* buffer : {&_capture.out, &_capture.err}) {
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

void _capture_output(PageQueues& queues, const std::function<void()>& body) {
  install_thread_aware_progress_hook();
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

}  // namespace varnholt
