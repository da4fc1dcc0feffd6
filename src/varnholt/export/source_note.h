#pragma once
// A note that an export reads: a current note of the database, or a kept version of a
// note from the history (note_history.h). Both are read on the database's thread and
// decoded anywhere, to the same complete note.

#include <cstdint>
#include <optional>
#include <variant>

#include "Types_types.h"
#include "varnholt/storage/note_storage.h"

namespace varnholt {

struct SourceNote {
  // For a kept version: the note's GUID, the version's title and record size, no row.
  StoredNoteRef ref;
  // The kept version to read instead of the current record.
  std::optional<std::int64_t> version_id;

  bool operator==(const SourceNote&) const = default;
};

// A kept version as an export reads it.
SourceNote source_of(const NoteVersion& version);

// The stored form of a source note: a current note's compressed record, or a kept
// version's record with the attachment bodies it refers to.
using StoredNoteBytes = std::variant<std::string, StoredVersion>;

// Absent when the note or version is stored no more.
std::optional<StoredNoteBytes> read_note_bytes(SqliteStorage& storage, const SourceNote& note);
// The header without reading more of the record than it needs; absent when the note or
// version is stored no more. Throws RecordDecodeError for a record that cannot be read.
std::optional<NoteHeader> read_source_header(SqliteStorage& storage, const SourceNote& note, bool with_tags);
// The complete note, attachment bodies included; on any thread. Throws RecordDecodeError.
evernote::edam::Note decode_note_bytes(const StoredNoteBytes& bytes);

}  // namespace varnholt
