/*
 * Records which kept versions use which attachment bodies: note_history_bodies links versions to
 * hashes, and history_bodies describes the body behind a hash. A row that names a note_guid is
 * lent and has no bytes of its own; store replaces it with one that has the bytes and no
 * note_guid. keep adds links and rows, settle turns lent rows into stored ones, and of_version
 * reads both kinds. settle must run while the bodies of the leaving record are still at hand,
 * because a lent row has nothing else to be filled from.
 */
#include "varnholt/storage/history_bodies.h"

#include <algorithm>
#include <optional>

#include "Types_types.h"
#include "varnholt/storage/record_codec.h"

namespace varnholt {
namespace {

// The bodies of the current record of note `guid`; empty when it has none or cannot be decoded.
std::vector<NoteBody> current_bodies(SqliteConnection& connection, const std::string& guid) {
  SqliteStatement& query = connection.prepare("SELECT raw_note FROM notes WHERE guid = ? AND raw_note IS NOT NULL");
  if (!query.bind(1, guid).step()) return {};
  const std::string record(query.blob("raw_note"));
  // The record has been copied out, so the statement is not left open while decoding or when that
  // throws.
  query.reset();
  try {
    evernote::edam::Note note = decode_note(record);
    return take_note_bodies(note);
  } catch (const RecordDecodeError&) {
    return {};
  }
}

}  // namespace

std::set<std::string> record_body_hashes(std::string_view record) {
  std::set<std::string> hashes;
  try {
    // Uses the same extraction as current_bodies, so a hash listed here is one that of_version can
    // find again in this record.
    evernote::edam::Note note = decode_note(record);
    for (const NoteBody& body : take_note_bodies(note)) hashes.insert(body.hash);
  } catch (const RecordDecodeError&) {
    // Nothing can be lent from a record that cannot be read.
  }
  return hashes;
}

bool HistoryBodies::lends_from(std::string_view guid) {
  SqliteStatement& query = _database.connection().prepare("SELECT 1 AS found FROM history_bodies WHERE note_guid = ?");
  const bool found = query.bind(1, guid).step();
  query.reset();
  return found;
}

void HistoryBodies::keep(std::int64_t version_id, std::string_view guid, const std::vector<NoteBody>& bodies,
                         const std::set<std::string>& next_hashes) {
  SqliteConnection& connection = _database.connection();
  for (const NoteBody& body : bodies) {
    connection.prepare("INSERT OR IGNORE INTO note_history_bodies(version_id, hash) VALUES (?, ?)")
        .bind(1, version_id)
        .bind(2, body.hash)
        .execute();
    SqliteStatement& known = connection.prepare("SELECT 1 AS found FROM history_bodies WHERE hash = ?");
    const bool stored = known.bind(1, body.hash).step();
    known.reset();
    // One row serves every version with this body, whether it has the bytes or is lent, even from
    // another note. A row lent from this note is left for settle to fill.
    if (stored) continue;
    if (!next_hashes.contains(body.hash)) {
      store(body);
      continue;
    }
    // The size is already that of the full body, while the compressed flag means nothing until
    // store replaces the row.
    connection.prepare("INSERT INTO history_bodies(hash, size, compressed, body, note_guid) VALUES (?, ?, 0, NULL, ?)")
        .bind(1, body.hash)
        .bind(2, static_cast<std::int64_t>(body.bytes.size()))
        .bind(3, guid)
        .execute();
  }
}

void HistoryBodies::settle(std::string_view guid, const std::vector<NoteBody>& leaving,
                           const std::set<std::string>& next_hashes) {
  SqliteStatement& lent = _database.connection().prepare("SELECT hash FROM history_bodies WHERE note_guid = ?");
  lent.bind(1, guid);
  // Read to the end before anything is stored: store rewrites rows of the table this query walks
  // and clears the note_guid it selects by.
  std::vector<std::string> hashes;
  while (lent.step()) hashes.push_back(lent.text("hash"));
  for (const std::string& hash : hashes) {
    // With A and B lent and only A in next_hashes, A stays lent and B is stored from the leaving
    // record.
    if (next_hashes.contains(hash)) continue;
    const auto body = std::find_if(leaving.begin(), leaving.end(), [&](const NoteBody& b) { return b.hash == hash; });
    // A body the leaving record does not hold (it could not be read) stays lent: a later
    // download of the same version may hold it again.
    if (body != leaving.end()) store(*body);
  }
}

void HistoryBodies::store(const NoteBody& body) {
  // REPLACE lets one statement serve both a new body and the filling in of a lent one. The size
  // column takes the length of the original bytes, not of their stored form.
  const StoredBody stored = store_body(body.bytes);
  _database.connection()
      .prepare("REPLACE INTO history_bodies(hash, size, compressed, body, note_guid) VALUES (?, ?, ?, ?, NULL)")
      .bind(1, body.hash)
      .bind(2, static_cast<std::int64_t>(body.bytes.size()))
      .bind(3, std::int64_t{stored.compressed ? 1 : 0})
      .bind_blob(4, stored.bytes)
      .execute();
}

std::vector<StoredVersion::Body> HistoryBodies::of_version(std::int64_t version_id) {
  SqliteStatement& query = _database.connection().prepare(
      "SELECT links.hash AS hash, bodies.body AS body, bodies.compressed AS compressed, bodies.note_guid AS note_guid "
      "FROM note_history_bodies AS links JOIN history_bodies AS bodies ON bodies.hash = links.hash "
      "WHERE links.version_id = ?");
  query.bind(1, version_id);
  std::vector<StoredVersion::Body> bodies;
  // Set aside until this query is reset, because current_bodies runs a query of its own.
  std::vector<std::pair<std::string, std::string>> lent;  // hash, note
  while (query.step()) {
    if (const auto note = query.optional_text("note_guid")) {
      lent.emplace_back(query.text("hash"), *note);
    } else {
      bodies.push_back({query.text("hash"), std::string(query.blob("body")), query.integer("compressed") != 0});
    }
  }
  query.reset();
  for (const auto& [hash, note] : lent) {
    for (NoteBody& body : current_bodies(_database.connection(), note)) {
      // The bytes come straight from the decoded note, hence not compressed, whatever the lent row
      // says.
      if (body.hash == hash) bodies.push_back({hash, std::move(body.bytes), false});
    }
  }
  return bodies;
}

}  // namespace varnholt
