#pragma once
// What `manage history` and `manage list --deleted` show of a database's note history:
// its state and size, the versions of one note, and the notes deleted in the service
// that the backup keeps. Every line is an INFO record with control characters escaped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnholt/common/varnholt_error.h"
#include "varnholt/storage/note_storage.h"

namespace varnholt {

// No current note and no kept version has the GUID or title asked for.
class NoteNotFoundError : public ProgramTerminatedError {
 public:
  using ProgramTerminatedError::ProgramTerminatedError;
};

// Milliseconds since 1970 as local time, "2026-12-18 07:30".
std::string local_minute_text(std::int64_t milliseconds);
// Bytes as "512 bytes", "2.4 KB", "1.3 MB", "1.1 GB" (powers of 1024).
std::string byte_size_text(std::int64_t bytes);

struct HistoryStatus {
  bool enabled = false;
  HistorySize size;
};

// The history's state and size; logs them.
HistoryStatus report_history_status(SqliteStorage& storage);

// A note's versions, oldest first; the current one (absent when the service deleted the
// note) comes last.
struct NoteVersionList {
  std::string guid;
  std::vector<NoteVersion> kept;
  std::optional<NoteHeader> current;
};

// The versions of every note whose GUID or title is `note`; logs them. Throws
// NoteNotFoundError when there is none.
std::vector<NoteVersionList> report_note_versions(SqliteStorage& storage, std::string_view note);

// The notes deleted in the service that the history keeps (their newest version), by
// notebook; `notebook` (when given and not empty) keeps only that notebook's. Logs them.
std::vector<NoteVersion> report_deleted_notes(SqliteStorage& storage, const std::optional<std::string>& notebook);

}  // namespace varnholt
