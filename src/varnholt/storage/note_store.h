#pragma once
// The notes of a database: stubs waiting for download and complete compressed records.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnholt/storage/database.h"
#include "varnholt/storage/note_header.h"
#include "varnholt/storage/note_history.h"

namespace evernote::edam {
class Note;
}  // namespace evernote::edam

namespace varnholt {

// A note waiting for download.
struct NoteForSync {
  std::string guid;
  std::string title;
  // Absent when the note's notebook belongs to the account itself.
  std::optional<std::string> linked_notebook_guid;

  bool operator==(const NoteForSync&) const = default;
};

// A downloaded note as a listing names it: enough to read its record later.
struct StoredNoteRef {
  std::string guid;
  std::string title;
  std::int64_t row_id = 0;
  std::int64_t record_size = 0;  // bytes of the compressed record when listed

  bool operator==(const StoredNoteRef&) const = default;
};

// Receivers of lazy sequences: called once per item, in order. A receiver may throw to
// end the sequence early.
using NoteReceiver = std::function<void(evernote::edam::Note&&)>;
// For check_notes: the decoded note, or empty for a record that cannot be decoded.
using CheckedNoteReceiver = std::function<void(std::optional<evernote::edam::Note>&&)>;

class NoteStorage {
 public:
  // `database` must outlive the store.
  explicit NoteStorage(Database& database) : _database(database), _history(database) {}

  // Puts each announced note (guid, title, notebook, updateSequenceNum) into the download
  // queue, one transaction. A stored record stays readable until its new version is
  // stored; a note whose stored record is already as new is left alone.
  void add_notes_for_sync(const std::vector<evernote::edam::Note>& notes);
  // Stores a complete note, compressing it on this thread. A note never replaces a stored
  // record with a higher updateSequenceNum; it leaves the queue once it is as new as the
  // version the sync announced. Record and queue change together, so a kill never leaves
  // a note out of the queue without its record. The record it replaces goes into the
  // history in the same transaction.
  void add_note(const evernote::edam::Note& note);
  // Stores a complete note whose record was already made by encode_note (or by
  // compress_record over serialize_note), so compression can run on another thread.
  void add_note(const evernote::edam::Note& note, std::string_view compressed_record);

  // The notebook's downloaded active notes in code-point title order (stable), decoded
  // one at a time; corrupt records are reported and left out.
  void iter_notes(std::string_view notebook_guid, const NoteReceiver& receive);
  // Downloaded trashed notes in case-insensitive title order; corrupt ones left out.
  void iter_notes_trash(const NoteReceiver& receive);
  // One entry per downloaded note in row order: the note, or empty when corrupt. With
  // `mark_corrupted` a corrupt note is put back to waiting for download at once.
  // `corrupt`, when given, also gets the GUID of each note whose record cannot be decoded.
  void check_notes(bool mark_corrupted, const CheckedNoteReceiver& receive,
                   const std::function<void(const std::string& guid)>& corrupt = {});
  // The notes that iter_notes and iter_notes_trash give, in the same order, with no
  // record read: for callers that read or decode the records themselves.
  std::vector<StoredNoteRef> list_notes(std::string_view notebook_guid);
  std::vector<StoredNoteRef> list_notes_trash();
  // The compressed record of a listed note; absent when it is stored no more.
  std::optional<std::string> read_note_record(const StoredNoteRef& note);
  // The header of a listed note, reading no more of its record than it needs (see
  // read_note_header); absent when it is stored no more. Throws RecordDecodeError for a
  // record that cannot be decoded; reports nothing.
  std::optional<NoteHeader> read_note_header(const StoredNoteRef& note, bool with_tags);
  // Every note waiting for download (without a record, or with a newer version
  // announced), with its linked notebook when it has one.
  std::vector<NoteForSync> get_notes_for_sync();
  // Deletes the notes, one transaction; their records go into the history.
  void expunge_notes(const std::vector<std::string>& guids);
  // Downloaded notes that are active (or trashed, with false).
  std::int64_t get_notes_count(bool is_active = true);

 private:
  void store_note(const evernote::edam::Note& note, std::string_view compressed_record);
  // What storing the record would do to the note's stored record.
  enum class RecordChange { none, same_version, new_version };
  RecordChange record_change(const evernote::edam::Note& note, std::string_view compressed_record);
  // The decoded record, or empty after reporting it as corrupt.
  std::optional<evernote::edam::Note> decode_or_report(std::string_view blob, std::string_view title,
                                                       std::string_view guid);
  void mark_for_download(std::string_view title, std::string_view guid);

  Database& _database;
  NoteHistory _history;
};

}  // namespace varnholt
