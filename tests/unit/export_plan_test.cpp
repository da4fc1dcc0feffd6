/*
 * Checks the order in which an export plan hands out its items, and the file names and state keys
 * it gives them. The fixture fills a small database, walk() drains a plan into one text line per
 * item, and the tests compare the whole list, so a missing, extra or misplaced item fails. Two
 * further groups of tests call the naming functions directly: the keys that tell notebooks apart
 * and the target of a single note. The database changes made inside a test must come before the
 * plan is built from it.
 */
#include "varnholt/export/export_plan.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../support/storage_fixtures.h"

namespace varnholt {
namespace {

using testing::make_database;
using testing::make_note;
using testing::TempDir;

// One line per item: its kind and what it names.
std::vector<std::string> walk(ExportPlan& plan) {
  // The plan is consumed by the walk: next() is called until it gives an empty optional, which
  // ends the loop.
  std::vector<std::string> lines;
  while (const auto item = plan.next()) {
    switch (item->kind) {
      case PlanItem::Kind::notebooks_begin:
        lines.push_back("notebooks " + std::to_string(item->count));
        break;
      case PlanItem::Kind::notebook_begin:
        // An empty notebook still produces its begin and end items, so the marker is the one thing
        // that tells it from a notebook whose batches are absent.
        lines.push_back("notebook " + item->notebook->name + (item->empty ? " (empty)" : ""));
        break;
      case PlanItem::Kind::notebook_end:
        lines.push_back("end");
        break;
      case PlanItem::Kind::notebooks_end:
        lines.push_back("notebooks end");
        break;
      case PlanItem::Kind::trash_begin:
        lines.push_back("trash");
        break;
      case PlanItem::Kind::deleted_begin:
        lines.push_back("deleted");
        break;
      case PlanItem::Kind::unreadable:
      case PlanItem::Kind::batch: {
        std::string line = item->kind == PlanItem::Kind::batch ? "batch" : "unreadable";
        // A batch has no target when single notes are planned without headers, because the title
        // that names the file is not known yet. Such a line reads "batch [t ]".
        if (item->target) line += " " + item->target->file_name + " key:" + item->target->key;
        line += " [";
        for (const auto& note : item->notes) {
          // "@v" marks a note read from a stored version and "+h" one whose header was read. A
          // plain note ends in a space, so "[a b ]" is two notes with neither.
          line += note.ref.guid + (note.version_id ? "@v" : "") + (note.header ? "+h " : " ");
        }
        // Unreadable notes are printed after the readable ones, whatever their order in the
        // notebook.
        for (const auto& note : item->unreadable) line += "!" + note.ref.guid + " ";
        lines.push_back(line + "]");
        break;
      }
    }
  }
  return lines;
}

class ExportPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _storage.notebooks().add_notebooks({notebook("nb1", "Work", "Office"), notebook("nb2", "Home", ""),
                                        notebook("nb3", "Empty", "")});
    // Work holds a and b, of which only a is tagged; Home holds c and the inactive t, which
    // belongs to the trash; Empty holds nothing.
    add("a", "Alpha", "nb1", {"x"});
    add("b", "Beta", "nb1", {});
    add("c", "Gamma", "nb2", {"x"});
    add("t", "Old", "nb2", {"x"}, false);
  }

  static evernote::edam::Notebook notebook(const std::string& guid, const std::string& name, const std::string& stack) {
    evernote::edam::Notebook nb = testing::make_notebook(guid, name);
    // The stack is left unset rather than set to an empty text, so the notebook counts as having
    // none.
    if (!stack.empty()) nb.__set_stack(stack);
    return nb;
  }

  void add(const std::string& guid, const std::string& title, const std::string& notebook,
           std::vector<std::string> tags, bool active = true) {
    auto note = make_note(guid, title, notebook, active);
    // Tag names stay unset for an untagged note, as with the stack above.
    if (!tags.empty()) note.__set_tagNames(std::move(tags));
    _storage.notes().add_note(note);
  }

  std::vector<std::string> walk_with(ExportPlanSettings settings) {
    ExportPlan plan(_storage, std::move(settings));
    return walk(plan);
  }

  TempDir _dir;
  // Declared after _dir because members are built in order and destroyed in reverse: the folder
  // exists before the database opens in it and outlives it.
  SqliteStorage _storage = make_database(_dir / "db");
};

TEST_F(ExportPlanTest, NotebookModeWalksNotebooksThenTheTrash) {
  // The key joins stack and notebook name, so Work in the stack Office becomes Office/Work while
  // its file is still Work.enex. The trash forms one batch of its own, and t does not appear under
  // Home.
  EXPECT_EQ(walk_with({.single_notes = false, .active = true, .trash = true}),
            (std::vector<std::string>{"notebooks 3", "notebook Work", "batch Work.enex key:Office/Work [a b ]", "end",
                                      "notebook Home", "batch Home.enex key:Home [c ]", "end", "notebook Empty (empty)",
                                      "end", "notebooks end", "trash", "batch Trash.enex key:Trash [t ]"}));
}

TEST_F(ExportPlanTest, SingleNotesWithHeadersApplyTheTagFilterAndNameTheFiles) {
  // The unknown notebook Nowhere adds nothing to the count of 1. Beta is dropped for lacking the
  // tag x. Old lies in Home, outside the notebook filter, and is still listed: the trash heeds the
  // tag filter but not the notebook filter.
  EXPECT_EQ(walk_with({.single_notes = true,
                       .active = true,
                       .trash = true,
                       .read_headers = true,
                       .filter_notebooks = {"Work", "Nowhere"},
                       .filter_tags = {"x"}}),
            (std::vector<std::string>{"notebooks 1", "notebook Work", "batch Alpha.enex key:a [a+h ]",
                                      "end", "notebooks end", "trash", "batch Old.enex key:t [t+h ]"}));
  // Without headers the notes are named later, from the decoded notes, and not filtered here.
  EXPECT_EQ(walk_with({.single_notes = true, .active = false, .trash = true, .filter_tags = {"nothing"}}),
            (std::vector<std::string>{"trash", "batch [t ]"}));
}

TEST_F(ExportPlanTest, UnreadableHeadersAreSetApartInNoteOrder) {
  testing::corrupt_note(_dir / "db", "a");
  // In notebook mode the unreadable note travels in the same item as the batch, so one item
  // carries both b and a.
  EXPECT_EQ(walk_with({.single_notes = false, .active = true, .read_headers = true, .filter_notebooks = {"Work"}}),
            (std::vector<std::string>{"notebooks 1", "notebook Work", "batch Work.enex key:Office/Work [b+h !a ]",
                                      "end", "notebooks end"}));
  // With one file per note there is no shared batch to carry it, so the unreadable note gets an
  // item of its own, ahead of the readable ones.
  EXPECT_EQ(walk_with({.single_notes = true, .active = true, .read_headers = true, .filter_notebooks = {"Work"}}),
            (std::vector<std::string>{"notebooks 1", "notebook Work", "unreadable [!a ]",
                                      "batch Beta.enex key:b [b+h ]", "end", "notebooks end"}));
}

// Notes the service deleted come from the history, after the trash, in a section of
// their own that a live notebook of the same name does not share.
TEST_F(ExportPlanTest, DeletedNotesFollowTheTrashInTheirOwnSection) {
  // A live notebook with the section's own name, to force a clash of state keys.
  _storage.notebooks().add_notebooks({notebook("nb4", DELETED_NAME, "")});
  add("d", "Delta", "nb4", {});
  // Expunging moves c out of the current notes; the plan then finds it as a version in the
  // history.
  _storage.notes().expunge_notes({"c"});
  // The live notebook's key gets a leading slash, which leaves the plain name to the section,
  // although both files have the same name. The notebook filter does not hold back Gamma, which
  // came from Home, nor the trash.
  EXPECT_EQ(walk_with({.single_notes = false,
                       .active = true,
                       .trash = true,
                       .filter_notebooks = {DELETED_NAME},
                       .deleted = true}),
            (std::vector<std::string>{"notebooks 1", "notebook Deleted in the service",
                                      "batch Deleted in the service.enex key:/Deleted in the service [d ]", "end",
                                      "notebooks end", "trash", "batch Trash.enex key:Trash [t ]", "deleted",
                                      "batch Deleted in the service.enex key:Deleted in the service [c@v ]"}));
  // One file per note in the folder of the section; the headers of versions apply the
  // tag filter as those of current notes do.
  _storage.notes().expunge_notes({"b"});
  // Beta is now deleted as well but has no tag, so with headers read only Gamma remains. Its key
  // is the GUID, as for current single notes.
  EXPECT_EQ(walk_with({.single_notes = true,
                       .active = false,
                       .read_headers = true,
                       .filter_tags = {"x"},
                       .deleted = true}),
            (std::vector<std::string>{"deleted", "batch Gamma.enex key:c [c@v+h ]"}));
  EXPECT_EQ(walk_with({.single_notes = true, .active = false, .deleted = true}),
            (std::vector<std::string>{"deleted", "batch [c@v ]", "batch [b@v ]"}));  // by notebook: Home, Work
}

TEST(NotebookStateKeys, NotebooksOfOneNameAreKeptApartByGuid) {
  const auto notebook = [](const std::string& guid, const std::string& name, const std::string& stack = "") {
    evernote::edam::Notebook nb = testing::make_notebook(guid, name);
    if (!stack.empty()) nb.__set_stack(stack);
    return nb;
  };
  // An own and a linked "Recipes" (listed in either order), a stacked one, two named like
  // the trash, one like the deleted notes' section, and one named like the GUID that a
  // twin would take.
  const std::vector<evernote::edam::Notebook> notebooks = {
      notebook("g-own", "Recipes"),  notebook("g-linked", "Recipes"), notebook("g-stacked", "Recipes", "Food"),
      notebook("g-t2", "Trash"),     notebook("g-t1", "Trash"),       notebook("g-named", "g-t2"),
      notebook("g-s2", "Recipes", "Food"), notebook("g-d", DELETED_NAME)};
  // Among notebooks of equal stack and name the smallest GUID takes the readable key and the
  // others use their GUID: g-linked sorts before g-own and gets Recipes. Trash is kept for the
  // trash itself, so g-t1 gets /Trash. Its twin g-t2 would fall back to its GUID, but a notebook
  // is named g-t2, so a # is appended to keep the keys distinct.
  EXPECT_EQ(notebook_state_keys(notebooks), (std::map<std::string, std::string>{{"g-linked", "Recipes"},
                                                                                {"g-own", "g-own"},
                                                                                {"g-s2", "Food/Recipes"},
                                                                                {"g-stacked", "g-stacked"},
                                                                                {"g-t1", "/Trash"},
                                                                                {"g-t2", "g-t2#"},
                                                                                {"g-d", "/Deleted in the service"},
                                                                                {"g-named", "g-t2"}}));
  // The same keys whatever the order the database lists them in.
  EXPECT_EQ(notebook_state_keys({notebooks.rbegin(), notebooks.rend()}), notebook_state_keys(notebooks));
}

TEST(SingleNoteTarget, NamesUntitledNotesAfterTheirGuid) {
  const BatchTarget titled = single_note_target("g1", "Minutes", {"Stack", "Book"});
  EXPECT_EQ(titled.file_name, "Minutes.enex");
  EXPECT_EQ(titled.key, "g1");
  EXPECT_EQ(titled.title, "Minutes");
  EXPECT_TRUE(titled.single_note);
  EXPECT_EQ(titled.parents, (std::vector<std::string>{"Stack", "Book"}));
  // Without a title the first eight characters of the GUID go into the name, so 0123456789 gives
  // 01234567 and untitled notes do not all share one name.
  EXPECT_EQ(single_note_target("0123456789", std::nullopt, {}).file_name, "Untitled_01234567.enex");
  const BatchTarget nothing = single_note_target(std::nullopt, std::nullopt, {});
  EXPECT_EQ(nothing.file_name, "Untitled.enex");
  // With no GUID to serve as key, the prefix keeps this kind of key apart from GUID keys.
  EXPECT_EQ(nothing.key, "path:");
}

}  // namespace
}  // namespace varnholt
