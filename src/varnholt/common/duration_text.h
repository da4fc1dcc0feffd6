#pragma once
// A number of seconds as the clock-like text of messages.

#include <cstdint>
#include <string>

namespace varnholt {

// 45 -> "0:45", 125 -> "02:05", 3725 -> "01:02:05".
std::string get_time_txt(std::int64_t seconds);

}  // namespace varnholt
