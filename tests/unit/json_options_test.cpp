#include "varnholt/schedule/json_options.h"

#include <gtest/gtest.h>

namespace varnholt {
namespace {

TEST(JsonOptionsTest, IntegersFromNumbersOrDigitText) {
  const struct {
    Json value;
    int expected;
  } cases[] = {{50, 50}, {"50", 50}, {" 7 ", 7}, {"-3", -3}, {"+4", 4}, {12.0, 12}, {nullptr, 99}};
  for (const auto& c : cases) {
    EXPECT_EQ(read_int_option(Json{{"n", c.value}}, "n", 99), c.expected) << c.value.dump();
  }
  EXPECT_EQ(read_int_option(Json::object(), "n", 99), 99);
  EXPECT_EQ(read_int_option(Json(), "n", 99), 99);
}

TEST(JsonOptionsTest, AnythingElseIsNoInteger) {
  const Json cases[] = {"abc", "", "12abc", "1.5", 1.5, true, Json::array({1}), "99999999999", 1e12, -1e12};
  for (const auto& value : cases) {
    try {
      read_int_option(Json{{"max_chunk_results", value}}, "max_chunk_results", 50);
      ADD_FAILURE() << value.dump();
    } catch (const OptionValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Option 'max_chunk_results' must be a whole number, not " + value.dump());
    }
  }
}

TEST(JsonOptionsTest, IntegersInARange) {
  const Json opts{{"workers", 4}, {"zero", 0}, {"many", "257"}};
  EXPECT_EQ(read_int_option(opts, "workers", 9, 1, 256), 4);
  EXPECT_EQ(read_int_option(opts, "missing", 9, 1, 256), 9);
  for (const char* key : {"zero", "many"}) {
    try {
      read_int_option(opts, key, 9, 1, 256);
      ADD_FAILURE() << key;
    } catch (const OptionValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Option '") + key + "' must be a whole number from 1 to 256, not " +
                                           (std::string(key) == "zero" ? "0" : "257"));
    }
  }
}

TEST(JsonOptionsTest, FlagsByTruthiness) {
  const struct {
    Json value;
    bool expected;
  } cases[] = {{false, false}, {0, false},   {0.0, false},  {"", false},       {nullptr, false},
               {Json::array(), false},       {Json::object(), false},       {true, true},
               {1, true},      {"false", true}, {"0", true}, {Json::array({0}), true}};
  for (const auto& c : cases) {
    EXPECT_EQ(read_flag_option(Json{{"f", c.value}}, "f", !c.expected), c.expected) << c.value.dump();
  }
  EXPECT_TRUE(read_flag_option(Json::object(), "f", true));
  EXPECT_FALSE(read_flag_option(Json::object(), "f", false));
}

TEST(JsonOptionsTest, TextsAndSecrets) {
  const Json opts{{"backend", "china"}, {"port", 8080}, {"empty", ""}, {"token", "S=s1:U=1"}, {"none", nullptr}};
  EXPECT_EQ(read_text_option(opts, "backend", "evernote"), "china");
  EXPECT_EQ(read_text_option(opts, "port", ""), "8080");
  EXPECT_EQ(read_text_option(opts, "empty", "default"), "");
  EXPECT_EQ(read_text_option(opts, "missing", "default"), "default");
  EXPECT_EQ(read_text_option(opts, "none", "default"), "default");
  EXPECT_EQ(read_secret_option(opts, "empty"), std::nullopt);
  EXPECT_EQ(read_secret_option(opts, "missing"), std::nullopt);
  EXPECT_EQ(read_secret_option(opts, "token"), "S=s1:U=1");
  EXPECT_THROW(read_text_option(Json{{"backend", Json::object()}}, "backend", ""), OptionValueError);
}

TEST(JsonOptionsTest, TextLists) {
  EXPECT_EQ(read_text_list_option(Json{{"tags", {"a", "Küche"}}}, "tags"), (std::vector<std::string>{"a", "Küche"}));
  EXPECT_EQ(read_text_list_option(Json{{"tags", "one"}}, "tags"), (std::vector<std::string>{"one"}));
  EXPECT_TRUE(read_text_list_option(Json::object(), "tags").empty());
  EXPECT_THROW(read_text_list_option(Json{{"tags", {1, 2}}}, "tags"), OptionValueError);
  EXPECT_THROW(read_text_list_option(Json{{"tags", 3}}, "tags"), OptionValueError);
}

}  // namespace
}  // namespace varnholt
