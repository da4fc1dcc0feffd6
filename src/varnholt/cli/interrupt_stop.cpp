#include "varnholt/cli/interrupt_stop.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace varnholt {
namespace {

constexpr char INTERRUPTED = 'i';
constexpr char CLOSING = 'c';

// What the handler reads; set while an InterruptStop is alive.
std::atomic<int>* g_stop_checking = nullptr;
int g_notify_fd = -1;
struct sigaction g_previous {};

static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_interrupt(int) {
  if (g_stop_checking != nullptr && g_stop_checking->load() > 0) {
    const int saved_errno = errno;
    (void)!write(g_notify_fd, &INTERRUPTED, 1);
    errno = saved_errno;
    return;
  }
  // Nothing would notice a stop request: end at once, as without a handler.
  signal(SIGINT, SIG_DFL);
  raise(SIGINT);
}

}  // namespace

InterruptStop::InterruptStop() {
  if (pipe2(_pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  g_stop_checking = _stop_checking.get();
  g_notify_fd = _pipe[1];
  _watcher = std::thread([this] { watch(); });
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  // A second Ctrl+C finds the default action and ends the program at once.
  action.sa_flags = SA_RESETHAND | SA_RESTART;
  sigaction(SIGINT, nullptr, &g_previous);
  // An ignored SIGINT (a background job) stays ignored.
  if (g_previous.sa_handler != SIG_IGN) sigaction(SIGINT, &action, nullptr);
}

InterruptStop::~InterruptStop() {
  sigaction(SIGINT, &g_previous, nullptr);
  (void)!write(_pipe[1], &CLOSING, 1);
  _watcher.join();
  g_stop_checking = nullptr;
  g_notify_fd = -1;
  close(_pipe[0]);
  close(_pipe[1]);
}

CommandContext InterruptStop::bind(CommandContext context) const {
  context.stop = _source.get_token();
  context.stop_checking = _stop_checking;
  return context;
}

void InterruptStop::end_by_signal() {
  signal(SIGINT, SIG_DFL);
  raise(SIGINT);
  // SIGINT blocked or ignored by whoever started us: end with the status of an interruption.
  _exit(128 + SIGINT);
}

void InterruptStop::watch() {
  char byte = 0;
  for (;;) {
    const ssize_t n = read(_pipe[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || byte == CLOSING) return;
    _source.request_stop();
  }
}

}  // namespace varnholt
