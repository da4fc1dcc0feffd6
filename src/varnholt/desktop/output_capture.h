#pragma once
// Output capture: while a task or a login runs, what the program would show on a
// console (its console messages and progress bars) goes, line by line, to the page.
// The capture belongs to the thread that opens it, so tasks running at once keep their
// output apart; a copy still reaches the real console.

#include <cstdio>
#include <functional>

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
// buffers on `queues`; the buffers are flushed and the previous state restored when the
// body ends, also by an error (which then propagates).
void _capture_output(PageQueues& queues, const std::function<void()>& body);

// The buffer for console messages of the capture active on this thread (null outside
// one); messages for standard error go to captured_stderr().
LineBuffer* captured_stdout();
LineBuffer* captured_stderr();

}  // namespace varnholt
