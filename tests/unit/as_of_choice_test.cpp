/*
 * Checks which of a note's known states an export of a past day picks, and whether the note then
 * belongs in its notebook or in the trash. States are listed from oldest to newest, and an answer
 * names one by its index. One table feeds plain numbers as times to choose_as_of, mostly right at,
 * before or after a boundary. No database is involved.
 */
#include "varnholt/export/as_of_choice.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace varnholt {
namespace {

// A state updated at `updated` (absent: none), created at 100.
NoteState choice_edited_at(std::optional<std::int64_t> updated) { return {100, updated, {}, true, 0}; }

// A state in the trash since `deleted`, last edited at `updated`.
NoteState choice_trashed_at(std::int64_t deleted, std::int64_t updated) { return {100, updated, deleted, false, 0}; }

// Expected answers: the index of the state in the row's list, and where the note goes.
AsOfChoice placed_in_notebook(std::size_t state) { return {state, AsOfPlace::notebook}; }
AsOfChoice placed_in_trash(std::size_t state) { return {state, AsOfPlace::trash}; }

// The newest state edited by the cutoff wins, and the cutoff itself counts: with edits at 200, 300
// and 400, 299 gives index 0 and 300 gives index 1.
TEST(AsOfChoice, PicksTheStateCurrentAtTheCutoff) {
  // Kept versions edited at 200 and 300, the current record at 400.
  const std::vector<NoteState> edits = {choice_edited_at(200), choice_edited_at(300), choice_edited_at(400)};
  // The note was moved to the trash at 350 without an edit.
  const std::vector<NoteState> trashed = {choice_edited_at(300), choice_trashed_at(350, 300)};
  const struct {
    const char* name;
    std::vector<NoteState> states;
    // When the service deleted the note for good, unlike the trash time within a state. From that
    // moment there is no answer: with 450, a cutoff of 449 still finds the note and 450 does not.
    std::optional<std::int64_t> deleted_at;
    std::int64_t cutoff;
    std::optional<AsOfChoice> expected;
  } cases[] = {  // {} for a time or choice that is absent
      {"before it was created", edits, {}, 99, {}},
      {"created, first edit later: the oldest stands in", edits, {}, 150, placed_in_notebook(0)},
      {"at the first edit", edits, {}, 200, placed_in_notebook(0)},
      {"between edits", edits, {}, 299, placed_in_notebook(0)},
      {"at the second edit", edits, {}, 300, placed_in_notebook(1)},
      {"at the current record", edits, {}, 400, placed_in_notebook(2)},
      {"long after", edits, {}, 9000, placed_in_notebook(2)},
      {"deleted after the cutoff", edits, 450, 449, placed_in_notebook(2)},
      {"deleted at the cutoff", edits, 450, 450, {}},
      {"deleted before the cutoff", edits, 450, 9000, {}},
      {"equal times: the newer, trashed after the cutoff", trashed, {}, 300, placed_in_notebook(1)},
      {"equal times: the newer, trashed by the cutoff", trashed, {}, 350, placed_in_trash(1)},
      {"in the trash with no time of it", {choice_edited_at(200), {100, 300, {}, false, 0}}, {}, 300,
       placed_in_trash(1)},
      {"no edit time: its creation counts", {choice_edited_at(200), {250, {}, {}, true, 0}}, {}, 260,
       placed_in_notebook(1)},
      {"no times: when it was seen", {{{}, {}, {}, true, 700}, choice_edited_at(800)}, {}, 750, placed_in_notebook(0)},
      {"the current record without times counts as always", {choice_edited_at(200), {{}, {}, {}, true, 0}}, {}, 150,
       placed_in_notebook(1)},
      {"no creation time and nothing by the cutoff", {{{}, 500, {}, true, 0}}, {}, 400, {}},
      {"no states", {}, {}, 400, {}},
  };
  for (const auto& c : cases) {
    // The row's name is printed on failure, as the numbers alone would not show which rule broke.
    EXPECT_EQ(choose_as_of(c.states, c.deleted_at, c.cutoff), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace varnholt
