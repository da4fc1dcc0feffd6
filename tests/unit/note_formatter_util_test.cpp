/*
 * Pins down the helper functions that turn single values into export text: times, base64 blocks,
 * wrapped content, XML and JSON escapes, and floating-point numbers. Most tests run a table of
 * edge values through one function and compare the exact result. The helpers for times and content
 * take optionals, and an absent value must stay absent instead of turning into empty text.
 */
#include "varnholt/export/note_formatter_util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace varnholt {
namespace {

TEST(FmtTimeTest, FormatsTheWholeRangeClamped) {
  // Rounding goes towards the past, so -1 already belongs to second -1 and gives 23:59:59, where
  // plain integer division would give 0. Times outside the years 1 to 9999 are clamped to the
  // nearest end, which keeps the year at four digits.
  const struct {
    std::optional<std::int64_t> ms;
    std::optional<std::string> expected;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {0, "19700101T000000Z"},
      {999, "19700101T000000Z"},
      {-1, "19691231T235959Z"},
      {-1000, "19691231T235959Z"},
      {-1001, "19691231T235958Z"},
      {1700000000000, "20231114T221320Z"},
      {951782400000, "20000229T000000Z"},               // leap day
      {-62135596800000, "00010101T000000Z"},            // the first representable second
      {-62135596800001, "00010101T000000Z"},            // before it: clamped
      {std::numeric_limits<std::int64_t>::min(), "00010101T000000Z"},
      {253402300799000, "99991231T235959Z"},            // the last representable second
      {253402300800000, "99991231T235959Z"},            // year 10000: clamped
      {std::numeric_limits<std::int64_t>::max(), "99991231T235959Z"},
      {32503680000000, "30000101T000000Z"},
      {-2208988800000, "19000101T000000Z"},
  };
  for (const auto& c : cases) {
    // The message must not dereference an empty optional, so the absent case is named in words.
    EXPECT_EQ(fmt_time(c.ms), c.expected) << (c.ms ? std::to_string(*c.ms) : "absent");
  }
}

TEST(FmtTimeTest, UtcConversionAndItsFormat) {
  // This function takes seconds, whereas fmt_time takes milliseconds.
  const UtcDateTime time = fmt_utcfromtimestamp(1700000000);
  EXPECT_EQ(time.year, 2023);
  EXPECT_EQ(time.month, 11);
  EXPECT_EQ(time.day, 14);
  EXPECT_EQ(format_enex_time(time), "20231114T221320Z");
  // Each part is padded with zeros, so the year 12 becomes 0012.
  EXPECT_EQ(format_enex_time(UtcDateTime{12, 3, 4, 5, 6, 7}), "00120304T050607Z");
}

TEST(FmtBinaryTest, CutsBase64IntoLinesOf120) {
  const std::string line90(120, 'A');
  // 90 bytes make exactly 120 characters, and a full last line must not be followed by an empty
  // one. The six spaces at the end indent the closing tag that comes next.
  EXPECT_EQ(fmt_binary(std::string(90, '\0')), "\n" + line90 + "\n      ");
  EXPECT_EQ(fmt_binary(std::string(91, '\0')), "\n" + line90 + "\nAA==\n      ");
  EXPECT_EQ(fmt_binary(""), "\n\n      ");
  EXPECT_EQ(fmt_binary("Man"), "\nTWFu\n      ");
  EXPECT_EQ(fmt_binary("Ma"), "\nTWE=\n      ");
  // Bytes above 0x7f must be handled as unsigned: ff fe fd gives //79 and the single fc gives
  // /A==.
  EXPECT_EQ(fmt_binary("\xff\xfe\xfd\xfc"), "\n//79/A==\n      ");
}

TEST(FmtBinaryTest, AppendsBehindExistingText) {
  std::string out = "<data>";
  // The block goes behind the existing text, so the caller can write the opening tag first.
  append_binary_block(out, "Man");
  EXPECT_EQ(out, "<data>\nTWFu\n      ");
}

TEST(FmtContentTest, WrapsContentWithTheFixedDeclaration) {
  const std::string head = "\n      <![CDATA[<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n";
  const std::string tail = "]]>\n    ";
  const std::string doctype = "<!DOCTYPE en-note SYSTEM \"http://xml.evernote.com/pub/enml2.dtd\">";
  // Only a leading XML declaration is cut; a doctype stays, and a declaration without its ?> is
  // kept as ordinary text. Trimming also covers Unicode spaces such as U+00A0 and U+3000. Empty
  // content still gives a whole, empty section. To split an inner ]]>, the section is closed after
  // ]] and a new one opens before the >.
  const struct {
    std::optional<std::string> content;
    std::optional<std::string> expected;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"<en-note>x</en-note>", head + "<en-note>x</en-note>" + tail},
      {"  \n<en-note/>\n ", head + "<en-note/>" + tail},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + doctype + "\n<en-note/>",
       head + doctype + "\n<en-note/>" + tail},
      {"<?xml version=\"1.0\"?>", head + tail},
      {"", head + tail},
      {"   ", head + tail},
      {"\u00a0\u3000<en-note/>\u2003\n", head + "<en-note/>" + tail},
      {"<en-note>é</en-note>", head + "<en-note>é</en-note>" + tail},
      {"<?xml without end", head + "<?xml without end" + tail},
      // A section end inside the content is split so the section stays whole.
      {"<en-note>a]]>b</en-note>", head + "<en-note>a]]]]><![CDATA[>b</en-note>" + tail},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_content(c.content), c.expected);
}

TEST(XmlEscapeTest, EscapesMarkupCharactersOnly) {
  EXPECT_EQ(xml_escape("a & b <c> \"d\" 'e'\nf"), "a &amp; b &lt;c&gt; \"d\" 'e'\nf");
  EXPECT_EQ(xml_escape("Zoë 日本 😀\t\r"), "Zoë 日本 😀\t\r");
}

TEST(XmlEscapeTest, ReplacesWhatXmlCannotHold) {
  // The literals are split because a hex escape swallows all hex digits after it, so \x01b would
  // be read as one character. The length 5 is given because the text holds a NUL.
  EXPECT_EQ(xml_escape(std::string("a\x01" "b\0c", 5)), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c");
  // 0xC3 starts a two-byte sequence, but a space follows: only the lone byte is replaced and the
  // space survives.
  EXPECT_EQ(xml_escape("bad \xC3 byte"), "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(xml_escape("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a lone surrogate
  // xml_clean replaces forbidden characters but leaves < and > unescaped.
  EXPECT_EQ(xml_clean("<\x02>"), "<\xEF\xBF\xBD>");
}

TEST(FmtDoubleTest, ShortestRoundTripText) {
  // Whole numbers keep a .0, and zero keeps its sign. Exponent form starts at 1e16 and below
  // 0.0001, with at least two exponent digits: 0.000015 becomes 1.5e-05.
  const struct {
    double value;
    const char* expected;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {12.5, "12.5"},
      {1.0, "1.0"},
      {-33.8688, "-33.8688"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00015, "0.00015"},
      {0.000015, "1.5e-05"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {123456789012345.6, "123456789012345.6"},
      {1e100, "1e+100"},
      {1e-300, "1e-300"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_double(c.value), c.expected) << c.expected;
}

TEST(JsonEscapeTest, EscapesEverythingOutsidePrintableAscii) {
  EXPECT_EQ(json_escape("a\"b\\c"), "a\\\"b\\\\c");
  EXPECT_EQ(json_escape("\n\r\t\b\f"), "\\n\\r\\t\\b\\f");
  // The DEL character 0x7f is escaped as well, although it lies within ASCII.
  EXPECT_EQ(json_escape(std::string("\x01\x7f", 2)), "\\u0001\\u007f");
  EXPECT_EQ(json_escape("é日"), "\\u00e9\\u65e5");
  // Characters beyond U+FFFF need a surrogate pair. For U+1F600, subtracting 0x10000 leaves
  // 0xF600; its upper bits 0x3D give d83d and its lower ten bits 0x200 give de00.
  EXPECT_EQ(json_escape("😀"), "\\ud83d\\ude00");
  EXPECT_EQ(json_escape("plain text"), "plain text");
}

}  // namespace
}  // namespace varnholt
