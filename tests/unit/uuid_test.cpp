/*
 * Checks that a thousand generated identifiers have the lower-case version 4 UUID form and that
 * none repeats, since the set would drop duplicates.
 */
#include "varnholt/common/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace varnholt {
namespace {

TEST(NewUuid4, IsARandomVersion4Uuid) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string uuid = new_uuid4();
    EXPECT_TRUE(std::regex_match(uuid, form)) << uuid;
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace varnholt
