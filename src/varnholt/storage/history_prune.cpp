// NoteHistory::prune: which kept versions a retention policy removes, and removing them.

#include <limits>
#include <set>

#include "varnholt/storage/note_history.h"

namespace varnholt {
namespace {

// Rows not kept by the policy: those ranked below keep_last among their GUID's rows
// (newest first) and seen going before the cutoff. ?1 is keep_last (0: none), ?2 the
// cutoff (the largest integer: none).
constexpr const char* UNKEPT_VERSIONS =
    "SELECT id, guid, title, usn, created, updated, deleted, is_active, notebook_guid, notebook_name, "
    "notebook_stack, reason, left_at, length(raw_note) AS record_size FROM note_history AS h "
    "JOIN (SELECT id AS ranked_id, ROW_NUMBER() OVER (PARTITION BY guid ORDER BY id DESC) AS newer "
    "FROM note_history) ON ranked_id = h.id WHERE newer > ?1 AND left_at < ?2 ORDER BY id";

// The removed notebooks no rule keeps and no kept version belongs to.
constexpr const char* UNKEPT_NOTEBOOKS =
    "DELETE FROM notebook_history WHERE id IN (SELECT id FROM (SELECT id, guid, left_at, "
    "ROW_NUMBER() OVER (PARTITION BY guid ORDER BY id DESC) AS newer FROM notebook_history) AS n "
    "WHERE newer > ?1 AND left_at < ?2 AND NOT EXISTS "
    "(SELECT 1 FROM note_history WHERE note_history.notebook_guid = n.guid))";

constexpr const char* UNUSED_BODIES =
    "FROM history_bodies WHERE NOT EXISTS (SELECT 1 FROM note_history_bodies WHERE note_history_bodies.hash = "
    "history_bodies.hash)";

std::int64_t single_integer(SqliteConnection& connection, const std::string& sql) {
  SqliteStatement& query = connection.prepare(sql);
  query.step();
  const std::int64_t value = query.integer("value");
  query.reset();
  return value;
}

}  // namespace

PruneReport NoteHistory::prune(const PrunePolicy& policy, std::int64_t now, bool dry_run) {
  SqliteConnection& connection = _database.connection();
  const std::int64_t keep_last = policy.keep_last.value_or(0);
  const std::int64_t cutoff =
      policy.keep_within_ms ? now - *policy.keep_within_ms : std::numeric_limits<std::int64_t>::max();
  PruneReport report;
  // A dry run does the same work and rolls it back, so that it reports exactly what a
  // real run removes.
  SqliteTransaction transaction(connection);
  SqliteStatement& unkept = connection.prepare(UNKEPT_VERSIONS);
  unkept.bind(1, keep_last).bind(2, cutoff);
  report.removed = read_versions(unkept);
  std::set<std::string> notes;
  for (const NoteVersion& version : report.removed) {
    notes.insert(version.guid);
    report.bytes += version.record_size;
    for (const char* sql : {"DELETE FROM note_history WHERE id = ?", "DELETE FROM note_history_bodies WHERE version_id = ?"}) {
      connection.prepare(sql).bind(1, version.id).execute();
    }
  }
  report.notes = static_cast<std::int64_t>(notes.size());
  connection.prepare(UNKEPT_NOTEBOOKS).bind(1, keep_last).bind(2, cutoff).execute();
  report.notebooks = sqlite3_changes(connection.handle());
  report.bodies = single_integer(connection, std::string("SELECT COUNT(*) AS value ") + UNUSED_BODIES);
  report.bytes += single_integer(connection, std::string("SELECT COALESCE(SUM(length(body)), 0) AS value ") + UNUSED_BODIES);
  connection.prepare(std::string("DELETE ") + UNUSED_BODIES).execute();
  if (!dry_run) transaction.commit();
  return report;
}

}  // namespace varnholt
