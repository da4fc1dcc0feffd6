#include "varnholt/common/local_day.h"

#include <ctime>

namespace varnholt {
namespace {

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : DAYS[month - 1];
}

// The number of `count` digits at `position`, or -1 when one of them is no digit.
int digits_at(std::string_view text, std::size_t position, std::size_t count) {
  int value = 0;
  for (std::size_t i = position; i < position + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::optional<LocalDay> parse_local_day(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const int year = digits_at(text, 0, 4);
  const int month = digits_at(text, 5, 2);
  const int day = digits_at(text, 8, 2);
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  // The day ends where the next one begins; mktime carries day 32 into the next month
  // and finds the zone's offset on that date.
  std::tm next{};
  next.tm_year = year - 1900;
  next.tm_mon = month - 1;
  next.tm_mday = day + 1;
  next.tm_isdst = -1;
  const std::time_t start = std::mktime(&next);
  if (start == static_cast<std::time_t>(-1)) return std::nullopt;
  return LocalDay{std::string(text), static_cast<std::int64_t>(start) * 1000 - 1};
}

}  // namespace varnholt
