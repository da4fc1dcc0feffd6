#pragma once
// Ctrl+C on the command line: while a command checks its stop token, the first Ctrl+C
// becomes a stop request and a second one ends the program at once; at any other time
// Ctrl+C ends the program at once, as an unhandled interruption does.

#include <atomic>
#include <memory>
#include <stop_token>
#include <thread>

#include "varnholt/common/command_context.h"

namespace varnholt {

class InterruptStop {
 public:
  // Installs the SIGINT handler; only one may be alive at a time.
  InterruptStop();
  // Restores the previous SIGINT handler.
  ~InterruptStop();
  InterruptStop(const InterruptStop&) = delete;
  InterruptStop& operator=(const InterruptStop&) = delete;

  // `context` with the stop token and stop-checking counter that Ctrl+C acts on.
  CommandContext bind(CommandContext context) const;
  // Whether Ctrl+C has requested a stop.
  bool stop_requested() const { return _source.stop_requested(); }
  // Ends the process by SIGINT, the way an unhandled Ctrl+C ends it; call after the
  // command has unwound.
  [[noreturn]] void end_by_signal();

 private:
  void watch();

  std::stop_source _source;
  std::shared_ptr<std::atomic<int>> _stop_checking = std::make_shared<std::atomic<int>>(0);
  // The handler only writes a byte here; the watcher thread turns it into the request,
  // since requesting a stop is not safe inside a signal handler.
  int _pipe[2] = {-1, -1};
  std::thread _watcher;
};

}  // namespace varnholt
