#include "varnholt/export/as_of_notes.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../support/storage_fixtures.h"

namespace varnholt {
namespace {

namespace edam = evernote::edam;
using testing::make_database;
using testing::TempDir;

// A note of notebook `notebook` edited at `updated`, created at 100.
edam::Note as_of_note(const std::string& guid, const std::string& title, const std::string& notebook,
                      std::int64_t updated) {
  edam::Note note = testing::make_note(guid, title, notebook);
  note.__set_created(100);
  note.__set_updated(updated);
  return note;
}

// Notebooks Work and Home; "Old" was deleted by the service with its note "Gone".
class AsOfNotesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _storage.notebooks().add_notebooks({testing::make_notebook("nb-work", "Work"),
                                        testing::make_notebook("nb-home", "Home"),
                                        testing::make_notebook("nb-old", "Old")});
    // "Plan", edited at 1000 in Work; then renamed "Plan B" and moved to Home at 2000.
    // The sync announces the change (title and notebook) before the new record arrives.
    _storage.notes().add_note(as_of_note("a", "Plan", "nb-work", 1000));
    const edam::Note moved = as_of_note("a", "Plan B", "nb-home", 2000);
    _storage.notes().add_notes_for_sync({moved});
    _storage.notes().add_note(moved);
    // "Bin", edited at 1200, went to the trash at 3000.
    edam::Note bin = as_of_note("b", "Bin", "nb-work", 1200);
    bin.__set_active(false);
    bin.__set_deleted(3000);
    _storage.notes().add_note(bin);
    // "Gone", edited at 600 in Old, which the service deleted; this backup saw it go at 800.
    _storage.notes().add_note(as_of_note("c", "Gone", "nb-old", 600));
    _storage.notebooks().expunge_notebooks({"nb-old"});
    _storage.notes().expunge_notes({"c"});
    testing::run_sql(_dir / "db", "UPDATE note_history SET left_at = 800 WHERE guid = 'c'");
    // "Later", created at 5000.
    edam::Note later = as_of_note("d", "Later", "nb-home", 5000);
    later.__set_created(5000);
    _storage.notes().add_note(later);
  }

  // The notes of the source by notebook name ("Trash" for the trash): "title(guid)" for
  // a current note, "title(guid@v)" for a kept version.
  std::map<std::string, std::vector<std::string>> placed_at(std::int64_t cutoff) {
    AsOfNotes source(_storage, cutoff);
    const auto names = [](const std::vector<SourceNote>& notes) {
      std::vector<std::string> out;
      for (const SourceNote& note : notes) {
        out.push_back(note.ref.title + "(" + note.ref.guid + (note.version_id ? "@v" : "") + ")");
      }
      return out;
    };
    std::map<std::string, std::vector<std::string>> placed;
    std::int64_t active = 0;
    for (const edam::Notebook& notebook : source.notebooks()) {
      EXPECT_EQ(source.has_active_notes(notebook.guid), !source.active_notes(notebook.guid).empty());
      if (!source.has_active_notes(notebook.guid)) continue;
      placed[notebook.name] = names(source.active_notes(notebook.guid));
      active += static_cast<std::int64_t>(placed[notebook.name].size());
    }
    EXPECT_EQ(source.active_count(), active);
    if (source.trash_count() > 0) placed["Trash"] = names(source.trash_notes());
    EXPECT_EQ(source.trash_count(), static_cast<std::int64_t>(source.trash_notes().size()));
    return placed;
  }

  TempDir _dir;
  SqliteStorage _storage = make_database(_dir / "db");
};

TEST_F(AsOfNotesTest, PlacesEachNoteAsItStoodAtTheCutoff) {
  using Placed = std::map<std::string, std::vector<std::string>>;
  // Before the first edits: the notes created by then, as the oldest states known.
  EXPECT_EQ(placed_at(150), (Placed{{"Old", {"Gone(c@v)"}}, {"Work", {"Bin(b)", "Plan(a@v)"}}}));
  // The kept version of "Plan" under its own title and notebook; "Gone" in the notebook
  // deleted since, under its recorded name; "Bin" not yet in the trash.
  EXPECT_EQ(placed_at(1500), (Placed{{"Work", {"Bin(b)", "Plan(a@v)"}}}));
  EXPECT_EQ(placed_at(700), (Placed{{"Old", {"Gone(c@v)"}}, {"Work", {"Bin(b)", "Plan(a@v)"}}}));
  EXPECT_EQ(placed_at(2500), (Placed{{"Home", {"Plan B(a)"}}, {"Work", {"Bin(b)"}}}));
  EXPECT_EQ(placed_at(9000), (Placed{{"Home", {"Later(d)", "Plan B(a)"}}, {"Trash", {"Bin(b)"}}}));
}

TEST_F(AsOfNotesTest, DeletedNotebooksFollowTheCurrentOnesAndAnUnreadableNoteStays) {
  testing::corrupt_note(_dir / "db", "d");
  AsOfNotes source(_storage, 700);
  std::vector<std::string> names;
  for (const edam::Notebook& notebook : source.notebooks()) names.push_back(notebook.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Work", "Home", "Old"}));
  // A current note whose header cannot be read has no time: it counts as always there,
  // and its export reports it.
  ASSERT_EQ(source.active_notes("nb-home").size(), 1u);
  EXPECT_EQ(source.active_notes("nb-home").front().ref.guid, "d");
}

}  // namespace
}  // namespace varnholt
