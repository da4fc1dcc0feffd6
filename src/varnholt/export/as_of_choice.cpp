/*
 * Scans a note's states once, oldest first, for the one current at a cutoff, and decides from that
 * state's own trash time where it stands.
 */
#include "varnholt/export/as_of_choice.h"

namespace varnholt {
namespace {

std::int64_t own_time(const NoteState& state) { return state.updated.value_or(state.created.value_or(state.seen)); }

AsOfPlace place_of(const NoteState& state, std::int64_t cutoff) {
  // An inactive state without a trash time counts as trash.
  if (state.active || (state.deleted && *state.deleted > cutoff)) return AsOfPlace::notebook;
  return AsOfPlace::trash;
}

}  // namespace

std::optional<AsOfChoice> choose_as_of(const std::vector<NoteState>& states, std::optional<std::int64_t> deleted_at,
                                       std::int64_t cutoff) {
  if (states.empty() || (deleted_at && *deleted_at <= cutoff)) return std::nullopt;
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < states.size(); ++i) {
    const std::int64_t time = own_time(states[i]);
    // The >= lets the later state win a tie: own times 10, 20, 20 with cutoff 25 choose index 2.
    if (time <= cutoff && (!chosen || time >= own_time(states[*chosen]))) chosen = i;
  }
  if (!chosen) {
    const std::optional<std::int64_t>& created = states.front().created;
    if (!created || *created > cutoff) return std::nullopt;
    chosen = 0;
  }
  return AsOfChoice{*chosen, place_of(states[*chosen], cutoff)};
}

}  // namespace varnholt
