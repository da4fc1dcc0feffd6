#pragma once
// A text sink that cuts what is written into lines for the page: each line goes to the
// log queue, and a line that shows a progress bar also gives a progress event.

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "varnholt/desktop/page_queues.h"

namespace varnholt {

// The first "[#...#   ]  n/m" in `line` as an event of `task` ("unknown" when empty);
// absent when the line holds none (a bar without a filled cell holds none) or a count
// does not fit.
std::optional<ProgressEvent> parse_progress_line(std::string_view line, std::string_view task);

// Named _LineBuffer where its design was first written down; a leading underscore before
// a capital letter is reserved in C++.
class LineBuffer {
 public:
  // `queues` must outlive the buffer; `console` (may be null) gets a copy of every write.
  // `task` and `task_id` name the progress events of this buffer.
  LineBuffer(PageQueues& queues, std::FILE* console, std::string task, std::uint64_t task_id = 0);
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  // Takes UTF-8 text (invalid sequences become U+FFFD, carriage returns line feeds) and
  // queues every completed, non-blank line without its trailing white space. Returns the
  // number of characters taken. Safe to call from several threads.
  std::size_t write(std::string_view text);
  // Queues the pending part of a line, trimmed at both ends, when it is not blank.
  void flush();

 private:
  void hand_over(std::string line);

  PageQueues& _queues;
  std::FILE* _console;
  std::string _task;
  std::uint64_t _task_id;
  std::string _pending;
  std::mutex _mutex;
};

}  // namespace varnholt
