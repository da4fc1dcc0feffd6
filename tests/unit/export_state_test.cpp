/*
 * Covers the JSON file in which an export remembers, per key, the path it wrote and a signature.
 * Tests set, find, replace and erase entries in memory, save them, and compare the file text or
 * read it back through a second object. Others feed damaged files, ask whether a path is still
 * recorded under a different key, and remove recorded files and folders, which is confined to the
 * tree given to the constructor. Changes reach the disk through save(), so the tests that read
 * back call it first.
 */
#include "varnholt/export/export_state.h"

#include <gtest/gtest.h>

#include "../support/file_fixtures.h"
#include "../support/temp_dir.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The order of the sections here is the order in the file: single_notes is written before
// notebooks, whichever is filled first.
const ExportStateLayout VERSIONED{1, {"single_notes", "notebooks"}};
// No sections and no version: the entries sit directly in the top-level object.
const ExportStateLayout FLAT{};

ordered_json entry(const std::string& path, const std::string& signature = "s") {
  return {{"path", path}, {"signature", signature}};
}

TEST(ExportState, StartsEmptyAndWritesEverySection) {
  TempDir dir;
  ExportState state(dir / "out" / "state.json", dir / "out", VERSIONED, "test");
  EXPECT_EQ(state.find("notebooks", "Work/Projects"), nullptr);
  state.set("notebooks", "Work/Projects", entry("/x/Projects.enex", "abc"));
  state.save();
  // The out folder did not exist before, so save() has to create it. The section without entries
  // is still written, as an empty object, and the text ends without a newline.
  EXPECT_EQ(read_text(dir / "out" / "state.json"),
            "{\n  \"version\": 1,\n  \"single_notes\": {},\n  \"notebooks\": {\n    \"Work/Projects\": {\n"
            "      \"path\": \"/x/Projects.enex\",\n      \"signature\": \"abc\"\n    }\n  }\n}");
}

TEST(ExportState, ReadsBackWhatItWrote) {
  TempDir dir;
  {
    ExportState state(dir / "state.json", dir.path(), VERSIONED, "test");
    state.set("single_notes", "g1", {{"path", "/x/Tätigkeit.enex"}, {"signature", "s1"}, {"title", "Tätigkeit"}});
    state.set("notebooks", "Home", entry("/x/Home.enex"));
    state.save();
  }
  // A fresh object, so the values below can only come from the file.
  ExportState state(dir / "state.json", dir.path(), VERSIONED, "test");
  EXPECT_EQ(state.text("single_notes", "g1", "title"), "Tätigkeit");
  // A missing field and a missing key both give nullopt; the caller cannot tell them apart by this
  // call.
  EXPECT_EQ(state.text("single_notes", "g1", "missing"), std::nullopt);
  EXPECT_EQ(state.text("notebooks", "Home", "path"), "/x/Home.enex");
  // g1 exists in single_notes, but a lookup stays within the section it names.
  EXPECT_EQ(state.text("notebooks", "g1", "path"), std::nullopt);
}

TEST(ExportState, ReadsDamagedFilesAsEmptyAndDropsBadEntries) {
  const struct {
    const char* text;
    ExportStateLayout layout;
    std::size_t entries;
  } cases[] = {
      {"{not json", VERSIONED, 0},
      {"[1, 2]", VERSIONED, 0},
      {R"({"version": 2, "notebooks": {"a": {"path": "p"}}})", VERSIONED, 0},
      {R"({"version": "1", "notebooks": {"a": {"path": "p"}}})", VERSIONED, 0},
      {R"({"notebooks": {"a": {"path": "p"}}})", VERSIONED, 0},
      {R"({"version": 1, "notebooks": {"a": {"path": "p"}, "b": 5}, "single_notes": []})", VERSIONED, 1},
      {R"({"a": {"path": "p"}, "b": "x", "c": {"path": "q"}})", FLAT, 2},
      {R"("text")", FLAT, 0},
  };
  // A versioned file counts only if its version is the number 1: 2, the text "1" and no version at
  // all each give an empty state. Within an accepted file the damage is local: the entry b with
  // the value 5 is dropped while a survives, and a section that is an array does not spoil its
  // neighbour.
  for (const auto& c : cases) {
    TempDir dir;
    write_text(dir / "state.json", c.text);
    ExportState state(dir / "state.json", dir.path(), c.layout, "test");
    const std::string section = c.layout.sections.empty() ? "" : "notebooks";
    std::size_t found = 0;
    // The comparison yields 0 or 1, so the sum is the number of keys found.
    for (const char* key : {"a", "b", "c"}) found += state.find(section, key) != nullptr;
    EXPECT_EQ(found, c.entries) << c.text;
    // In no case is b a usable entry, so asking for its path must give nullopt instead of failing
    // on a value that is no object.
    EXPECT_EQ(state.text(section, "b", "path"), std::nullopt) << c.text;
  }
}

TEST(ExportState, FlatLayoutIsTheTopLevelObject) {
  TempDir dir;
  ExportState state(dir / "state.json", dir.path(), FLAT, "test");
  state.set("", "g1", entry("/x/folder"));
  state.save();
  EXPECT_EQ(read_text(dir / "state.json"), "{\n  \"g1\": {\n    \"path\": \"/x/folder\",\n    \"signature\": \"s\"\n  }\n}");
}

TEST(ExportState, KnowsWhichPathsOtherKeysRecord) {
  TempDir dir;
  ExportState state(dir / "state.json", dir.path(), FLAT, "test");
  state.set("", "a", entry("/x/one"));
  // A path that is no text must neither match nor break the search.
  state.set("", "b", {{"path", 7}});
  EXPECT_TRUE(state.recorded_by_other("", "/x/one", "b"));
  // The key passed in is the one left out of the search, so an entry does not block its own path.
  EXPECT_FALSE(state.recorded_by_other("", "/x/one", "a"));
  EXPECT_FALSE(state.recorded_by_other("", "/x/two", "b"));
}

// Lookups answer from what was loaded, replaced and erased since, in any order: after
// entries in the middle go and paths change hands, each key finds its own entry, the
// paths point to the keys that record them now, and the file keeps the order.
TEST(ExportState, LookupsFollowReplacementsAndErasures) {
  TempDir dir;
  write_text(dir / "state.json",
             R"({"version": 1, "single_notes": {}, "notebooks": {"a": {"path": "/x/a"}, "b": {"path": "/x/b"},)"
             R"( "c": {"path": "/x/c"}, "d": {"path": "/x/b"}}})");
  ExportState state(dir / "state.json", dir.path(), VERSIONED, "test");
  // b and d both record /x/b, so the path must keep a count or list of its keys, or removing one
  // would lose the other.
  EXPECT_TRUE(state.recorded_by_other("notebooks", "/x/b", "b")) << "d records it too";
  state.erase("notebooks", "b");
  // Erasing a key that does not exist changes nothing.
  state.erase("notebooks", "missing");
  // With b gone, d is the sole holder, and it is the key being asked for.
  EXPECT_FALSE(state.recorded_by_other("notebooks", "/x/b", "d"));
  state.set("notebooks", "a", entry("/x/c"));    // a takes c's path
  state.set("notebooks", "e", entry("/x/a"));    // a new key takes a's old one
  // At this point a and c both record /x/c; erasing c must not take a's claim with it.
  state.erase("notebooks", "c");
  const struct {
    const char* key;
    std::optional<std::string> path;
  } expected[] = {{"a", "/x/c"}, {"b", std::nullopt}, {"c", std::nullopt}, {"d", "/x/b"}, {"e", "/x/a"}};
  for (const auto& c : expected) EXPECT_EQ(state.text("notebooks", c.key, "path"), c.path) << c.key;
  EXPECT_FALSE(state.recorded_by_other("notebooks", "/x/c", "a"));
  // The same path asked on behalf of e: now a is the other key.
  EXPECT_TRUE(state.recorded_by_other("notebooks", "/x/c", "e"));
  // /x/a belongs to e since a moved on, so for a it is taken and for e it is not.
  EXPECT_TRUE(state.recorded_by_other("notebooks", "/x/a", "a"));
  EXPECT_FALSE(state.recorded_by_other("notebooks", "/x/a", "e"));
  std::vector<std::string> keys;
  state.for_each_key("notebooks", [&](const std::string& key) { keys.push_back(key); });
  // A replaced entry keeps its place and a new one goes to the end: a stays first and e comes
  // last.
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "d", "e"}));
  state.save();
  // Reading the file again shows that what was saved matches the lookups, not just the state in
  // memory.
  ExportState reread(dir / "state.json", dir.path(), VERSIONED, "test");
  for (const auto& c : expected) EXPECT_EQ(reread.text("notebooks", c.key, "path"), c.path) << c.key;
}

TEST(ExportState, RemovesRecordedPathsOnlyInsideItsTree) {
  TempDir dir;
  const fs::path tree = dir / "tree";
  write_text(tree / "stale.enex", "old");
  write_text(tree / "folder" / "01_a.png", "a");
  write_text(dir / "elsewhere" / "keep.enex", "keep");
  write_text(dir / "elsewhere" / "folder" / "keep.png", "keep");
  ExportState state(dir / "state.json", tree, FLAT, "test");

  state.remove_recorded_file(tree / "stale.enex", "failed ");
  state.remove_recorded_folder(tree / "folder", "failed ");
  // These two paths exist but lie beside the tree, so a state file that names them must not lead
  // to their removal.
  state.remove_recorded_file(dir / "elsewhere" / "keep.enex", "failed ");
  state.remove_recorded_folder(dir / "elsewhere" / "folder", "failed ");
  state.remove_recorded_folder(tree, "failed ");  // the tree itself is never removed
  // A recorded file that is already gone has to pass without an exception.
  state.remove_recorded_file(tree / "missing.enex", "failed ");
  state.remove_recorded_file("", "failed ");

  EXPECT_FALSE(fs::exists(tree / "stale.enex"));
  EXPECT_FALSE(fs::exists(tree / "folder"));
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / "keep.enex"));
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / "folder" / "keep.png"));
  EXPECT_TRUE(fs::is_directory(tree));
  // The answer depends on the path alone; nothing exists at a/b.
  EXPECT_TRUE(state.is_inside_tree(tree / "a" / "b"));
  EXPECT_FALSE(state.is_inside_tree(dir / "elsewhere"));
}

TEST(ExportState, AFileThatCannotBeRemovedStays) {
  TempDir dir;
  write_text(dir / "tree" / "busy" / "inner.txt", "x");  // a folder where a file was recorded
  ExportState state(dir / "state.json", dir / "tree", FLAT, "test");
  // The recorded path now holds a folder with content. The failed removal must not throw and must
  // not fall back to removing the folder and what is in it.
  state.remove_recorded_file(dir / "tree" / "busy", "failed ");
  EXPECT_TRUE(fs::exists(dir / "tree" / "busy" / "inner.txt"));
}

}  // namespace
}  // namespace varnholt
