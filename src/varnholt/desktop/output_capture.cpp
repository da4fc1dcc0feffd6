/*
 * Redirects a thread's output to the page through a thread-local pointer to the innermost
 * capture's buffers. Opening a capture saves the pointer and installs its own; closing it flushes
 * and puts the saved one back, so nested captures must end in reverse order, on the thread that
 * opened them.
 */
#include "varnholt/desktop/output_capture.h"

namespace varnholt {
namespace {

// Progress bars drawn into a line buffer; the bars' carriage returns make each redraw
// a line of its own.
class ProgressLines : public ProgressOutput {
 public:
  ProgressLines(PageQueues& queues, std::FILE* console, const std::string& task, std::uint64_t task_id)
      : _buffer(queues, console, task, task_id) {}
  void write(std::string_view text) override { _buffer.write(text); }
  LineBuffer& buffer() { return _buffer; }

 private:
  LineBuffer _buffer;
};

}  // namespace

// The progress sink is shared because captured_progress hands it out, and a holder may keep it
// beyond the capture. Its buffer still refers to the queues.
struct OutputCapture::Buffers {
  Buffers(PageQueues& queues, const std::string& task, std::uint64_t task_id)
      : out(queues, real_console().out, task, task_id),
        err(queues, real_console().err, task, task_id),
        progress(std::make_shared<ProgressLines>(queues, real_console().out, task, task_id)) {}
  LineBuffer out;
  LineBuffer err;
  std::shared_ptr<ProgressLines> progress;
};

namespace {

// Returns a reference, so that the constructor and destructor can assign the thread's slot.
OutputCapture::Buffers*& thread_capture() {
  thread_local OutputCapture::Buffers* capture = nullptr;
  return capture;
}

}  // namespace

RealConsole& real_console() {
  static RealConsole console;
  return console;
}

OutputCapture::OutputCapture(PageQueues& queues, const std::string& task, std::uint64_t task_id)
    : _buffers(std::make_unique<Buffers>(queues, task, task_id)), _previous(thread_capture()) {
  thread_capture() = _buffers.get();
}

OutputCapture::~OutputCapture() {
  // Each buffer has its own try block: a failed flush does not keep the others from flushing.
  for (LineBuffer* buffer : {&_buffers->out, &_buffers->err, &_buffers->progress->buffer()}) {
    try {
      buffer->flush();
    } catch (...) {
      // what could not be flushed is lost; the restore below must still happen
    }
  }
  thread_capture() = _previous;
}

LineBuffer* captured_stdout() {
  OutputCapture::Buffers* capture = thread_capture();
  return capture ? &capture->out : nullptr;
}

LineBuffer* captured_stderr() {
  OutputCapture::Buffers* capture = thread_capture();
  return capture ? &capture->err : nullptr;
}

std::shared_ptr<ProgressOutput> captured_progress() {
  OutputCapture::Buffers* capture = thread_capture();
  return capture ? capture->progress : nullptr;
}

}  // namespace varnholt
