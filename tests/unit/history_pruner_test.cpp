/*
 * Checks the text helpers around pruning: reading a span such as 1y6m into milliseconds, and
 * writing byte sizes and local times for people.
 */
#include "varnholt/inspect/history_pruner.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "varnholt/inspect/history_report.h"

namespace varnholt {
namespace {

// In milliseconds, the unit parse_keep_within returns.
constexpr std::int64_t PRUNER_HOUR = 3600 * 1000;
constexpr std::int64_t PRUNER_DAY = 24 * PRUNER_HOUR;

TEST(ParseKeepWithin, ReadsSumsOfUnitsAndRefusesTheRest) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"90d", 90 * PRUNER_DAY},
      {"12h", 12 * PRUNER_HOUR},
      {"2w", 14 * PRUNER_DAY},
      {"6m", 180 * PRUNER_DAY},
      {"1y", 365 * PRUNER_DAY},
      {"1y6m", 545 * PRUNER_DAY},
      {"1d12h", 36 * PRUNER_HOUR},
      {"0d", std::nullopt},
      {"", std::nullopt},
      {"90", std::nullopt},
      {"d", std::nullopt},
      {"3x", std::nullopt},
      {"-1d", std::nullopt},
      {"1.5d", std::nullopt},
      {"1 d", std::nullopt},
      {"99999999999999999999d", std::nullopt},
  };
  // A month counts as 30 days and a year as 365, so 1y6m is 365 + 180 = 545 days. A zero span, a
  // number without a unit and a number too large for the type are refused with nullopt.
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_keep_within(text), expected) << text;
}

TEST(ByteSizeText, UsesTheLargestUnitBelowTheSize) {
  EXPECT_EQ(byte_size_text(0), "0 bytes");
  EXPECT_EQ(byte_size_text(1023), "1023 bytes");
  EXPECT_EQ(byte_size_text(1536), "1.5 KB");
  EXPECT_EQ(byte_size_text(5 * 1024 * 1024), "5.0 MB");
  EXPECT_EQ(byte_size_text(3LL * 1024 * 1024 * 1024), "3.0 GB");
}

TEST(LocalMinuteText, FormatsLocalTimeToTheMinute) {
  const char* zone = std::getenv("TZ");
  // Copied because the pointer from getenv may not survive the setenv below.
  const std::string saved = zone ? zone : "";
  setenv("TZ", "UTC", 1);
  // Makes the C library take up the changed TZ.
  tzset();
  EXPECT_EQ(local_minute_text(1766043000000), "2025-12-18 07:30");
  EXPECT_EQ(local_minute_text(0), "1970-01-01 00:00");
  // One millisecond before the epoch must round down to the previous minute; cutting toward zero
  // would give 00:00.
  EXPECT_EQ(local_minute_text(-1), "1969-12-31 23:59");
  if (zone) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace varnholt
