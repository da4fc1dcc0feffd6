#include "varnholt/desktop/page_window.h"

#include <atomic>

namespace varnholt {
namespace {

std::atomic<PageWindow*>& window_slot() {
  static std::atomic<PageWindow*> window{nullptr};
  return window;
}

}  // namespace

PageWindow* current_page_window() { return window_slot().load(); }

void set_page_window(PageWindow* window) { window_slot().store(window); }

}  // namespace varnholt
