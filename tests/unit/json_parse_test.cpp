#include "varnholt/common/json_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace varnholt {
namespace {

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string nested_objects(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "{\"k\":";
  return text + "1" + std::string(depth, '}');
}

TEST(JsonParse, DocumentsDeeperThanTheLimitAreRefusedWithoutOverflowingTheStack) {
  const struct {
    std::string text;
    bool accepted;
  } cases[] = {
      {nested_arrays(JSON_DEPTH_MAX), true},
      {nested_objects(JSON_DEPTH_MAX), true},
      {nested_arrays(JSON_DEPTH_MAX + 1), false},
      {nested_objects(JSON_DEPTH_MAX + 1), false},
      {nested_arrays(100000), false},
      {"[" + nested_arrays(100000), false},  // malformed as well as deep
      {R"({"a": [1, {"b": "[[[[[[" }]})", true},  // brackets inside strings are text
      {"{\"a\": ", false},
      {"", false},
  };
  for (const auto& [text, accepted] : cases) {
    const std::string shown = text.substr(0, 40);
    EXPECT_EQ(!parse_json(text).is_discarded(), accepted) << shown;
    EXPECT_EQ(!parse_json<nlohmann::ordered_json>(text).is_discarded(), accepted) << shown;
  }
}

TEST(JsonParse, TheThrowingFormTellsADeepDocumentFromAMalformedOne) {
  EXPECT_THROW(parse_json_or_throw(nested_arrays(100000)), JsonDepthError);
  EXPECT_THROW(parse_json_or_throw("{\"a\": "), nlohmann::json::parse_error);
  EXPECT_EQ(parse_json_or_throw(R"({"a": [1, 2]})")["a"][1], 2);
  EXPECT_STREQ(JsonDepthError().what(), "JSON nested deeper than 512 levels");
}

}  // namespace
}  // namespace varnholt
