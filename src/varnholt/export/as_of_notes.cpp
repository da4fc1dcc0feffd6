#include "varnholt/export/as_of_notes.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "varnholt/common/ascii_util.h"
#include "varnholt/export/as_of_choice.h"
#include "varnholt/storage/record_codec.h"

namespace varnholt {
namespace {

namespace edam = evernote::edam;

// A state of a note as an export would read it, and where it would stand: its notebook,
// with the name and stack the history recorded for it.
struct StatePlace {
  SourceNote note;
  std::optional<std::string> notebook_guid;
  std::optional<std::string> notebook_name;
  std::optional<std::string> notebook_stack;
};

}  // namespace

struct AsOfNotes::Candidates {
  std::vector<NoteState> states;
  std::vector<StatePlace> places;  // one per state
  bool current = false;
  std::int64_t deleted_at = 0;  // of the newest kept version, for a note that is no current one
};

AsOfNotes::AsOfNotes(SqliteStorage& storage, std::int64_t cutoff) {
  storage.notebooks().iter_notebooks([&](edam::Notebook&& notebook) {
    _known_notebooks.insert(notebook.guid);
    _notebooks.push_back(std::move(notebook));
  });
  for (const auto& [guid, note] : read_candidates(storage)) place(note, cutoff);
  std::vector<edam::Notebook> gone;
  for (auto& [guid, notebook] : _gone_notebooks) gone.push_back(std::move(notebook));
  std::stable_sort(gone.begin(), gone.end(),
                   [](const edam::Notebook& a, const edam::Notebook& b) { return a.name < b.name; });
  _notebooks.insert(_notebooks.end(), gone.begin(), gone.end());
  sort_notes();
}

std::map<std::string, AsOfNotes::Candidates> AsOfNotes::read_candidates(SqliteStorage& storage) {
  std::map<std::string, Candidates> notes;
  for (const NoteVersion& version : storage.history().all_versions()) {
    Candidates& note = notes[version.guid];
    note.states.push_back({version.created, version.updated, version.deleted, version.active, version.left_at});
    note.places.push_back({source_of(version), version.notebook_guid, version.notebook_name, version.notebook_stack});
    note.deleted_at = version.deleted_at();
  }
  // The current record comes last, as the newest state; a notebook of the listing wins
  // over the record's, as in the export of the current notes.
  const auto add_current = [&](const StoredNoteRef& ref, bool active, const std::optional<std::string>& notebook) {
    std::optional<NoteHeader> header;
    try {
      header = storage.notes().read_note_header(ref, false);
      if (!header) return;  // gone since the listing
    } catch (const RecordDecodeError&) {
      header.reset();
    }
    Candidates& note = notes[ref.guid];
    note.current = true;
    NoteState state;
    state.active = active;
    std::optional<std::string> notebook_guid = notebook;
    if (header) {
      state.created = header->created;
      state.updated = header->updated;
      state.deleted = header->deleted;
      if (!notebook_guid) notebook_guid = header->notebookGuid;
    }
    note.states.push_back(state);
    note.places.push_back({{ref, std::nullopt}, notebook_guid, std::nullopt, std::nullopt});
  };
  for (const edam::Notebook& notebook : _notebooks) {
    for (const StoredNoteRef& ref : storage.notes().list_notes(notebook.guid)) add_current(ref, true, notebook.guid);
  }
  for (const StoredNoteRef& ref : storage.notes().list_notes_trash()) add_current(ref, false, std::nullopt);
  return notes;
}

void AsOfNotes::place(const Candidates& note, std::int64_t cutoff) {
  const std::optional<std::int64_t> deleted_at =
      note.current ? std::nullopt : std::optional<std::int64_t>(note.deleted_at);
  const std::optional<AsOfChoice> choice = choose_as_of(note.states, deleted_at, cutoff);
  if (!choice) return;
  const StatePlace& state = note.places[choice->state];
  if (choice->place == AsOfPlace::trash) {
    _trash.push_back(state.note);
    return;
  }
  if (!state.notebook_guid) return;
  const std::string& guid = *state.notebook_guid;
  if (!_known_notebooks.contains(guid)) {
    // A notebook the service deleted since; one this backup never knew by name is left
    // out, as the current export leaves out notes of unknown notebooks.
    if (!state.notebook_name) return;
    edam::Notebook& gone = _gone_notebooks[guid];
    gone.__set_guid(guid);
    gone.__set_name(*state.notebook_name);
    if (state.notebook_stack) gone.__set_stack(*state.notebook_stack);
  }
  _active[guid].push_back(state.note);
  ++_active_count;
}

void AsOfNotes::sort_notes() {
  for (auto& [guid, notes] : _active) {
    // Byte order of UTF-8 is code-point order.
    std::stable_sort(notes.begin(), notes.end(),
                     [](const SourceNote& a, const SourceNote& b) { return a.ref.title < b.ref.title; });
  }
  // As SQLite's NOCASE orders the trash of the current notes: ASCII letters folded.
  std::stable_sort(_trash.begin(), _trash.end(), [](const SourceNote& a, const SourceNote& b) {
    return to_lower_ascii(a.ref.title) < to_lower_ascii(b.ref.title);
  });
}

bool AsOfNotes::has_active_notes(const std::string& notebook_guid) {
  const auto found = _active.find(notebook_guid);
  return found != _active.end() && !found->second.empty();
}

std::vector<SourceNote> AsOfNotes::active_notes(const std::string& notebook_guid) {
  const auto found = _active.find(notebook_guid);
  return found == _active.end() ? std::vector<SourceNote>{} : found->second;
}

}  // namespace varnholt
