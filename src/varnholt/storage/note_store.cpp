/*
 * Keeps notes in one SQLite table, where a row can hold a compressed record (raw_note), a wait for
 * download (pending_usn not NULL) or both. A sync announces versions, the waiting rows are listed
 * for download, and storing a record ends the wait once its version is new enough. The iterators
 * first collect guids, then fetch and decode one record at a time, so a receiver can use the
 * database meanwhile. Replaced and expunged records are handed to the history before the row
 * changes, in the same transaction. Checking can put an undecodable note back into the queue.
 */
#include "varnholt/storage/note_store.h"

#include <algorithm>
#include <utility>

#include "Types_types.h"
#include "varnholt/model/note_log_text.h"
#include "varnholt/storage/optional_text.h"
#include "varnholt/storage/record_codec.h"
#include "varnholt/storage/storage_log.h"

namespace varnholt {

using evernote::edam::Note;

void NoteStorage::add_notes_for_sync(const std::vector<Note>& notes) {
  // The level is tested first so that no log text is built for each note when debug output is off.
  if (storage_logger().is_debug()) {
    for (const Note& note : notes) storage_logger().debug("Scheduling note for sync " + log_format_note(note));
  }
  // A stored record keeps its row (and stays readable) until the new version replaces it;
  // title and notebook follow the announcement so that the download finds the notebook's
  // access.
  _database.in_transaction([&] {
    for (const Note& note : notes) {
      // With usn 5 stored, announcing 7 sets pending_usn to 7 and keeps the record; announcing 5
      // changes nothing, because 5 < 5 is false. MAX keeps the highest announcement, so a 6
      // arriving after the 7 leaves 7. A row without a record or usn takes the update whatever the
      // number.
      _database.connection()
          .prepare(
              "INSERT INTO notes(guid, title, notebook_guid, pending_usn) VALUES (?, ?, ?, ?) "
              "ON CONFLICT(guid) DO UPDATE SET title = excluded.title, notebook_guid = excluded.notebook_guid, "
              "pending_usn = MAX(COALESCE(notes.pending_usn, 0), excluded.pending_usn) "
              "WHERE notes.raw_note IS NULL OR notes.usn IS NULL OR notes.usn < excluded.pending_usn")
          .bind(1, note.guid)
          .bind_optional(2, optional_text(note.__isset.title, note.title))
          .bind_optional(3, optional_text(note.__isset.notebookGuid, note.notebookGuid))
          .bind(4, std::int64_t{note.updateSequenceNum})
          .execute();
    }
  });
}

void NoteStorage::add_note(const Note& note) {
  if (storage_logger().is_debug()) storage_logger().debug("Adding/updating note " + log_format_note(note));
  // The record is compressed here, before store_note opens its transaction, so the slow part does
  // not hold the database.
  store_note(note, encode_note(note));
}

// `compressed_record` must encode this same `note`: the columns that listings and version checks
// use come from `note`, while readers decode the bytes.
void NoteStorage::add_note(const Note& note, std::string_view compressed_record) {
  if (storage_logger().is_debug()) storage_logger().debug("Adding/updating note " + log_format_note(note));
  store_note(note, compressed_record);
}

void NoteStorage::store_note(const Note& note, std::string_view compressed_record) {
  // A late reply carrying an older version never replaces a newer record. The note stays
  // queued while a version newer than this one is announced.
  bool stored = false;
  _database.in_transaction([&] {
    // This must run before the upsert, since it compares the new record with the row as it still
    // stands. The history call gets only the guid and the new bytes, so it too has to come before
    // the old record is overwritten.
    const RecordChange change = record_change(note, compressed_record);
    if (change != RecordChange::none) {
      _history.note_record_leaves(note.guid, LeaveReason::changed, compressed_record,
                                  change == RecordChange::new_version);
    }
    // In DO UPDATE, `notes.` means the old row and `excluded.` the new values. Storing usn 7 while
    // 7 is pending gives NULL, as 7 > 7 is false, and the note leaves the queue; storing 6 while 8
    // is pending keeps the 8. The WHERE condition must agree with the query in record_change, or
    // the history would record replacements that do not happen.
    SqliteStatement& upsert = _database.connection().prepare(
        "INSERT INTO notes(guid, title, notebook_guid, is_active, raw_note, usn, pending_usn) "
        "VALUES (?, ?, ?, ?, ?, ?, NULL) "
        "ON CONFLICT(guid) DO UPDATE SET title = excluded.title, notebook_guid = excluded.notebook_guid, "
        "is_active = excluded.is_active, raw_note = excluded.raw_note, usn = excluded.usn, "
        "pending_usn = CASE WHEN notes.pending_usn > excluded.usn THEN notes.pending_usn END "
        "WHERE notes.raw_note IS NULL OR notes.usn IS NULL OR excluded.usn IS NULL OR notes.usn <= excluded.usn");
    // A note whose active field is unset is stored as 0, which the listings treat as trashed.
    upsert.bind(1, note.guid)
        .bind_optional(2, optional_text(note.__isset.title, note.title))
        .bind_optional(3, optional_text(note.__isset.notebookGuid, note.notebookGuid))
        .bind(4, std::int64_t{note.__isset.active && note.active ? 1 : 0})
        .bind_blob(5, compressed_record);
    // An unbound parameter is NULL in SQLite. A note without a usn therefore passes the WHERE
    // condition against any stored version, and the CASE yields NULL, which clears the wait. This
    // relies on prepare giving a statement with no old bindings.
    if (note.__isset.updateSequenceNum) upsert.bind(6, std::int64_t{note.updateSequenceNum});
    upsert.execute();
    // An upsert whose WHERE condition is false changes no row and raises no error, so the change
    // count is the only sign of it. Read it before another statement on this connection replaces
    // the count.
    stored = sqlite3_changes(_database.connection().handle()) > 0;
  });
  // A refused older version is only logged; the caller returns normally and is not told.
  if (!stored) {
    storage_logger().warning("Note " + log_format_note(note) +
                             " was not stored: a newer version of it is stored already");
  } else if (storage_logger().is_debug()) {
    storage_logger().debug("Added note [" + note.guid + "]");
  }
}

// Compares by version and bytes. With usn 5 stored and different bytes coming in, usn 7 is
// new_version, usn 5 is same_version, and usn 4 finds no row and gives none. Identical bytes or a
// row without a record also give none. A missing usn on either side counts as newer.
NoteStorage::RecordChange NoteStorage::record_change(const Note& note, std::string_view compressed_record) {
  // As the upsert decides; the same version stored again (a repeated download) is no new one.
  SqliteStatement& query = _database.connection().prepare(
      "SELECT usn IS NULL OR ?2 IS NULL OR usn < ?2 AS newer FROM notes WHERE guid = ?1 AND raw_note IS NOT NULL "
      "AND raw_note <> ?3 AND (usn IS NULL OR ?2 IS NULL OR usn <= ?2)");
  query.bind(1, note.guid).bind_blob(3, compressed_record);
  if (note.__isset.updateSequenceNum) query.bind(2, std::int64_t{note.updateSequenceNum});
  RecordChange change = RecordChange::none;
  if (query.step()) change = query.integer("newer") != 0 ? RecordChange::new_version : RecordChange::same_version;
  query.reset();
  return change;
}

// Turns a decoding failure into an empty result, so that one bad record does not end a whole
// iteration. The title and guid come from the row, because the record itself cannot supply them.
std::optional<Note> NoteStorage::decode_or_report(std::string_view blob, std::string_view title,
                                                 std::string_view guid) {
  try {
    return decode_note(blob);
  } catch (const std::exception&) {
    report_corrupt_note(title, guid, std::current_exception());
    return std::nullopt;
  }
}

namespace {

// Bytes requested per read when only a header is wanted; a long record need not be loaded whole.
constexpr std::size_t HEADER_PIECE_BYTES = 16 * 1024;

// Hands on the downloaded notes of `notes` in that order, one decoded record at a time;
// no statement stays open while the receiver runs.
template <typename Decode>
void fetch_notes(SqliteConnection& connection, const std::vector<StoredNoteRef>& notes, Decode&& decode,
                 const NoteReceiver& receive) {
  for (const StoredNoteRef& ref : notes) {
    SqliteStatement& query =
        connection.prepare("SELECT title, guid, raw_note FROM notes WHERE guid = ? AND raw_note IS NOT NULL");
    // A note deleted or put back for download since the listing has no record now and is skipped.
    if (!query.bind(1, ref.guid).step()) continue;
    // Decoding comes before the reset because SQLite keeps column data valid only until the
    // statement is stepped or reset.
    std::optional<Note> note = decode(query.blob("raw_note"), query.text("title"), query.text("guid"));
    query.reset();
    if (note) receive(std::move(*note));
  }
}

// The query must be fully bound and name its columns guid, title, row_id and record_size. It is
// read to the end and reset, so callers hold plain data and no open statement.
std::vector<StoredNoteRef> note_refs(SqliteStatement& query) {
  std::vector<StoredNoteRef> notes;
  while (query.step()) {
    notes.push_back({query.text("guid"), query.text("title"), query.integer("row_id"), query.integer("record_size")});
  }
  query.reset();
  return notes;
}

}  // namespace

std::vector<StoredNoteRef> NoteStorage::list_notes(std::string_view notebook_guid) {
  // Sorting in memory spares SQLite a temporary sort table over the notes.
  SqliteStatement& query = _database.connection().prepare(
      "SELECT rowid AS row_id, guid, title, length(raw_note) AS record_size FROM notes "
      "WHERE notebook_guid = ? AND is_active = 1 AND raw_note IS NOT NULL");
  query.bind(1, notebook_guid);
  std::vector<StoredNoteRef> notes = note_refs(query);
  // Byte order of UTF-8 is code-point order.
  std::stable_sort(notes.begin(), notes.end(), [](const auto& a, const auto& b) { return a.title < b.title; });
  return notes;
}

std::vector<StoredNoteRef> NoteStorage::list_notes_trash() {
  return note_refs(_database.connection().prepare(
      "SELECT rowid AS row_id, guid, title, length(raw_note) AS record_size FROM notes "
      "WHERE is_active = 0 AND raw_note IS NOT NULL ORDER BY title COLLATE NOCASE"));
}

// Looks the note up by guid, not by row id, so it still finds a note whose row was rewritten after
// the listing.
std::optional<std::string> NoteStorage::read_note_record(const StoredNoteRef& note) {
  SqliteStatement& query =
      _database.connection().prepare("SELECT raw_note FROM notes WHERE guid = ? AND raw_note IS NOT NULL");
  if (!query.bind(1, note.guid).step()) return std::nullopt;
  std::string record(query.blob("raw_note"));
  query.reset();
  return record;
}

std::optional<NoteHeader> NoteStorage::read_note_header(const StoredNoteRef& note, bool with_tags) {
  try {
    // Opening by row id allows reading in pieces, but the row id may be out of date. A failed open
    // or a header with another guid falls through to the lookup by guid below, which loads the
    // whole record.
    SqliteBlobReader blob(_database.connection(), "notes", "raw_note", note.row_id);
    NoteHeader header = varnholt::read_note_header([&] { return blob.read(HEADER_PIECE_BYTES); }, with_tags);
    // The row may hold another note by now (rewritten since the listing).
    if (header.guid == note.guid) return header;
  } catch (const DatabaseError&) {
    // The row is gone, or its value is no blob.
  }
  const auto record = read_note_record(note);
  if (!record) return std::nullopt;
  return varnholt::read_note_header(*record, with_tags);
}

void NoteStorage::iter_notes(std::string_view notebook_guid, const NoteReceiver& receive) {
  fetch_notes(_database.connection(), list_notes(notebook_guid),
              [this](auto blob, auto title, auto guid) { return decode_or_report(blob, title, guid); }, receive);
}

void NoteStorage::iter_notes_trash(const NoteReceiver& receive) {
  fetch_notes(_database.connection(), list_notes_trash(),
              [this](auto blob, auto title, auto guid) { return decode_or_report(blob, title, guid); }, receive);
}

void NoteStorage::check_notes(bool mark_corrupted, const CheckedNoteReceiver& receive,
                              const std::function<void(const std::string& guid)>& corrupt) {
  // One row per step, keyed by row id, so that marking a note (which changes the table)
  // never disturbs an open scan.
  std::int64_t last_row = -1;
  while (true) {
    SqliteStatement& query = _database.connection().prepare(
        "SELECT rowid AS row_id, title, guid, raw_note FROM notes WHERE raw_note IS NOT NULL AND rowid > ? "
        "ORDER BY rowid LIMIT 1");
    if (!query.bind(1, last_row).step()) break;
    last_row = query.integer("row_id");
    // Title and guid are copied because they are still needed after the reset.
    const std::string title = query.text("title");
    const std::string guid = query.text("guid");
    std::optional<Note> note = decode_or_report(query.blob("raw_note"), title, guid);
    query.reset();
    // The note is marked before either callback runs, so a callback that throws does not prevent
    // it.
    if (!note && mark_corrupted) mark_for_download(title, guid);
    if (!note && corrupt) corrupt(guid);
    receive(std::move(note));
  }
}

// Clearing usn lets any version be stored again. A pending version already announced is kept, so
// an older download cannot end the wait; otherwise 0 queues the note until the next record is
// stored.
void NoteStorage::mark_for_download(std::string_view title, std::string_view guid) {
  storage_logger().info("Marking '" + std::string(title) + "' [" + std::string(guid) + "] note for re-download");
  _database.execute(
      "UPDATE notes SET raw_note = NULL, is_active = NULL, usn = NULL, pending_usn = COALESCE(pending_usn, 0) "
      "WHERE guid = ?",
      guid);
}

std::vector<NoteForSync> NoteStorage::get_notes_for_sync() {
  std::vector<NoteForSync> notes;
  // The outer join keeps notes whose notebook has no link. A pending_usn of 0 still counts as
  // waiting; only NULL means not queued.
  SqliteStatement& query = _database.connection().prepare(
      "SELECT notes.guid AS guid, notes.title AS title, notebooks_linked.guid AS linked_notebook_guid FROM notes "
      "LEFT OUTER JOIN notebooks_linked ON notebooks_linked.notebook_guid = notes.notebook_guid "
      "WHERE notes.pending_usn IS NOT NULL");
  while (query.step()) {
    notes.push_back({query.text("guid"), query.text("title"), query.optional_text("linked_notebook_guid")});
  }
  return notes;
}

void NoteStorage::expunge_notes(const std::vector<std::string>& guids) {
  _database.in_transaction([&] {
    for (const std::string& guid : guids) {
      // The history must be told while the row still exists. There is no replacing record, hence
      // nullopt.
      _history.note_record_leaves(guid, LeaveReason::expunged, std::nullopt, true);
      _database.connection().prepare("DELETE FROM notes WHERE guid = ?").bind(1, guid).execute();
    }
  });
}

std::int64_t NoteStorage::get_notes_count(bool is_active) {
  SqliteStatement& query = _database.connection().prepare(
      "SELECT COUNT(*) AS count FROM notes WHERE is_active = ? AND raw_note IS NOT NULL");
  // COUNT gives one row even when nothing matches, so the result of step needs no check.
  query.bind(1, std::int64_t{is_active ? 1 : 0}).step();
  const std::int64_t count = query.integer("count");
  query.reset();
  return count;
}

}  // namespace varnholt
