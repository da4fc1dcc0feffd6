#include "varnholt/common/closest_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnholt {
namespace {

using Names = std::vector<std::string>;

TEST(ClosestNames, NearestFirstWithoutCaseAndWithinReach) {
  const Names notebooks = {"Journal", "Jokes", "Archive", "journal", "Journal", "Jour"};
  const struct {
    std::string wanted;
    Names expected;
  } cases[] = {
      {"Jurnal", {"Journal", "journal"}},  // distance 1 each; Jour (4) and Jokes (5) are beyond 3
      {"Jou", {"Jour"}},
      {"JOKES", {"Jokes"}},
      {"Zzzzzzzzzz", {}},
      {"", {}},  // nothing is within 2 edits of an empty name here
      {"Arhcive", {"Archive"}},
  };
  for (const auto& c : cases) EXPECT_EQ(closest_names(c.wanted, notebooks), c.expected) << c.wanted;
  EXPECT_EQ(closest_names("Jurnal", notebooks, 1), Names{"Journal"});
  EXPECT_TRUE(closest_names("x", {}).empty());
  // Code points, not bytes: one accented letter is one edit.
  EXPECT_EQ(closest_names("Cafe", {"Caf\xc3\xa9", "Cab"}), (Names{"Caf\xc3\xa9", "Cab"}));
  EXPECT_EQ(closest_names("\xc3\x89T\xc3\x89", {"\xc3\xa9t\xc3\xa9"}), Names{"\xc3\xa9t\xc3\xa9"});
}

TEST(QuotedAlternatives, CommasAndOr) {
  EXPECT_EQ(quoted_alternatives({}), "");
  EXPECT_EQ(quoted_alternatives({"a"}), "'a'");
  EXPECT_EQ(quoted_alternatives({"a", "b"}), "'a' or 'b'");
  EXPECT_EQ(quoted_alternatives({"a", "b", "c"}), "'a', 'b' or 'c'");
}

}  // namespace
}  // namespace varnholt
