/*
 * Saves a note's record as a version row just before the current one is replaced or deleted, and
 * reads such rows back. On the way in, note_record_leaves has leaving_note decode the stored
 * record and split off its attachment bodies, then keep_version writes the row and hands the
 * bodies to _bodies. This must run while the notes row still holds the old record. On the way out,
 * read_version collects the record and its bodies, and decode_version joins them into a whole
 * note. Readers copy what they need from a row before resetting the statement.
 */
#include "varnholt/storage/note_history.h"

#include <chrono>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "Types_types.h"
#include "varnholt/storage/optional_text.h"
#include "varnholt/storage/record_codec.h"

namespace varnholt {
namespace {

namespace edam = evernote::edam;

// Name of the row in config. Only the value "off" counts as off, so a database without the row
// keeps history.
constexpr const char* SETTING = "note_history";

// A query of whole version rows: `rest` follows "FROM note_history AS h".
std::string versions_query(std::string_view rest) {
  // version_from_row reads the columns by these names, so the two must change together.
  // length(raw_note) gives the size without handing the record itself to the caller, and the alias
  // h lets `rest` refer to the outer row from a subquery.
  return fmt::format(
      "SELECT id, guid, title, usn, created, updated, deleted, is_active, notebook_guid, notebook_name, "
      "notebook_stack, reason, left_at, length(raw_note) AS record_size FROM note_history AS h {}",
      rest);
}

// Keeps NULL apart from 0: an absent deleted time makes NoteVersion::deleted_at fall back to
// left_at, while a 0 would be taken as a real time.
std::optional<std::int64_t> optional_integer(const SqliteStatement& row, std::string_view column) {
  if (row.is_null(column)) return std::nullopt;
  return row.integer(column);
}

NoteVersion version_from_row(const SqliteStatement& row) {
  NoteVersion version;
  version.id = row.integer("id");
  version.guid = row.text("guid");
  version.title = row.text("title");
  version.usn = optional_integer(row, "usn");
  version.created = optional_integer(row, "created");
  version.updated = optional_integer(row, "updated");
  version.deleted = optional_integer(row, "deleted");
  version.active = row.integer("is_active") != 0;
  version.notebook_guid = row.optional_text("notebook_guid");
  version.notebook_name = row.optional_text("notebook_name");
  version.notebook_stack = row.optional_text("notebook_stack");
  version.reason = row.text("reason");
  version.left_at = row.integer("left_at");
  version.record_size = row.integer("record_size");
  return version;
}

// Binds NULL explicitly because SQLite keeps earlier bindings across a reset, so a skipped
// parameter could carry over the value of the row before.
SqliteStatement& bind_optional_integer(SqliteStatement& statement, int index, std::optional<std::int64_t> value) {
  return value ? statement.bind(index, *value) : statement.bind_null(index);
}

// The notebook's name and stack: from its row, or as it was when the service deleted it.
struct NotebookAsItWas {
  std::optional<std::string> name;
  std::optional<std::string> stack;
  bool removed = false;
};

NotebookAsItWas notebook_as_it_was(SqliteConnection& connection, const std::optional<std::string>& guid) {
  if (!guid) return {};
  // The live row is listed first and the outer LIMIT takes one row, so notebook_history answers
  // only for a notebook that is gone, with its newest entry. The inner SELECT is wrapped because
  // SQLite accepts ORDER BY and LIMIT only at the end of a compound query, not on one of its
  // members.
  SqliteStatement& query = connection.prepare(
      "SELECT name, stack, 0 AS removed FROM notebooks WHERE guid = ?1 UNION ALL "
      "SELECT * FROM (SELECT name, stack, 1 AS removed FROM notebook_history WHERE guid = ?1 ORDER BY id DESC LIMIT 1) "
      "LIMIT 1");
  if (!query.bind(1, *guid).step()) return {};
  NotebookAsItWas notebook{query.optional_text("name"), query.optional_text("stack"), query.integer("removed") != 0};
  query.reset();
  return notebook;
}

}  // namespace

std::vector<NoteVersion> NoteHistory::read_versions(SqliteStatement& query) {
  std::vector<NoteVersion> versions;
  while (query.step()) versions.push_back(version_from_row(query));
  query.reset();
  return versions;
}

// These texts are stored in the rows, and deleted_notes and size compare against 'changed' in SQL.
// Rewording one would make rows already stored read differently from new ones.
std::string_view leave_reason_text(LeaveReason reason) {
  switch (reason) {
    case LeaveReason::changed:
      return "changed";
    case LeaveReason::expunged:
      return "expunged";
    case LeaveReason::notebook_removed:
      return "notebook removed";
    case LeaveReason::linked_notebook_removed:
      return "linked notebook removed";
  }
  // Reached only by a value outside the enumerators.
  return "changed";
}

// The system clock can be set back, so this time does not give a reliable order; the queries for
// versions of one note order by id instead.
std::int64_t history_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

edam::Note decode_version(const StoredVersion& version) {
  edam::Note note = decode_note(version.record);
  std::vector<NoteBody> bodies;
  for (const StoredVersion::Body& body : version.bodies) {
    std::string bytes = load_body(body.stored, body.compressed);
    // The hash is computed over what load_body returns, not over the stored bytes, so a fault in
    // storing or unpacking shows here, before the body is put into the note.
    if (md5_hex(bytes) != body.hash) throw RecordDecodeError("Attachment body " + body.hash + " is damaged");
    bodies.push_back({body.hash, std::move(bytes)});
  }
  if (!restore_note_bodies(note, bodies)) throw RecordDecodeError("An attachment body of the version is missing");
  return note;
}

bool NoteHistory::has_tables() {
  // One table stands for the whole history schema. Asking sqlite_master works on an older schema
  // too, where a query on the table itself would fail.
  SqliteStatement& query = _database.connection().prepare(
      "SELECT 1 AS found FROM sqlite_master WHERE type = 'table' AND name = 'history_bodies'");
  const bool found = query.step();
  query.reset();
  return found;
}

bool NoteHistory::is_enabled() {
  if (!has_tables()) return false;
  SqliteStatement& query = _database.connection().prepare("SELECT value FROM config WHERE name = ?");
  // A missing row makes step() false and `off` false, so the history is on; so does any value
  // other than "off".
  const bool off = query.bind(1, SETTING).step() && query.text("value") == "off";
  query.reset();
  return !off;
}

void NoteHistory::set_enabled(bool enabled) {
  // The setting can be written before the schema has the history's tables; is_enabled still
  // answers false until they exist. Versions already kept are not touched.
  _database.execute("REPLACE INTO config(name, value) VALUES (?, ?)", std::string_view(SETTING),
                    std::string_view(enabled ? "on" : "off"));
}

std::optional<NoteHistory::LeavingNote> NoteHistory::leaving_note(std::string_view guid) {
  // A row without a record has nothing to keep, so it is treated like a note that is not there.
  SqliteStatement& query = _database.connection().prepare(
      "SELECT title, usn, is_active, notebook_guid, raw_note FROM notes WHERE guid = ? AND raw_note IS NOT NULL");
  if (!query.bind(1, guid).step()) return std::nullopt;
  // The record is copied because SQLite's blob memory is valid only until the statement is stepped
  // or reset.
  LeavingNote leaving{query.text("title"), optional_integer(query, "usn"), query.integer("is_active") != 0,
                      query.optional_text("notebook_guid"), std::string(query.blob("raw_note")), {}, {}};
  query.reset();
  try {
    leaving.note = decode_note(leaving.record);
    // The row's title and notebook may already be those of the version announced to
    // replace it; the record is the version's own.
    if (leaving.note->__isset.title) leaving.title = leaving.note->title;
    // The row's values remain as the fallback for a record that lacks these fields or cannot be
    // decoded.
    if (leaving.note->__isset.notebookGuid) leaving.notebook_guid = leaving.note->notebookGuid;
    // The bodies must be out of the note before it is serialized again below. A note without any
    // keeps its stored bytes unchanged and is not compressed anew.
    leaving.bodies = take_note_bodies(*leaving.note);
    // Without its bodies the record is mostly text, which the fastest preset packs nearly as
    // well at a fraction of the time.
    if (!leaving.bodies.empty()) leaving.record = compress_quickly(serialize_note(*leaving.note));
  } catch (const RecordDecodeError&) {
    // Kept as it is: nothing of it is lost, and checking the history reports it.
    leaving.note.reset();
  }
  return leaving;
}

void NoteHistory::note_record_leaves(std::string_view guid, LeaveReason reason,
                                     std::optional<std::string_view> next_record, bool keep) {
  if (!has_tables()) return;  // a schema from before the history, not upgraded yet
  const bool keeping = keep && is_enabled();
  // Independent of the setting: with the history off, an older version may still borrow a body
  // from this record, and that body would be lost with it. Then only settle runs and no version is
  // added.
  const bool lending = _bodies.lends_from(guid);
  if (!keeping && !lending) return;
  const std::optional<LeavingNote> leaving = leaving_note(guid);
  if (!leaving) return;
  // Reading the next record's hashes means work on a whole record, so it is skipped when no body
  // is at stake. Without a next record the set stays empty, which marks every body as about to
  // disappear.
  const bool next_matters = next_record && (lending || !leaving->bodies.empty());
  const std::set<std::string> next_hashes = next_matters ? record_body_hashes(*next_record) : std::set<std::string>{};
  // Both writes belong in one transaction: a version row without its bodies could not be decoded.
  // Bodies borrowed by older versions are settled first, then the new version is added.
  _database.in_transaction([&] {
    if (lending) _bodies.settle(guid, leaving->bodies, next_hashes);
    if (keeping) keep_version(guid, reason, *leaving, next_hashes);
  });
}

void NoteHistory::keep_version(std::string_view guid, LeaveReason reason, const LeavingNote& leaving,
                               const std::set<std::string>& next_hashes) {
  SqliteConnection& connection = _database.connection();
  const NotebookAsItWas notebook = notebook_as_it_was(connection, leaving.notebook_guid);
  // A note expunged along with its notebook gets the more exact reason. For example, reason
  // `expunged` with a notebook found only in notebook_history is stored as "notebook removed"; the
  // other reasons pass through unchanged.
  if (reason == LeaveReason::expunged && notebook.removed) reason = LeaveReason::notebook_removed;
  const std::optional<edam::Note>& note = leaving.note;
  // The times come from the decoded record alone, so a record that cannot be decoded leaves all
  // three NULL.
  std::optional<std::int64_t> created, updated, deleted;
  if (note && note->__isset.created) created = note->created;
  if (note && note->__isset.updated) updated = note->updated;
  if (note && note->__isset.deleted) deleted = note->deleted;

  SqliteStatement& insert = connection.prepare(
      "INSERT INTO note_history(guid, title, usn, created, updated, deleted, is_active, notebook_guid, "
      "notebook_name, notebook_stack, reason, left_at, raw_note) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  // The indexes follow the column list above, so a new column means renumbering the binds after
  // it.
  insert.bind(1, guid).bind(2, leaving.title);
  bind_optional_integer(insert, 3, leaving.usn);
  bind_optional_integer(insert, 4, created);
  bind_optional_integer(insert, 5, updated);
  bind_optional_integer(insert, 6, deleted);
  insert.bind(7, std::int64_t{leaving.active ? 1 : 0})
      .bind_optional(8, leaving.notebook_guid)
      .bind_optional(9, notebook.name)
      .bind_optional(10, notebook.stack)
      .bind(11, leave_reason_text(reason))
      .bind(12, history_now())
      .bind_blob(13, leaving.record)
      .execute();
  // The row id has to be taken right after the insert, since another insert on this connection
  // would change it. It ties the bodies to the version, and next_hashes tells which of them the
  // note's next record still has.
  _bodies.keep(sqlite3_last_insert_rowid(connection.handle()), guid, leaving.bodies, next_hashes);
}

void NoteHistory::keep_notebook(std::string_view guid, LeaveReason reason) {
  if (!is_enabled()) return;
  // Copies the row inside SQLite, so it must run before the notebook is deleted. An unknown GUID
  // selects no row and inserts nothing.
  _database.execute(
      "INSERT INTO notebook_history(guid, name, stack, reason, left_at) "
      "SELECT guid, name, stack, ?, ? FROM notebooks WHERE guid = ?",
      leave_reason_text(reason), history_now(), guid);
}

std::vector<NoteVersion> NoteHistory::note_versions(std::string_view guid) {
  SqliteStatement& query = _database.connection().prepare(versions_query("WHERE guid = ? ORDER BY id"));
  query.bind(1, guid);
  return read_versions(query);
}

// For example, if one note has the GUID "x1" and another is titled "x1", only the first is
// returned. If no GUID matches, every note with that title is, including one that had it only in
// an older version.
std::vector<std::string> NoteHistory::guids_named(std::string_view name) {
  // A GUID wins over titles: the notes of that title are then left out.
  SqliteStatement& query = _database.connection().prepare(
      "WITH named(guid, by_guid) AS (SELECT guid, guid = ?1 FROM notes WHERE (guid = ?1 OR title = ?1) "
      "AND raw_note IS NOT NULL UNION SELECT guid, guid = ?1 FROM note_history WHERE guid = ?1 OR title = ?1) "
      "SELECT DISTINCT guid FROM named WHERE by_guid OR NOT EXISTS (SELECT 1 FROM named WHERE by_guid) "
      "ORDER BY guid");
  // ?1 stands in every place the name is compared, so one bind fills them all.
  query.bind(1, name);
  std::vector<std::string> guids;
  while (query.step()) guids.push_back(query.text("guid"));
  query.reset();
  return guids;
}

std::vector<NoteVersion> NoteHistory::deleted_notes() {
  // MAX(id) picks the last version of each note: one changed twice and then expunged appears once,
  // by its expunged row. Any row in notes, even one without a record, means the note is not
  // deleted. Versions without a notebook name sort first, as SQLite puts NULL before text.
  SqliteStatement& query = _database.connection().prepare(
      versions_query("WHERE id = (SELECT MAX(id) FROM note_history WHERE guid = h.guid) "
      "AND reason <> 'changed' AND NOT EXISTS (SELECT 1 FROM notes WHERE notes.guid = h.guid) "
      "ORDER BY notebook_name COLLATE NOCASE, title COLLATE NOCASE, id"));
  return read_versions(query);
}

std::vector<NoteVersion> NoteHistory::all_versions() {
  SqliteStatement& query =
      _database.connection().prepare(versions_query("ORDER BY guid, id"));
  return read_versions(query);
}

std::vector<RemovedNotebook> NoteHistory::removed_notebooks() {
  SqliteStatement& query =
      _database.connection().prepare("SELECT id, guid, name, stack, reason, left_at FROM notebook_history ORDER BY id");
  std::vector<RemovedNotebook> notebooks;
  while (query.step()) {
    notebooks.push_back({query.integer("id"), query.text("guid"), query.text("name"), query.optional_text("stack"),
                         query.text("reason"), query.integer("left_at")});
  }
  query.reset();
  return notebooks;
}

std::optional<StoredVersion> NoteHistory::read_version(std::int64_t id) {
  SqliteConnection& connection = _database.connection();
  SqliteStatement& query = connection.prepare("SELECT raw_note FROM note_history WHERE id = ?");
  if (!query.bind(1, id).step()) return std::nullopt;
  StoredVersion version{std::string(query.blob("raw_note")), {}};
  query.reset();
  // The record is already copied and its statement reset, so the bodies are read with no query
  // left open here.
  version.bodies = _bodies.of_version(id);
  return version;
}

std::int64_t NoteHistory::version_count() {
  SqliteStatement& query = _database.connection().prepare("SELECT COUNT(*) AS versions FROM note_history");
  // COUNT without GROUP BY yields one row even for an empty table, so the result of step() needs
  // no check.
  query.step();
  const std::int64_t versions = query.integer("versions");
  query.reset();
  return versions;
}

std::optional<NoteHeader> NoteHistory::read_version_header(std::int64_t id, bool with_tags) {
  SqliteStatement& query = _database.connection().prepare("SELECT raw_note FROM note_history WHERE id = ?");
  if (!query.bind(1, id).step()) return std::nullopt;
  // Copied so that the statement is reset before decoding, which may throw and would otherwise
  // leave it open.
  const std::string record(query.blob("raw_note"));
  query.reset();
  return read_note_header(record, with_tags);
}

HistorySize NoteHistory::size() {
  // SUM over no rows is NULL, hence COALESCE, so an empty history reports 0 bytes. Notes are
  // counted by distinct GUID, so three versions of one note add 3 to `versions` and 1 to `notes`.
  SqliteStatement& query = _database.connection().prepare(
      "SELECT (SELECT COUNT(*) FROM note_history) AS versions, "
      "(SELECT COUNT(DISTINCT guid) FROM note_history) AS notes, "
      "(SELECT COUNT(DISTINCT guid) FROM note_history AS h WHERE reason <> 'changed' "
      " AND NOT EXISTS (SELECT 1 FROM notes WHERE notes.guid = h.guid)) AS deleted_notes, "
      "(SELECT COUNT(*) FROM history_bodies) AS bodies, "
      "(SELECT COALESCE(SUM(length(raw_note)), 0) FROM note_history) + "
      "(SELECT COALESCE(SUM(length(body)), 0) FROM history_bodies) AS bytes");
  query.step();
  HistorySize size{query.integer("versions"), query.integer("notes"), query.integer("deleted_notes"),
                   query.integer("bodies"), query.integer("bytes")};
  query.reset();
  return size;
}

void NoteHistory::check_versions(const VersionCheckReceiver& receive) {
  // One version per step, so that no statement stays open while the receiver runs.
  std::int64_t last_id = 0;
  // Each round asks for the next id above the last one seen. With ids 3 and 7, last_id goes 0, 3,
  // 7, and the query after 7 finds nothing and ends the loop. Gaps left by pruning do no harm.
  while (true) {
    SqliteStatement& query = _database.connection().prepare(
        versions_query("WHERE id > ? ORDER BY id LIMIT 1"));
    if (!query.bind(1, last_id).step()) break;
    const NoteVersion version = version_from_row(query);
    query.reset();
    last_id = version.id;
    std::optional<std::string> failure;
    try {
      // A failure is recorded for this version and the loop goes on, so one damaged record does
      // not hide the state of the rest. The receiver is called outside the try: what it throws
      // ends the check and reaches the caller.
      if (const auto stored = read_version(version.id)) decode_version(*stored);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    receive(version, failure);
  }
}

}  // namespace varnholt
