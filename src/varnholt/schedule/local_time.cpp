/*
 * Converts between stored ISO 8601 text and moments of the system clock. Parsing moves one Reader
 * cursor through the date, an optional clock time and an optional offset; the first mismatch makes
 * the result absent, and so does text left over at the end. Formatting uses the offset for the
 * given moment, which need not be today's.
 */
#include "varnholt/schedule/local_time.h"

#include <string_view>

#include "varnholt/schedule/clock.h"

namespace varnholt {
namespace {

using namespace std::chrono;

// A cursor over the text being read.
class Reader {
 public:
  explicit Reader(std::string_view text) : _text(text) {}

  bool at_end() const { return _pos == _text.size(); }

  // Exactly `count` decimal digits at most `max`.
  std::optional<int> digits(std::size_t count, int max) {
    if (_pos + count > _text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = _text[_pos + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    if (value > max) return std::nullopt;
    // The cursor moves only after the digits have passed every test, so a failed read leaves it
    // where it was.
    _pos += count;
    return value;
  }

  // One to six digits of a decimal fraction, as microseconds.
  std::optional<int> fraction() {
    int micros = 0;
    std::size_t count = 0;
    while (!at_end() && _text[_pos] >= '0' && _text[_pos] <= '9') {
      if (++count > 6) return std::nullopt;
      micros = micros * 10 + (_text[_pos++] - '0');
    }
    if (count == 0) return std::nullopt;
    // Missing places are filled with zeros: ".25" gives 25 after two digits, and four
    // multiplications make it 250000.
    for (; count < 6; ++count) micros *= 10;
    return micros;
  }

  // Steps over one character when it is among `options`, which is a set of characters and not a
  // sequence.
  bool take(std::string_view options) {
    if (at_end() || options.find(_text[_pos]) == std::string_view::npos) return false;
    ++_pos;
    return true;
  }

  // The null character stands for the end of the text, so callers may look without checking first.
  char peek() const { return at_end() ? '\0' : _text[_pos]; }

 private:
  std::string_view _text;
  std::size_t _pos = 0;
};

std::optional<sys_days> read_date(Reader& in) {
  const auto y = in.digits(4, 9999);
  if (!y || !in.take("-")) return std::nullopt;
  const auto m = in.digits(2, 12);
  if (!m || !in.take("-")) return std::nullopt;
  const auto d = in.digits(2, 31);
  if (!d) return std::nullopt;
  const year_month_day date{year(*y), month(static_cast<unsigned>(*m)), day(static_cast<unsigned>(*d))};
  // The limits above let day 31 through for every month; this refuses dates that do not exist,
  // such as 2025-02-30.
  if (!date.ok()) return std::nullopt;
  return sys_days(date);
}

// "HH[:MM[:SS[.f]]]" as the time since midnight.
std::optional<microseconds> read_clock(Reader& in) {
  const auto h = in.digits(2, 23);
  if (!h) return std::nullopt;
  int minute = 0, second = 0, micros = 0;
  if (in.take(":")) {
    const auto m = in.digits(2, 59);
    if (!m) return std::nullopt;
    minute = *m;
    if (in.take(":")) {
      const auto s = in.digits(2, 59);
      if (!s) return std::nullopt;
      second = *s;
      if (in.take(".,")) {
        const auto f = in.fraction();
        if (!f) return std::nullopt;
        micros = *f;
      }
    }
  }
  return hours(*h) + minutes(minute) + seconds(second) + microseconds(micros);
}

// "+HH[:MM]" or "-HHMM" east of UTC; zero when the text has ended.
std::optional<minutes> read_offset(Reader& in) {
  if (in.at_end()) return minutes(0);
  const char sign = in.peek();
  if (!in.take("+-")) return std::nullopt;
  const auto h = in.digits(2, 23);
  if (!h) return std::nullopt;
  int minute = 0;
  if (!in.at_end()) {
    // The colon is optional, so the result is not tested: "+05:30" and "+0530" both give 330
    // minutes.
    in.take(":");
    const auto m = in.digits(2, 59);
    if (!m) return std::nullopt;
    minute = *m;
  }
  const minutes offset = hours(*h) + minutes(minute);
  return sign == '-' ? -offset : offset;
}

std::optional<TimePoint> read_iso_datetime(std::string_view text) {
  Reader in(text);
  const auto date = read_date(in);
  if (!date) return std::nullopt;
  microseconds clock(0);
  // A date alone means midnight UTC. An offset needs a clock time before it, so "2025-03-01+01:00"
  // is refused.
  if (!in.at_end()) {
    if (!in.take("T ")) return std::nullopt;
    const auto time = read_clock(in);
    if (!time) return std::nullopt;
    clock = *time;
  }
  const auto offset = read_offset(in);
  if (!offset || !in.at_end()) return std::nullopt;
  // The clock's nanoseconds span the years 1678 to 2261; outside them the sum would wrap.
  const sys_days earliest = ceil<days>(TimePoint::min()) + days(1);
  const sys_days latest = floor<days>(TimePoint::max()) - days(1);
  if (*date < earliest || *date > latest) return std::nullopt;
  // Subtracting the offset leads back to UTC: 14:05 at +01:00 is 13:05 UTC, and 14:05 at -02:00 is
  // 16:05 UTC.
  return TimePoint(duration_cast<TimePoint::duration>(sys_days(*date).time_since_epoch() + clock - *offset));
}

}  // namespace

TimePoint local_now() { return system_clock::now(); }

std::string format_local_datetime(TimePoint time) {
  return format_local_iso8601(time, local_utc_offset_at(time));
}

std::optional<TimePoint> parse_config_datetime(const nlohmann::ordered_json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string text = value.get<std::string>();
  if (text.empty()) return std::nullopt;
  // The replacement holds no "Z", so searching again from the same position cannot find it twice
  // and the loop ends.
  for (std::size_t pos = text.find('Z'); pos != std::string::npos; pos = text.find('Z', pos)) {
    text.replace(pos, 1, "+00:00");
  }
  return read_iso_datetime(text);
}

}  // namespace varnholt
