#pragma once
// Which state of a note an export as of a past moment writes: of the note's kept versions
// and its current record, the one that was current then, and whether the note stood in
// its notebook or in the trash, or was not there at all.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace varnholt {

// One state of a note as its record tells it; times in milliseconds since 1970.
struct NoteState {
  std::optional<std::int64_t> created;
  std::optional<std::int64_t> updated;
  std::optional<std::int64_t> deleted;  // when it went to the trash
  bool active = true;
  // When this backup saw the state: when a kept version left; 0 (unknown, counts as
  // always) for the current record.
  std::int64_t seen = 0;
};

enum class AsOfPlace { notebook, trash };

struct AsOfChoice {
  std::size_t state = 0;  // index into the states
  AsOfPlace place = AsOfPlace::notebook;

  bool operator==(const AsOfChoice&) const = default;
};

// The state of a note current at `cutoff`, from its `states` oldest first (the kept
// versions, then the current record if there is one): the one whose own time (updated,
// else created, else seen) is the latest at or before the cutoff, of equal times the
// newer. When none is, the oldest stands in if the note was created by then, as the
// earliest this backup knows. Absent for a note created after the cutoff and for one
// the service deleted at or before it (`deleted_at`: when; absent while it exists). A
// state in the trash stands in its notebook when it went to the trash after the cutoff.
std::optional<AsOfChoice> choose_as_of(const std::vector<NoteState>& states, std::optional<std::int64_t> deleted_at,
                                       std::int64_t cutoff);

}  // namespace varnholt
