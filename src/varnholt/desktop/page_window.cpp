/*
 * Keeps the process's one window in a mutex-guarded slot; readers get their own shared pointer, so
 * replacing the slot does not destroy a window in use.
 */
#include "varnholt/desktop/page_window.h"

#include <mutex>

namespace varnholt {
namespace {

struct WindowSlot {
  std::mutex mutex;
  std::shared_ptr<PageWindow> window;
};

WindowSlot& window_slot() {
  static WindowSlot slot;
  return slot;
}

}  // namespace

std::shared_ptr<PageWindow> current_page_window() {
  std::lock_guard lock(window_slot().mutex);
  return window_slot().window;
}

void set_page_window(std::shared_ptr<PageWindow> window) {
  std::lock_guard lock(window_slot().mutex);
  window_slot().window = std::move(window);
}

}  // namespace varnholt
