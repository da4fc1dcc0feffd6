/*
 * Checks the notebook listing by what it writes to the log, since that is where NoteLister puts
 * its output. The fixture fills a real database file with three notebooks, four stored notes and
 * one still waiting for download; the tests add to it, run the lister under a log capture and
 * compare the complete list of messages, so order, separators and absent sections all count.
 */
#include "varnholt/inspect/note_lister.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/log_capture.h"
#include "../support/storage_fixtures.h"

namespace varnholt {
namespace {

using testing::LogCapture;
using testing::TempDir;
using testing::make_database;
using testing::make_note;
using testing::make_notebook;
using Lines = std::vector<std::string>;

class NoteListerTest : public ::testing::Test {
 protected:
  NoteListerTest() : _path(_dir / "db"), _storage(make_database(_path)) {
    // Inserted in an order that differs from the sorted one, so the expected listings cannot come
    // from row order.
    _storage.notebooks().add_notebooks(
        {make_notebook("nb-beta", "beta"), make_notebook("nb-Alpha", "Alpha"), make_notebook("nb-alpha2", "alpha2")});
    NoteStorage& notes = _storage.notes();
    notes.add_note(make_note("n1", "cherry", "nb-Alpha"));
    notes.add_note(make_note("n2", "Banana", "nb-Alpha"));
    notes.add_note(make_note("n3", "apple", "nb-Alpha"));
    notes.add_note(make_note("n4", "only one", "nb-beta"));
    // Scheduled without a record, so "waiting" must not turn up under beta in the listings below.
    notes.add_notes_for_sync({make_note("n5", "waiting", "nb-beta")});
  }

  // The capture has to exist before the lister runs. It keeps messages of INFO and above in one
  // sequence, which is how a warning can appear between listing lines.
  Lines list(std::optional<std::string> notebook, bool all) {
    LogCapture log(LogLevel::INFO);
    NoteLister(_storage, std::move(notebook), all).list_notebooks();
    return log.all_messages();
  }

  void trash(const std::string& guid, const std::string& title) {
    // The last argument makes the note inactive, and inactive notes form the trash whatever
    // notebook they belong to.
    _storage.notes().add_note(make_note(guid, title, "nb-beta", false));
  }

  // Declaration order matters: the path is built from the folder and the storage from the path.
  // Destruction runs the other way, so the database is closed before its folder goes.
  TempDir _dir;
  std::filesystem::path _path;
  SqliteStorage _storage;
};

TEST_F(NoteListerTest, NamesOnlyInCaseInsensitiveOrder) {
  EXPECT_EQ(list(std::nullopt, false), (Lines{"Listing notebooks in database...", "---", "Alpha", "alpha2", "beta"}));
  // An empty filter means no filter, not a notebook with an empty name.
  EXPECT_EQ(list(std::string(), false), (Lines{"Listing notebooks in database...", "---", "Alpha", "alpha2", "beta"}));
}

TEST_F(NoteListerTest, AllListsNotesAndOmitsAnEmptyTrash) {
  // A notebook without notes still gets its line, while an empty trash gets neither separator nor
  // heading.
  EXPECT_EQ(list(std::nullopt, true),
            (Lines{"Listing notebooks in database...", "---", "Alpha", "- 'apple'", "- 'Banana'", "- 'cherry'",
                   "alpha2", "beta", "- 'only one'"}));
}

TEST_F(NoteListerTest, AllAddsTheTrashSection) {
  trash("t1", "Zulu");
  trash("t2", "echo");
  // The trash is sorted without regard to case; by code point "Zulu" would come before "echo".
  EXPECT_EQ(list(std::nullopt, true),
            (Lines{"Listing notebooks in database...", "---", "Alpha", "- 'apple'", "- 'Banana'", "- 'cherry'",
                   "alpha2", "beta", "- 'only one'", "---", "Trash", "- 'echo'", "- 'Zulu'"}));
}

TEST_F(NoteListerTest, NotebookFilterIsExactAndCaseSensitive) {
  EXPECT_EQ(list("Alpha", false),
            (Lines{"Listing notebooks in database...", "---", "Alpha", "- 'apple'", "- 'Banana'", "- 'cherry'"}));
  // A name that matches nothing gives the heading alone and no error.
  EXPECT_EQ(list("alpha", false), (Lines{"Listing notebooks in database...", "---"}));
  // The filter does not narrow the trash.
  trash("t1", "gone");
  EXPECT_EQ(list("alpha2", true), (Lines{"Listing notebooks in database...", "---", "alpha2", "---", "Trash", "- 'gone'"}));
}

TEST_F(NoteListerTest, SameNameNotebooksAreAllListedInRowOrder) {
  // "beta", "beta" and "BETA" are equal once lowered, so the sort leaves them in the order they
  // were added.
  _storage.notebooks().add_notebooks({make_notebook("nb-beta-2", "beta"), make_notebook("nb-BETA", "BETA")});
  _storage.notes().add_note(make_note("n9", "second", "nb-beta-2"));
  EXPECT_EQ(list("beta", false),
            (Lines{"Listing notebooks in database...", "---", "beta", "- 'only one'", "beta", "- 'second'"}));
  EXPECT_EQ(list(std::nullopt, false),
            (Lines{"Listing notebooks in database...", "---", "Alpha", "alpha2", "beta", "beta", "BETA"}));
}

TEST_F(NoteListerTest, CorruptNoteShowsItsWarningInsteadOfItsTitle) {
  // The warning comes ahead of the first title because the records are read before the sorted
  // titles are written.
  testing::corrupt_note(_path, "n2");
  EXPECT_EQ(list("Alpha", false), (Lines{"Listing notebooks in database...", "---", "Alpha",
                                         "Note 'Banana' [n2] is corrupt", "- 'apple'", "- 'cherry'"}));
}

TEST_F(NoteListerTest, NonAsciiNamesSortByTheirLowerCase) {
  // The literal is split after the escape because "c" is a hex digit and would otherwise be read
  // as part of it.
  _storage.notebooks().add_notebooks({make_notebook("nb-e", "\xc3\x89" "cole"), make_notebook("nb-z", "zoo")});
  // "é" (U+00E9) sorts after every ASCII letter, "É" lowered with it.
  EXPECT_EQ(list(std::nullopt, false), (Lines{"Listing notebooks in database...", "---", "Alpha", "alpha2", "beta",
                                              "zoo", "\xc3\x89" "cole"}));
}

}  // namespace
}  // namespace varnholt
