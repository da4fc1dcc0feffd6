// Exports 45 notes in two stacks as HTML pages with their index page, for the
// browser test of the index. Usage: e2e_html_index_fixture <directory>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Types_types.h"
#include "varnholt/export/note_content_exporter.h"

namespace {

namespace fs = std::filesystem;
using namespace varnholt;

struct FixtureNote {
  std::string stack;
  std::string notebook;
  std::string title;
  std::vector<std::string> tags;
};

// Pads to two places so that titles sort as text in number order: 3 gives "03" and 12 gives "12",
// where a bare "3" would sort after "12".
std::string two_digits(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// Work/Projects 20, Work/Meetings 10, Personal/Home 15.
std::vector<FixtureNote> fixture_notes() {
  std::vector<FixtureNote> notes;
  for (int i = 1; i <= 20; ++i) {
    std::vector<std::string> tags{"Work"};
    // Holds for 5, 10, 15 and 20, so four of the Projects notes carry a second tag.
    if (i % 5 == 0) tags.push_back("urgent");
    notes.push_back({"Work", "Projects", "Project " + two_digits(i), tags});
  }
  for (int i = 1; i <= 10; ++i) {
    std::vector<std::string> tags{"meeting"};
    // Replaces the list, so Meeting 03 loses "meeting". Both new tags merely contain the text of
    // the tags "Work" and "urgent" used elsewhere, which tells a match on a whole tag from a match
    // on part of one.
    if (i == 3) tags = {"Homework", "Urgent-ish"};
    notes.push_back({"Work", "Meetings", "Meeting " + two_digits(i), tags});
  }
  for (int i = 1; i <= 12; ++i) {
    notes.push_back({"Personal", "Home", "Chore " + two_digits(i), {"home"}});
  }
  notes.push_back({"Personal", "Home", "Urgent errand", {"urgent"}});
  notes.push_back({"Personal", "Home", "Many tags", {"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8"}});
  notes.push_back({"Personal", "Home", "</script><script>alert(1)</script>", {"home"}});
  return notes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  // Deletes the whole tree so that no page of an earlier run remains; the argument must name a
  // directory whose contents may be lost.
  fs::remove_all(root);
  NoteContentExporter exporter(root, ContentFormat::html, false, false);
  const std::int64_t day_ms = 86'400'000;
  std::int64_t created = 1'700'000'000'000;
  int number = 0;
  for (const auto& fixture : fixture_notes()) {
    // Each note is dated one day after the one before, the first at 1'700'086'400'000, so no two
    // share a creation time.
    created += day_ms;
    evernote::edam::Note note;
    note.__set_guid("e2e-note-" + std::to_string(++number));
    note.__set_title(fixture.title);
    note.__set_created(created);
    note.__set_updated(created);
    note.__set_tagNames(fixture.tags);
    note.__set_content("<en-note><div>Body of " + fixture.title + "</div></en-note>");
    exporter.export_note(note, fixture.notebook, fixture.stack);
  }
  const auto index = exporter.write_html_index();
  if (!index) {
    std::fprintf(stderr, "no index written\n");
    return 1;
  }
  // Standard output carries just the index path, while errors go to standard error, so a caller
  // can read the path from it directly.
  std::printf("%s\n", index->c_str());
  return 0;
}
