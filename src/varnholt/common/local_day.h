#pragma once
// A calendar day as a person types it ("2024-05-31"), and where it ends in local time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnholt {

struct LocalDay {
  std::string text;  // as given: YYYY-MM-DD
  // The last millisecond of the day in the local time zone, in milliseconds since 1970.
  std::int64_t end_ms = 0;

  bool operator==(const LocalDay&) const = default;
};

// The day `text` names, exactly YYYY-MM-DD with a month and day that exist (leap years
// counted); absent for anything else.
std::optional<LocalDay> parse_local_day(std::string_view text);

}  // namespace varnholt
