/*
 * Checks how arbitrary titles become file names and paths. Text functions split off the extension,
 * replace bad characters, trim to 255 bytes between UTF-8 characters, and add keys or numbers;
 * they are checked with plain input and output. SafePath applies such cleaning to each part of a
 * path, creates the parent directories below its base and numbers a last name that is taken, so
 * its tests work on real directories.
 */
#include "varnholt/export/safe_names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace varnholt {
namespace {

namespace fs = std::filesystem;

std::string repeat(const std::string& text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Gives each test a directory named after the process and the test, so test processes running side
// by side do not meet.
class SafePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _root = fs::temp_directory_path() /
            ("varnholt_safe_path_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Files left by an earlier run with the same process id would change the numbering.
    fs::remove_all(_root);
    // Only names the directory, so a test can see SafePath create it. It lies two levels down, so
    // climbing one or two steps still ends within _root.
    _base = _root / "sub" / "out";
  }
  void TearDown() override { fs::remove_all(_root); }

  // The directory must exist already, which is why the tests call this after get_file has made it.
  static void touch(const fs::path& path) { std::ofstream(path) << "x"; }

  fs::path _root;
  fs::path _base;
};

TEST(SplitExtensionTest, LastDotNeitherFirstNorLast) {
  const struct {
    const char* name;
    const char* stem;
    const char* extension;
  } cases[] = {
      {"report.final.pdf", "report.final", ".pdf"}, {".profile", ".profile", ""}, {"notes.", "notes.", ""},
      {"a.b c", "a", ".b c"},                       {"plain", "plain", ""},       {"..", "..", ""},
  };
  for (const auto& c : cases) {
    const NameParts parts = split_extension(c.name);
    EXPECT_EQ(parts.stem, c.stem) << c.name;
    EXPECT_EQ(parts.extension, c.extension) << c.name;
  }
}

TEST(SanitizeFsNameTest, CleansAndTrims) {
  // With .enex, 83 of these take 249 + 5 = 254 bytes; one more would make 257, over the limit.
  const std::string three_byte = "日";
  const struct {
    std::string name;
    std::string expected;
  } cases[] = {
      {"test?|", "test__"},
      {"<>:\"/\\|?*", "_________"},
      {"a/../../b", "a_.._.._b"},
      {"/etc/passwd", "_etc_passwd"},
      {".", "_"},
      {"..", "__"},
      {"...", "..."},
      {"", "_"},
      {std::string("..\0x", 4), ".._x"},
      {"trailing. ", "trailing. "},
      {std::string(300, 'a') + ".enex", std::string(250, 'a') + ".enex"},
      {repeat(three_byte, 100) + ".enex", repeat(three_byte, 83) + ".enex"},
      {std::string(300, 'b'), std::string(255, 'b')},
  };
  // Dots are replaced only when the whole name is one or two of them, so "..." and trailing dots
  // stay. The NUL case passes its length because the literal would otherwise end at the NUL.
  for (const auto& c : cases) EXPECT_EQ(sanitize_fs_name(c.name), c.expected) << c.name;
}

TEST(SanitizeFsNameTest, TrimsOnCodePointBoundaries) {
  const std::string name = "a" + repeat("é", 200) + ".txt";  // 1 + 400 + 4 bytes
  const std::string cleaned = sanitize_fs_name(name);
  EXPECT_LE(cleaned.size(), MAX_FILE_NAME_LEN);
  // The extension takes 4 bytes and the "a" one, which leaves 250 for 125 two-byte letters.
  EXPECT_EQ(cleaned, "a" + repeat("é", 125) + ".txt");
}

// Control characters from a title (ESC, BEL, tab, line feed, DEL) would be written into
// names; they are bad characters like the others. Other bytes, UTF-8 included, stay.
TEST(SanitizeFsNameTest, ControlCharactersBecomeUnderscores) {
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b[31mRed\x07.md", "_[31mRed_.md"},
      {"tab\there\nline\rend", "tab_here_line_end"},
      {"del\x7f", "del_"},
      {std::string("\x01\x1f", 2), "__"},
      {"Caf\xc3\xa9 \xe2\x80\x94 notes ~!@#$%^&()[]{}.txt", "Caf\xc3\xa9 \xe2\x80\x94 notes ~!@#$%^&()[]{}.txt"},
  };
  // Each control character gives its own underscore, so two in a row become two and are not
  // merged.
  for (const auto& [name, expected] : cases) EXPECT_EQ(sanitize_fs_name(name), expected) << name;
  EXPECT_EQ(sanitize_asset_fs_name("bell\x07photo.png"), "bell_photo.png");
}

// Such a name used to end the export; it now counts as having no extension.
TEST(SanitizeFsNameTest, ExtensionThatCannotBeKeptIsTrimmedAsPartOfTheName) {
  const struct {
    std::string name;
    std::string expected;
  } cases[] = {
      {"a." + repeat("日", 100), "a." + repeat("日", 84)},                     // 2 + 252 bytes
      {"v1." + repeat("中", 100), "v1." + repeat("中", 84)},                   // 3 + 252 bytes
      {"z." + repeat("é", 200), "z." + repeat("é", 126)},                     // 2 + 252 bytes
      {"01_z." + repeat("é", 200) + "/x", "01_z." + repeat("é", 125)},        // "/" cleaned first
      {"a." + std::string(254, 'x'), "a." + std::string(253, 'x')},           // 255-byte extension
      {"ab." + std::string(252, 'x'), "ab." + std::string(252, 'x')},         // fits as it is
  };
  // In the first case the extension alone has 301 bytes, so the name is cut as one piece to 2 + 84
  // * 3 = 254. An extension of exactly 255 bytes leaves no room for a stem and is cut too, while
  // "ab." with 252 letters fills the limit exactly and stays whole.
  for (const auto& c : cases) {
    const std::string cleaned = sanitize_fs_name(c.name);
    EXPECT_EQ(cleaned, c.expected) << c.name;
    EXPECT_LE(cleaned.size(), MAX_FILE_NAME_LEN);
  }
}

TEST(TrimFsNameTest, KeepsTheExtensionWhenTheStemHasRoom) {
  EXPECT_EQ(trim_fs_name("report.final.pdf", 100), "report.final.pdf");
  // A limit of 10 less 4 for .pdf leaves 6 bytes, just enough for "report".
  EXPECT_EQ(trim_fs_name("report.final.pdf", 10), "report.pdf");
  EXPECT_EQ(trim_fs_name("x." + repeat("é", 10), 8), "x.\xc3\xa9\xc3\xa9\xc3\xa9");  // the extension goes
  // Two characters take 6 bytes; a third would need 9 and is dropped whole.
  EXPECT_EQ(trim_fs_name(repeat("日", 5), 7), repeat("日", 2));
}

TEST(NameWithSuffixTest, TheSuffixAlwaysSurvives) {
  EXPECT_EQ(name_with_suffix("2023-05-04_Trip", "_9f8e7d6c"), "2023-05-04_Trip_9f8e7d6c");
  // The suffix reserves 9 of 255 bytes and the date part uses 11, which leaves 235. That holds 78
  // three-byte characters, with one byte unused.
  const std::string trimmed = name_with_suffix("2023-05-04_" + repeat("日", 100), "_9f8e7d6c");
  EXPECT_EQ(trimmed, "2023-05-04_" + repeat("日", 78) + "_9f8e7d6c");  // 11 + 234 + 9 bytes
  // A suffix beyond the limit is returned whole with nothing of the name, so the result can be
  // longer than the limit.
  EXPECT_EQ(name_with_suffix(std::string(300, 'a'), std::string(300, 'b')), std::string(300, 'b'));
}

TEST(SanitizeAssetFsNameTest, StricterStemRules) {
  const struct {
    const char* name;
    const char* expected;
  } cases[] = {
      {"My photo (1).JPG", "My_photo_1.JPG"},
      {"#%&.png", "asset.png"},
      {"a?b c", "a_b_c"},
      {"   ", "asset"},
      {"a  b..txt", "a_b.txt"},
      {"x\u3000y.txt", "x_y.txt"},
      {"__a__b__.pdf", "a_b.pdf"},
      {"file.tar gz", "file.tar gz"},
  };
  // A run of blanks or bad characters in the stem becomes one underscore, none stays at either
  // end, and a stem with nothing left becomes "asset". The wide blank U+3000 counts as a blank.
  // The extension follows looser rules and keeps the blank in ".tar gz".
  for (const auto& c : cases) EXPECT_EQ(sanitize_asset_fs_name(c.name), c.expected) << c.name;
}

TEST(KeyedFileNameTest, KeyBeforeTheExtension) {
  EXPECT_EQ(keyed_file_name("Minutes.enex", "1a2b3c4d-5e6f"), "Minutes_1a2b3c4d.enex");
  // The first eight characters of the key are "Work/Pro", and the slash is cleaned like any other
  // bad character.
  EXPECT_EQ(keyed_file_name("Projects.enex", "Work/Projects"), "Projects_Work_Pro.enex");
  EXPECT_EQ(keyed_file_name("Trash.enex", "Trash"), "Trash_Trash.enex");
  EXPECT_EQ(keyed_file_name("x.enex", "日本語のノートブック"), "x_日本語のノートブ.enex");  // characters, not bytes
  // The name already has 255 bytes, so the stem gives up nine for the underscore and the key: 241
  // + 9 + 5 = 255.
  const std::string keyed = keyed_file_name(std::string(250, 'a') + ".enex", "12345678");
  EXPECT_EQ(keyed, std::string(241, 'a') + "_12345678.enex");
  EXPECT_EQ(numbered_file_name("Note.enex", 3), "Note (3).enex");
  // A leading dot starts no extension, so the number goes to the end.
  EXPECT_EQ(numbered_file_name(".profile", 1), ".profile (1)");
}

TEST_F(SafePathTest, NumbersExistingNamesWithoutOverwrite) {
  SafePath paths(_base);
  const fs::path first = paths.get_file({"test?|"});
  EXPECT_EQ(first, _base / "test__");
  EXPECT_TRUE(fs::is_directory(_base));
  touch(first);
  EXPECT_EQ(paths.get_file({"test?|"}), _base / "test__ (1)");
  touch(_base / "test__ (1)");
  EXPECT_EQ(paths.get_file({"test?|"}), _base / "test__ (2)");
  touch(_base / "Note.enex");
  EXPECT_EQ(paths.get_file({"Note.enex"}), _base / "Note (1).enex");

  // With true as the second argument a taken name is returned as it is, although test__ exists by
  // now.
  SafePath overwriting(_base, true);
  EXPECT_EQ(overwriting.get_file({"test?|"}), _base / "test__");
}

TEST_F(SafePathTest, NumberedLongNamesStayWithinTheLimit) {
  SafePath paths(_base);
  const std::string name = std::string(250, 'n') + ".enex";
  touch(paths.get_file({name}));
  const fs::path numbered = paths.get_file({name});
  const std::string file_name = numbered.filename().string();
  EXPECT_EQ(file_name.size(), MAX_FILE_NAME_LEN);
  // The stem shrinks from 250 to 246 bytes to make room for the four of " (1)".
  EXPECT_EQ(file_name, std::string(246, 'n') + " (1).enex");
}

TEST_F(SafePathTest, ParentsShareOneDirectoryAndAreNeverNumbered) {
  SafePath paths(_base);
  const fs::path a = paths.get_file({"Stack", "A?B", "x.enex"});
  // Another raw name with the same cleaned form: the two share one directory, so files from both
  // land side by side.
  const fs::path b = paths.get_file({"Stack", "A|B", "y.enex"});
  EXPECT_EQ(a, _base / "Stack" / "A_B" / "x.enex");
  EXPECT_EQ(b.parent_path(), a.parent_path());
  EXPECT_TRUE(fs::is_directory(_base / "Stack" / "A_B"));
  // An existing directory is reused as a parent, also by a fresh resolver.
  SafePath again(_base);
  EXPECT_EQ(again.get_file({"Stack", "A?B", "z.enex"}).parent_path(), _base / "Stack" / "A_B");
  // Asked for as the last name, an existing directory is numbered like a file.
  EXPECT_EQ(SafePath(_base).get({"Stack"}), _base / "Stack (1)");
  EXPECT_EQ(SafePath(_base, true).get({"Stack"}), _base / "Stack");
}

TEST_F(SafePathTest, NoRawNameLeadsOutside) {
  SafePath paths(_base, true);
  const std::vector<std::vector<std::string>> attempts = {
      {"..", "..", "x.enex"}, {".", "x.enex"}, {"a/../../b", "x.enex"}, {"/etc/passwd"},
      {"..", ".."},           {"..\\..", "."}, {"", "", "x"},
  };
  // The closing slash keeps a sibling whose name merely starts with "out" from passing. Both sides
  // are canonical because the temporary directory may itself be reached through a link.
  const std::string base = fs::weakly_canonical(_base).string() + "/";
  for (const auto& names : attempts) {
    const fs::path resolved = fs::weakly_canonical(paths.get_file(names));
    EXPECT_TRUE(resolved.string().starts_with(base)) << resolved;
    const fs::path relative = fs::relative(resolved, fs::weakly_canonical(_base));
    // One path part for each name given, so none is dropped or split: {"", "", "x"} must still
    // yield three parts.
    EXPECT_EQ(std::distance(relative.begin(), relative.end()), static_cast<std::ptrdiff_t>(names.size()))
        << resolved;
  }
  EXPECT_FALSE(fs::exists(_root / "sub" / "x.enex"));
}

}  // namespace
}  // namespace varnholt
