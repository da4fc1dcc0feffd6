#pragma once
// The attachment bodies of the kept versions, stored once per MD5. A body that the
// current record of the note still holds is not copied: the row lends it from that
// record, and is filled in only when the record is replaced by one without it or
// deleted. So editing the text of a note with a large attachment costs the text alone.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "varnholt/storage/database.h"
#include "varnholt/storage/note_bodies.h"

namespace varnholt {

// A kept version's stored bytes: its record without attachment bodies, and the bodies it
// refers to in their stored form. Read on the database's thread, decoded anywhere.
struct StoredVersion {
  struct Body {
    std::string hash;
    std::string stored;
    bool compressed = false;
  };
  std::string record;
  std::vector<Body> bodies;
};

// The MD5s of the bodies a compressed note record holds; empty when it cannot be decoded.
std::set<std::string> record_body_hashes(std::string_view record);

class HistoryBodies {
 public:
  // `database` must outlive the bodies. Their writes join the caller's transaction.
  explicit HistoryBodies(Database& database) : _database(database) {}

  // Some body is lent from the current record of note `guid`.
  bool lends_from(std::string_view guid);
  // Links version `version_id` of note `guid` to `bodies`. A body not stored yet is
  // stored, or lent from the note's next record when `next_hashes` holds it.
  void keep(std::int64_t version_id, std::string_view guid, const std::vector<NoteBody>& bodies,
            const std::set<std::string>& next_hashes);
  // Before the current record of note `guid` (whose bodies are `leaving`) gives way to
  // one holding `next_hashes`: stores every body lent from it that the next one lacks.
  void settle(std::string_view guid, const std::vector<NoteBody>& leaving, const std::set<std::string>& next_hashes);
  // The bodies of a version as stored; a lent one is read from the note's current record
  // (left out when that no longer holds it, which decoding then reports).
  std::vector<StoredVersion::Body> of_version(std::int64_t version_id);

 private:
  void store(const NoteBody& body);

  Database& _database;
};

}  // namespace varnholt
