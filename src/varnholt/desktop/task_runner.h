#pragma once
// Background tasks of the desktop: each runs on a thread of its own under a task name,
// with its output captured for the page, and leaves a start line and exactly one of a
// completion line or a CRITICAL line on the page's log.

#include <functional>
#include <string>

#include "varnholt/desktop/page_queues.h"

namespace varnholt {

class TaskRunner {
 public:
  // `queues` must outlive the runner and every task it started.
  explicit TaskRunner(PageQueues& queues) : _queues(queues) {}

  // Queues "--- <name> started ---" and runs `task` on a new thread that does not keep
  // the process alive; returns at once. Afterwards "--- <name> completed ---", or
  // "CRITICAL [<name>]: <message>" for a ProgramTerminatedError, or the "Unhandled error"
  // record and "CRITICAL [<name>]: <type>: <message>" for any other failure.
  void start(const std::string& name, std::function<void()> task);

  PageQueues& queues() { return _queues; }

 private:
  void run(const std::string& name, const std::function<void()>& task);

  PageQueues& _queues;
};

// The line that ends a failed task: "CRITICAL [<name>]: " and the message of a
// ProgramTerminatedError, or the error's type name (without namespaces), ": " and its
// message for any other error. Logs "Unhandled error" with the trace for the latter.
std::string task_failure_line(const std::string& name, std::exception_ptr failure);

}  // namespace varnholt
