#pragma once
// The work of exporting one stored note that needs nothing but the note: decoding its
// record, the tag filter, its ENEX element and what the side exporters render from it.
// Runs on any thread, for many notes at once; the writing stays with the caller.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Types_types.h"
#include "varnholt/export/side_exporter.h"
#include "varnholt/export/source_note.h"
#include "varnholt/model/evernote_types.h"

namespace varnholt {

// Whether a note with the tag names `tags` (absent: none) passes the tag filter `filter`
// (empty: every note passes): it must carry one of the names exactly.
bool passes_tag_filter(const std::vector<std::string>* tags, const std::vector<std::string>& filter);

// What the job needs besides the note; must outlive the jobs that use it.
struct NoteJobSettings {
  bool add_guid = false;
  bool add_metadata = false;
  std::vector<std::string> filter_tags;
  // The run's side exporters, whose prepare is called from the jobs.
  const SideExporters* side_exporters = nullptr;
};

// One note ready to be written.
struct FormattedNote {
  // The decoded note; null when the record could not be decoded (see `failure`) or
  // was not found. Held by pointer: the side exporters' parts refer into it.
  std::unique_ptr<const evernote::edam::Note> note;
  std::exception_ptr failure;
  std::vector<Task> tasks;
  // The rest is set only for a note that passes the tag filter.
  bool passes_filter = false;
  std::string element;  // the ENEX note element
  PreparedSideNotes prepared;
};

// Decodes `record` (absent: the note is gone) and, when the note passes the tag filter,
// formats it for `notebook_name` and `stack` with `tasks` (in ENEX order, with their
// reminders). A record that cannot be decoded gives a result with its failure; other
// failures are thrown.
FormattedNote format_stored_note(std::optional<StoredNoteBytes> record, std::vector<Task> tasks,
                                 const std::string& notebook_name, const std::optional<std::string>& stack,
                                 const NoteJobSettings& settings);

}  // namespace varnholt
