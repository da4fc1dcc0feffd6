#pragma once
// The check that a command's notebook and tag filters select something, made before the
// command writes or lists anything: a misspelt name is named with the nearest real
// ones, and filters that leave no note end the command.

#include <string>
#include <string_view>
#include <vector>

#include "varnholt/common/varnholt_error.h"
#include "varnholt/export/export_source.h"
#include "varnholt/storage/note_storage.h"

namespace varnholt {

// The filters leave no stored note.
class NoNoteSelectedError : public ProgramTerminatedError {
 public:
  using ProgramTerminatedError::ProgramTerminatedError;
};

struct NoteFilters {
  std::vector<std::string> notebooks;  // exact names; empty: every notebook
  std::vector<std::string> tags;       // exact names; empty: no tag filter
  bool include_trash = false;          // the trash is selected too (no notebook filter applies to it)
  bool include_deleted = false;        // so are the notes deleted in the service (as the trash)
};

// Without filters, or on a database without any stored note, does nothing. Otherwise logs a WARNING for each notebook or tag name
// that matches nothing, with the closest names the database has, and throws
// NoNoteSelectedError, its message ending in `outcome` ("nothing was exported."), when
// no stored note passes the filters. Reads note headers only while it has to.
void check_note_filters(SqliteStorage& storage, const NoteFilters& filters, std::string_view outcome);
// The same over the notes of `source` (the account as of a day), read from `storage`.
void check_note_filters(SqliteStorage& storage, ExportSource& source, const NoteFilters& filters,
                        std::string_view outcome);

}  // namespace varnholt
