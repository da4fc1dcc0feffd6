#include "varnholt/service/kept_connection.h"

#include <utility>

namespace varnholt {

CurlEasy KeptConnection::take(const ConnectionSetting& setting) {
  SettledHandle taken;
  {
    const std::lock_guard lock(_mutex);
    taken = std::exchange(_kept, SettledHandle{});
  }
  // A handle of another setting goes (and closes its connection) as `taken` leaves.
  if (taken.setting == setting) return std::move(taken.handle);
  return nullptr;
}

void KeptConnection::keep(SettledHandle settled) {
  // The options pointed into the finished transfer (error buffer, headers, body).
  curl_easy_reset(settled.handle.get());
  const std::lock_guard lock(_mutex);
  // The replaced handle is closed when `settled` goes, after the lock is released.
  std::swap(_kept, settled);
}

void KeptConnection::close() {
  SettledHandle closed;
  const std::lock_guard lock(_mutex);
  std::swap(_kept, closed);
}

}  // namespace varnholt
