#pragma once
// Output capture: while a task or a login runs, what the program would show on a
// console (its messages and progress bars) goes, line by line, to the page. The capture
// belongs to the thread that opens it, so tasks running at once keep their output
// apart; a copy still reaches the real console.

#include <cstdio>
#include <functional>
#include <memory>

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

// Runs `body` with this thread's console messages and progress bars written into line
// buffers on `queues`, named after the thread's task; the buffers are flushed and the
// previous state restored when the body ends, also by an error (which then propagates).
void capture_output(PageQueues& queues, const std::function<void()>& body);

// The buffers of the capture active on this thread, null outside one: messages meant for
// standard output and standard error, and the sink for the progress bars of a command.
LineBuffer* captured_stdout();
LineBuffer* captured_stderr();
std::shared_ptr<ProgressOutput> captured_progress();

}  // namespace varnholt
