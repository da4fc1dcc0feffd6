/*
 * Checks the text form of a duration given in seconds, on both sides of the first full minute and
 * hour.
 */
#include "varnholt/common/duration_text.h"

#include <gtest/gtest.h>

#include <utility>

namespace varnholt {
namespace {

TEST(GetTimeTxt, FormatsMinutesAndHours) {
  // Minutes gain a leading zero only from 60 seconds on. Hours do not roll over into days: 90000 /
  // 3600 = 25.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0:00"},      {5, "0:05"},        {45, "0:45"},         {59, "0:59"},
      {60, "01:00"},    {61, "01:01"},      {125, "02:05"},       {3599, "59:59"},
      {3600, "01:00:00"}, {3661, "01:01:01"}, {3725, "01:02:05"}, {90000, "25:00:00"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(get_time_txt(seconds), text) << seconds;
}

}  // namespace
}  // namespace varnholt
