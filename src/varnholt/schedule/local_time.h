#pragma once
// Times as the user configuration stores them: ISO 8601 local time with its UTC offset.

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace varnholt {

using TimePoint = std::chrono::system_clock::time_point;

// The present moment (formatted in local time by format_local_datetime).
TimePoint local_now();

// "2025-03-01T14:05:09+01:00", with ".250000" after the seconds only when the
// microseconds are not zero; local time of the moment with its offset.
std::string format_local_datetime(TimePoint time);

// A stored time: absent for anything but a non-empty text that reads as ISO 8601 (after
// every "Z" became "+00:00") within the years the clock can hold (1678 to 2261); a time
// without offset is UTC.
std::optional<TimePoint> parse_config_datetime(const nlohmann::ordered_json& value);

}  // namespace varnholt
