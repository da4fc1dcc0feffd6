/*
 * Checks the YAML block at the head of an exported note, both as exact text and by reading it back
 * with a YAML parser. yaml_of cuts the block out of its fence lines and read_yaml_documents turns
 * it into JSON for comparison. The time and quoting helpers are then tested alone at the edges of
 * their input.
 */
#include "varnholt/export/markdown_front_matter.h"

#include <gtest/gtest.h>

#include <string>

#include "../support/markdown_readers.h"

namespace varnholt {
namespace {

using nlohmann::json;
using testing::read_yaml_documents;

// The YAML text between the two "---" lines.
std::string yaml_of(const std::string& front_matter) {
  EXPECT_TRUE(front_matter.starts_with("---\n")) << front_matter;
  EXPECT_TRUE(front_matter.ends_with("\n---\n")) << front_matter;
  // The opening fence takes 4 characters. The closing pattern has 5, but its first line break is
  // kept as the end of the YAML, so 4 more go: 8 in all.
  return front_matter.substr(4, front_matter.size() - 8);
}

// at(0) throws if the parser found no document.
json read_yaml(const std::string& yaml) { return read_yaml_documents(yaml).at(0); }

TEST(FrontMatter, AnyTitleReadsBackExactlyWithAYamlParser) {
  // Written without quotes, yes, null, 123 and 2024-01-31 would read as a boolean, null, a number
  // and a date. A # could start a comment, a colon a mapping, and the last title holds control
  // characters and the less common line separators.
  const std::string titles[] = {
      "Plain",
      "Meeting: 10:30 with Bob",
      "#hashtag # not a comment",
      "\"double\" and 'single' quotes",
      "- leading dash",
      "? question, [brackets], {braces}, & anchor *alias !tag |pipe >fold %percent @at `tick`",
      "Gr\u00fc\u00dfe aus K\u00f6ln \u2014 \u6771\u4eac \U0001F600",
      "line one\nline two\r\nline three",
      "trailing space ",
      " leading space",
      "tab\there",
      "back\\slash \\n not a break",
      "yes",
      "null",
      "123",
      "2024-01-31",
      "",
      "bell\x07 escape\x1b del\x7f next\u0085line\u2028sep\u2029par\ufeffbom",
  };
  // One stream of documents, each the YAML of one front matter, read in one go.
  std::string stream;
  for (const std::string& title : titles) {
    FrontMatter front_matter;
    front_matter.title = title;
    front_matter.notebook = title + " notebook";
    // The title is placed as a plain value, with text after it and as a list item, since each
    // position could break in its own way.
    front_matter.tags = {title, "work"};
    // The YAML ends with a line break, so the next marker starts on a line of its own and opens a
    // new document.
    stream += "---\n" + yaml_of(render_front_matter(front_matter));
  }
  const json documents = read_yaml_documents(stream);
  // A title that escaped its quotes could change the number of documents, and the loop below would
  // then index past the end.
  ASSERT_EQ(documents.size(), std::size(titles)) << stream;
  for (std::size_t i = 0; i < std::size(titles); ++i) {
    EXPECT_EQ(documents[i]["title"], titles[i]) << i;
    EXPECT_EQ(documents[i]["notebook"], titles[i] + " notebook");
    EXPECT_EQ(documents[i]["tags"], json::array({titles[i], "work"}));
  }
}

TEST(FrontMatter, HoldsEveryFieldWithTimesInUtc) {
  // The times are milliseconds since 1970. The first ends in 000 and prints without a fraction,
  // the second ends in 234 and prints 01.234 seconds.
  FrontMatter front_matter{"Trip", "Travel", std::string("Personal"), {"a", "b"}, 1706692500000, 1706692501234,
                           std::string("Ann"), std::string("https://x.test/a?b=1#c"), std::string("9f8e-aaaa")};
  const std::string text = render_front_matter(front_matter);
  EXPECT_EQ(text,
            "---\ntitle: \"Trip\"\nnotebook: \"Travel\"\nstack: \"Personal\"\ntags:\n  - \"a\"\n  - \"b\"\n"
            "created: 2024-01-31T09:15:00Z\nupdated: 2024-01-31T09:15:01.234Z\nauthor: \"Ann\"\n"
            "source_url: \"https://x.test/a?b=1#c\"\nguid: \"9f8e-aaaa\"\n---\n");
  const json read = read_yaml(yaml_of(text));
  // Times are written without quotes, so the parser takes them as timestamps and they come back in
  // another form, with +00:00 in place of Z.
  EXPECT_EQ(read["created"], "2024-01-31T09:15:00+00:00");
  EXPECT_EQ(read["updated"], "2024-01-31T09:15:01.234000+00:00");
  EXPECT_EQ(read["stack"], "Personal");
  EXPECT_EQ(read["source_url"], "https://x.test/a?b=1#c");

  // Absent values keep their keys: most are null, the tags are an empty list, and title and
  // notebook are empty strings.
  const json empty = read_yaml(yaml_of(render_front_matter(FrontMatter{})));
  EXPECT_EQ(empty, json::parse(R"({"title": "", "notebook": "", "stack": null, "tags": [], "created": null,
                                   "updated": null, "author": null, "source_url": null, "guid": null})"));
}

TEST(FrontMatter, TimesOutsideFourDigitYearsAreNull) {
  EXPECT_EQ(iso_utc_time(0), "1970-01-01T00:00:00Z");
  // One millisecond before 1970 has to round down to the previous second; cutting towards zero
  // would give second 0 with a negative fraction.
  EXPECT_EQ(iso_utc_time(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(iso_utc_time(253402300799999), "9999-12-31T23:59:59.999Z");
  // One millisecond after the last one of 9999 the year would need five digits.
  EXPECT_EQ(iso_utc_time(253402300800000), std::nullopt);
  EXPECT_EQ(iso_utc_time(INT64_MIN), std::nullopt);
  EXPECT_EQ(iso_utc_time(INT64_MAX), std::nullopt);
}

TEST(FrontMatter, InvalidUtf8BecomesReplacementCharacters) {
  // The literal is split because a hex escape takes in each hex digit that follows, and b is one.
  EXPECT_EQ(yaml_quoted("a\xff" "b"), "\"a\xEF\xBF\xBD" "b\"");
  EXPECT_EQ(yaml_quoted("say \"hi\"\n"), "\"say \\\"hi\\\"\\n\"");
}

}  // namespace
}  // namespace varnholt
