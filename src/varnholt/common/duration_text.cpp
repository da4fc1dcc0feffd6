#include "varnholt/common/duration_text.h"

#include <fmt/format.h>

namespace varnholt {

std::string get_time_txt(std::int64_t seconds) {
  // Durations of a day or more keep counting hours instead of wrapping.
  const std::int64_t hours = seconds / 3600;
  const std::int64_t minutes = seconds / 60 % 60;
  const std::int64_t secs = seconds % 60;
  if (seconds >= 3600) return fmt::format("{:02d}:{:02d}:{:02d}", hours, minutes, secs);
  if (seconds >= 60) return fmt::format("{:02d}:{:02d}", minutes, secs);
  return fmt::format("0:{:02d}", secs);
}

}  // namespace varnholt
