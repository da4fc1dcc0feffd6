/*
 * Answers an export's questions about its notes from the database as it stands now, by passing
 * each one to the storage and wrapping the returned references as SourceNote. Nothing is cached or
 * sorted here, so a repeated call asks the storage again and keeps its order.
 */
#include "varnholt/export/export_source.h"

namespace varnholt {
namespace {

std::vector<SourceNote> current(const std::vector<StoredNoteRef>& refs) {
  std::vector<SourceNote> notes;
  notes.reserve(refs.size());
  for (const StoredNoteRef& ref : refs) notes.push_back({ref, std::nullopt});
  return notes;
}

}  // namespace

std::vector<evernote::edam::Notebook> CurrentNotes::notebooks() {
  std::vector<evernote::edam::Notebook> notebooks;
  _storage.notebooks().iter_notebooks(
      [&](evernote::edam::Notebook&& notebook) { notebooks.push_back(std::move(notebook)); });
  return notebooks;
}

bool CurrentNotes::has_active_notes(const std::string& notebook_guid) {
  return _storage.notebooks().get_notebook_notes_count(notebook_guid) > 0;
}

std::vector<SourceNote> CurrentNotes::active_notes(const std::string& notebook_guid) {
  return current(_storage.notes().list_notes(notebook_guid));
}

std::vector<SourceNote> CurrentNotes::trash_notes() { return current(_storage.notes().list_notes_trash()); }

// The flag picks the active notes (true) or the trash (false).
std::int64_t CurrentNotes::active_count() { return _storage.notes().get_notes_count(true); }

std::int64_t CurrentNotes::trash_count() { return _storage.notes().get_notes_count(false); }

// A free function, so the deleted notes can be had beside any ExportSource.
std::vector<SourceNote> deleted_notes(SqliteStorage& storage) {
  std::vector<SourceNote> notes;
  for (const NoteVersion& version : storage.history().deleted_notes()) notes.push_back(source_of(version));
  return notes;
}

}  // namespace varnholt
