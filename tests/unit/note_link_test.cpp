/*
 * Covers links between notes: note_link_target recognises a link to a note and returns its GUID,
 * is_note_guid checks the bare form, and relative_page_url with percent_encode builds the link
 * from one exported page to another. Recognition is all or nothing: a URL has to fit one of the
 * known forms from start to end, and everything else yields no value. The functions work on text
 * alone, so the folders named in the tables are not created.
 */
#include "varnholt/export/note_link.h"

#include "varnholt/common/ascii_util.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace varnholt {
namespace {

// Written in lower case because note_link_target returns that form whatever the case in the link.
const std::string GUID = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";

TEST(NoteLinkTarget, AcceptsTheNoteLinkForms) {
  // Segments are matched by position, and a query, a fragment, a trailing slash or surrounding
  // white space may follow or be absent. For home page links the GUID comes from the parameter n
  // in the fragment, wherever it stands there. The application links with two GUIDs carry the same
  // value twice, so these cases do not settle which of the two is returned. The second field is
  // printed when a case fails.
  const struct {
    std::string url;
    std::string why;
  } cases[] = {
      {"evernote:///view/1001/s1/" + GUID + "/" + GUID + "/", "application link"},
      {"evernote:///view/1001/s1/" + GUID + "/" + GUID, "application link without trailing slash"},
      {"evernote:///view/1001/s1/" + GUID + "/", "application link with one GUID"},
      {"EverNote:///view/1001/s12/" + GUID + "/" + GUID + "/?x=1#top", "scheme in any case, query, fragment"},
      {"https://www.evernote.com/shard/s1/nl/1001/" + GUID + "/", "web note link"},
      {"https://www.evernote.com/shard/s1/nl/1001/" + GUID, "web note link without trailing slash"},
      {"http://app.yinxiang.com/shard/s7/nl/42/" + GUID + "?title=Plan#x", "http, query and fragment"},
      {"HTTPS://WWW.EVERNOTE.COM/shard/s1/nl/1001/" + GUID + "/", "scheme and host in upper case"},
      {"https://www.evernote.com/shard/s1/sh/" + GUID + "/5f1e2d3c4b5a", "shared note link"},
      {"https://www.evernote.com/shard/s1/sh/" + GUID + "/5f1e2d3c4b5a/", "shared note link, trailing slash"},
      {"https://www.evernote.com/Home.action#n=" + GUID, "home page link"},
      {"https://www.evernote.com/Home.action#n=" + GUID + "&ses=4&sh=2", "home page link with more parameters"},
      {"https://www.evernote.com/Home.action#b=x&n=" + GUID, "n after another parameter"},
      {"https://www.evernote.com/Home.action?login=1#?n=" + GUID, "query and a question mark in the fragment"},
      {"  \n evernote:///view/1001/s1/" + GUID + "/" + GUID + "/ \t", "white space around the URL"},
  };
  for (const auto& c : cases) EXPECT_EQ(note_link_target(c.url), std::optional<std::string>(GUID)) << c.why;
}

TEST(NoteLinkTarget, GivesTheGuidInLowerCase) {
  // The same digits in upper case must give the same text, or one note reached through two
  // spellings would look like two.
  EXPECT_EQ(note_link_target("https://www.evernote.com/shard/s1/nl/1001/0A1B2C3D-4E5F-6789-ABCD-EF0123456789/"),
            std::optional<std::string>(GUID));
}

TEST(NoteLinkTarget, RefusesEverythingElse) {
  // A correct web link apart from its length: a query is accepted in other cases, so the 2100
  // padding characters are what gets it refused.
  const std::string overlong = "https://www.evernote.com/shard/s1/nl/1001/" + GUID + "/?pad=" + std::string(2100, 'a');
  // Most rows break a valid link in one place, which shows what the match insists on. The scheme
  // must stand at the very start, so a note link inside a script or data URL does not count. Dot
  // segments are not resolved and %2F is not decoded; both simply fail to match their position.
  // The GUID must have its dashes and its exact digit counts.
  const struct {
    std::string url;
    std::string why;
  } cases[] = {
      {"", "empty"},
      {"javascript:alert(1)//evernote:///view/1001/s1/" + GUID + "/", "script URL"},
      {"javascript:evernote:///view/1001/s1/" + GUID + "/", "script URL holding a note link"},
      {"data:text/html,https://www.evernote.com/shard/s1/nl/1001/" + GUID, "data URL"},
      {"evernote:///view/1001/s1/../../" + GUID + "/", "dot segments before the GUID"},
      {"evernote:///view/1001/s1/" + GUID + "/../../etc/", "dot segments after the GUID"},
      {"https://www.evernote.com/shard/s1/nl/1001/../" + GUID, "dot segment instead of the user id"},
      {"https://www.evernote.com/shard/s1/nl/1001/" + GUID + "/..", "dot segment after the GUID"},
      {"evernote:///view/1001/s1/0a1b2c3d-4e5f-6789-abcd-ef012345678/", "GUID one digit short"},
      {"evernote:///view/1001/s1/0a1b2c3d-4e5f-6789-abcd-ef01234567890/", "GUID one digit long"},
      {"evernote:///view/1001/s1/0a1b2c3d-4e5f-6789-abcd-ef012345678g/", "GUID with a non-hex digit"},
      {"evernote:///view/1001/s1/0a1b2c3d4e5f6789abcdef0123456789/", "GUID without dashes"},
      {"evernote:///view/1001/s1/0a1b2c3d-4e5f-6789-abcd-ef01234%2F789/", "GUID with an encoded slash"},
      {"evernote://view/1001/s1/" + GUID + "/" + GUID + "/", "two slashes only"},
      {"evernote:///open/1001/s1/" + GUID + "/", "not a view link"},
      {"evernote:///view/abc/s1/" + GUID + "/", "user id not a number"},
      {"evernote:///view/1001/x1/" + GUID + "/", "shard without its s"},
      {"evernote:///view/1001/s1/" + GUID + "/" + GUID + "/extra/", "one segment too many"},
      {"evernote:///view/1001/s1/" + GUID + "/not-a-guid/", "second segment no GUID"},
      {"https:///shard/s1/nl/1001/" + GUID, "no host"},
      {"https://www.evernote.com/shard/s1/nl/" + GUID, "no user id"},
      {"https://www.evernote.com/shard/s1/nb/1001/" + GUID, "a notebook link"},
      {"https://www.evernote.com/shard/s1/nl/1001/" + GUID + "/more", "segment after the GUID"},
      {"ftp://www.evernote.com/shard/s1/nl/1001/" + GUID, "other scheme"},
      {"https://www.evernote.com/Home.action#b=" + GUID, "home page without n"},
      {"https://www.evernote.com/Home.action#n=" + GUID + "x", "n that is no GUID"},
      {"https://www.evernote.com/x/Home.action#n=" + GUID, "home page below another folder"},
      {"/shard/s1/nl/1001/" + GUID, "relative URL"},
      {"Notebooks/Work/Plan.md", "a page path"},
      {overlong, "overlong"},
  };
  for (const auto& c : cases) EXPECT_EQ(note_link_target(c.url), std::nullopt) << c.why << ": " << c.url;
}

TEST(IsNoteGuid, AcceptsOnlyTheGuidForm) {
  EXPECT_TRUE(is_note_guid(GUID));
  EXPECT_TRUE(is_note_guid("0A1B2C3D-4E5F-6789-ABCD-EF0123456789"));
  // The text with underscores has the right length and only hex digits around them, so neither
  // test would be enough without checking the dashes at their places.
  for (const char* text : {"", "0a1b2c3d-4e5f-6789-abcd-ef0123456789-", "0a1b2c3d_4e5f_6789_abcd_ef0123456789",
                           "../../../../../../../../../../../../../"}) {
    EXPECT_FALSE(is_note_guid(text)) << text;
  }
}

TEST(RelativePageUrl, StepsUpAndEncodesEachSegment) {
  // The first path is a folder, the second a file. From /x/Notebooks/Stack/Work to
  // /x/Notebooks/Home/B.html the common part is /x/Notebooks; two folders remain on the left,
  // giving "../../" and then "Home/B.html". Each segment is encoded on its own, so the slashes
  // between them stay. A literal % becomes %25, otherwise a reader would take "100%" as the start
  // of an escape. Non-ASCII names are encoded byte by byte from UTF-8.
  const struct {
    const char* from_folder;
    const char* to;
    const char* expected;
  } cases[] = {
      {"/x/Notebooks/Work", "/x/Notebooks/Work/B.md", "B.md"},
      {"/x/Notebooks/Work", "/x/Notebooks/Work/A.md", "A.md"},
      {"/x/Notebooks/Work", "/x/Notebooks/Home/B c.md", "../Home/B%20c.md"},
      {"/x/Notebooks/Stack/Work", "/x/Notebooks/Home/B.html", "../../Home/B.html"},
      {"/x/Notebooks/Home", "/x/Notebooks/Stack/Work/A.html", "../Stack/Work/A.html"},
      {"/x/Notebooks/Home", "/x/Notebooks/Other Notebook/Title.md", "../Other%20Notebook/Title.md"},
      {"/x/Notebooks/N", "/x/Notebooks/N/#1 100% (draft).md", "%231%20100%25%20%28draft%29.md"},
      {"/x/Notebooks/N", "/x/Notebooks/Caf\xC3\xA9/\xE6\x97\xA5\xE8\xA8\x98.md",
       "../Caf%C3%A9/%E6%97%A5%E8%A8%98.md"},
      {"/x/Notebooks/N", "/x/Notebooks/N/a?b&c=d[e].md", "a%3Fb%26c%3Dd%5Be%5D.md"},
  };
  for (const auto& c : cases) EXPECT_EQ(relative_page_url(c.from_folder, c.to), c.expected) << c.to;
}

TEST(PercentEncodeSegment, KeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(percent_encode("Az09-._~"), "Az09-._~");
  // The slash is encoded too, so this function is meant for one segment; given a whole path it
  // would join its parts into one name.
  EXPECT_EQ(percent_encode("a/b\\c:d<e>\"|*"), "a%2Fb%5Cc%3Ad%3Ce%3E%22%7C%2A");
  // The length is given because the literal starts with a NUL byte; without it the string would be
  // empty. Bytes above 0x7F must come out as two upper-case digits, not as a sign-extended number.
  EXPECT_EQ(percent_encode(std::string("\x00\x7F\xFF", 3)), "%00%7F%FF");
}

}  // namespace
}  // namespace varnholt
