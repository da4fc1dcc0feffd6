#pragma once
// Test helper: standard output that is no terminal.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace varnholt::testing {

// Standard output redirected to /dev/null for the lifetime of the object.
class StdoutNotATerminal {
 public:
  StdoutNotATerminal() : _saved(dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDOUT_FILENO);
    close(devnull);
  }
  ~StdoutNotATerminal() {
    std::fflush(stdout);
    dup2(_saved, STDOUT_FILENO);
    close(_saved);
  }
  StdoutNotATerminal(const StdoutNotATerminal&) = delete;
  StdoutNotATerminal& operator=(const StdoutNotATerminal&) = delete;

 private:
  int _saved;
};

}  // namespace varnholt::testing
