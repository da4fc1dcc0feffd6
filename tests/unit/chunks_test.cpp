/*
 * Checks that chunks() cuts a vector into consecutive slices, with a shorter last one.
 */
#include "varnholt/common/chunks.h"

#include <gtest/gtest.h>

#include <vector>

namespace varnholt {
namespace {

TEST(Chunks, SlicesInOrderWithRemainderLast) {
  const std::vector<int> items{1, 2, 3, 4, 5};
  const auto slices = chunks(items, 2);
  ASSERT_EQ(slices.size(), 3u);
  EXPECT_EQ(slices[0], (std::vector<int>{1, 2}));
  EXPECT_EQ(slices[1], (std::vector<int>{3, 4}));
  EXPECT_EQ(slices[2], (std::vector<int>{5}));
  EXPECT_TRUE(chunks(std::vector<int>{}, 3).empty());
  // A size above the item count gives one slice, not an empty or padded one.
  EXPECT_EQ(chunks(items, 10).size(), 1u);
}

}  // namespace
}  // namespace varnholt
