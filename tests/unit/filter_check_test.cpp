/*
 * Checks the test that runs before a command to see whether its notebook and tag filters select
 * any stored note. It passes quietly when there are no filters or no notes, warns about a name the
 * database does not know, and throws NoNoteSelectedError when nothing matches. The tail passed by
 * the caller becomes the end of that message.
 */
#include "varnholt/app/filter_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/file_fixtures.h"
#include "../support/log_capture.h"
#include "../support/storage_fixtures.h"

namespace varnholt {
namespace {

using testing::LogCapture;
using testing::TempDir;

class FilterCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _storage.notebooks().add_notebooks({testing::make_notebook("nb1", "Work")});
  }
  void add_tagged(const std::string& guid, std::vector<std::string> tags) {
    evernote::edam::Note note = testing::make_note(guid, guid, "nb1");
    note.__set_tagNames(std::move(tags));
    _storage.notes().add_note(note);
  }

  TempDir _dir;
  // Opened inside _dir, which is declared first and therefore outlives it.
  SqliteStorage _storage = testing::make_database(_dir / "filters.db");
};

TEST_F(FilterCheckTest, WithoutFiltersOrNotesNothingIsChecked) {
  LogCapture log(LogLevel::INFO);
  // No stored note: the command's own empty-database message applies.
  EXPECT_NO_THROW(check_note_filters(_storage, {{"Nowhere"}, {"none"}, false}, "nothing was exported."));
  add_tagged("a", {"x"});
  EXPECT_NO_THROW(check_note_filters(_storage, {}, "nothing was exported."));
  EXPECT_TRUE(log.messages(LogLevel::WARNING).empty());
}

// A note whose record cannot be read neither selects nor breaks the check; the command
// reports it when it reaches the note.
TEST_F(FilterCheckTest, UnreadableNotesArePassedOver) {
  add_tagged("good", {"x"});
  add_tagged("bad", {"y"});
  // Damages the stored record of the one note tagged y; the good note stays readable.
  testing::corrupt_note(_dir / "filters.db", "bad");
  LogCapture log(LogLevel::INFO);
  EXPECT_NO_THROW(check_note_filters(_storage, {{}, {"x"}, false}, "nothing was exported."));
  try {
    check_note_filters(_storage, {{"Work"}, {"y"}, false}, "nothing to list.");
    FAIL() << "the only note tagged y cannot be read";
  } catch (const NoNoteSelectedError& e) {
    EXPECT_STREQ(e.what(), "No stored note matches the notebook and tag filters; nothing to list.");
  }
  // The tag y sits only in the damaged record, so it counts as unknown and x is offered as the
  // closest name. Work exists and the earlier call matched, so neither adds a warning.
  EXPECT_EQ(log.messages(LogLevel::WARNING),
            std::vector<std::string>{"Tag 'y' not found in database. Closest existing names: 'x'."});
}

}  // namespace
}  // namespace varnholt
