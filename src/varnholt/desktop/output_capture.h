#pragma once
// Output capture: while a task runs, what the program would show on a console (its
// messages and progress bars) goes, line by line, to the page. The capture belongs to
// the thread that opens it, so tasks running at once keep their output apart; a copy
// still reaches the real console.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "varnholt/common/command_context.h"
#include "varnholt/desktop/line_buffer.h"
#include "varnholt/desktop/page_queues.h"

namespace varnholt {

// The standard output and error of the process as the desktop found them at start;
// null when the process has none.
struct RealConsole {
  std::FILE* out = nullptr;
  std::FILE* err = nullptr;
};
// Set once by main before any thread starts; empty (no console copies) until then.
RealConsole& real_console();

// For its lifetime, this thread's console messages and progress bars go into line buffers
// on `queues`, named after the task `task` with the id `task_id`. The end flushes them
// and restores the capture found at the start. Scopes nest on one thread.
class OutputCapture {
 public:
  // `queues` must outlive the capture.
  OutputCapture(PageQueues& queues, const std::string& task, std::uint64_t task_id);
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  struct Buffers;

 private:
  std::unique_ptr<Buffers> _buffers;
  Buffers* _previous;
};

// The buffers of the capture active on this thread, null outside one: messages meant for
// standard output and standard error, and the sink for the progress bars of a command.
LineBuffer* captured_stdout();
LineBuffer* captured_stderr();
std::shared_ptr<ProgressOutput> captured_progress();

}  // namespace varnholt
