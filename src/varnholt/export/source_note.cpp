/*
 * Lets an export treat current notes and kept versions alike, by choosing the storage call from
 * version_id when reading and the decoder from the variant's type afterwards.
 */
#include "varnholt/export/source_note.h"

#include "varnholt/storage/record_codec.h"

namespace varnholt {

SourceNote source_of(const NoteVersion& version) {
  return {{version.guid, version.title, 0, version.record_size}, version.id};
}

std::optional<StoredNoteBytes> read_note_bytes(SqliteStorage& storage, const SourceNote& note) {
  // A version that is gone gives an absent result; there is no fall-back to the current record,
  // which may have other content.
  if (note.version_id) {
    if (auto version = storage.history().read_version(*note.version_id)) return StoredNoteBytes(std::move(*version));
  } else if (auto record = storage.notes().read_note_record(note.ref)) {
    return StoredNoteBytes(std::move(*record));
  }
  return std::nullopt;
}

std::optional<NoteHeader> read_source_header(SqliteStorage& storage, const SourceNote& note, bool with_tags) {
  if (note.version_id) return storage.history().read_version_header(*note.version_id, with_tags);
  return storage.notes().read_note_header(note.ref, with_tags);
}

evernote::edam::Note decode_note_bytes(const StoredNoteBytes& bytes) {
  // The variant's type alone tells the two forms apart, so decoding needs neither the SourceNote
  // nor the storage.
  if (const auto* record = std::get_if<std::string>(&bytes)) return decode_note(*record);
  return decode_version(std::get<StoredVersion>(bytes));
}

}  // namespace varnholt
