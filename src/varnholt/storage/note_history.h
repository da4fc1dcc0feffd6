#pragma once
// The history of a database: the versions of notes that the service changed or deleted,
// kept when the sync replaces or deletes them, and the notebooks it deleted. Attachment
// bodies of the versions are stored once per MD5 (note_bodies.h). A setting per
// database turns the keeping off; what is kept stays until pruned.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Types_types.h"
#include "varnholt/storage/database.h"
#include "varnholt/storage/history_bodies.h"
#include "varnholt/storage/note_bodies.h"
#include "varnholt/storage/note_header.h"

namespace varnholt {

// Why a version left the current notes.
enum class LeaveReason { changed, expunged, notebook_removed, linked_notebook_removed };
// "changed", "expunged", "notebook removed", "linked notebook removed": stored and shown.
std::string_view leave_reason_text(LeaveReason reason);

// One kept version of a note, without its record.
struct NoteVersion {
  std::int64_t id = 0;
  std::string guid;
  std::string title;
  std::optional<std::int64_t> usn;
  // Milliseconds since 1970 (UTC), as the note's record holds them.
  std::optional<std::int64_t> created;
  std::optional<std::int64_t> updated;
  std::optional<std::int64_t> deleted;
  bool active = true;
  // The notebook as it was when the version left.
  std::optional<std::string> notebook_guid;
  std::optional<std::string> notebook_name;
  std::optional<std::string> notebook_stack;
  std::string reason;     // leave_reason_text
  std::int64_t left_at = 0;  // when this backup saw it go, milliseconds since 1970
  std::int64_t record_size = 0;

  // A version whose note the service deleted (not one it changed).
  bool is_deletion() const { return reason != leave_reason_text(LeaveReason::changed); }
  // When the note was deleted: its deleted time where the service gave one, else when
  // this backup saw it go.
  std::int64_t deleted_at() const { return deleted.value_or(left_at); }

  bool operator==(const NoteVersion&) const = default;
};

// A notebook the service deleted, as it was.
struct RemovedNotebook {
  std::int64_t id = 0;
  std::string guid;
  std::string name;
  std::optional<std::string> stack;
  std::string reason;
  std::int64_t left_at = 0;

  bool operator==(const RemovedNotebook&) const = default;
};

// The complete note of a kept version, bodies put back. Throws RecordDecodeError when the
// record or a body cannot be decoded, a body is not the one its hash names, or one is
// missing.
evernote::edam::Note decode_version(const StoredVersion& version);

struct HistorySize {
  std::int64_t versions = 0;
  std::int64_t notes = 0;          // distinct notes with kept versions
  std::int64_t deleted_notes = 0;  // of which the service deleted
  std::int64_t bodies = 0;
  std::int64_t bytes = 0;  // records and bodies as stored
};

// A version is kept when any rule keeps it; a rule not given keeps nothing.
struct PrunePolicy {
  // Keep the versions this backup saw go within this many milliseconds before now.
  std::optional<std::int64_t> keep_within_ms;
  // Keep the newest N versions of each note (and of each deleted notebook).
  std::optional<std::int64_t> keep_last;
};

struct PruneReport {
  std::vector<NoteVersion> removed;  // oldest first
  std::int64_t notes = 0;            // distinct notes of the removed versions
  std::int64_t notebooks = 0;        // deleted notebooks no longer kept
  std::int64_t bodies = 0;           // attachment bodies no kept version refers to any more
  std::int64_t bytes = 0;            // stored bytes of the removed records and bodies
};

// Called per kept version by check_versions: its row, and the failure when its record or
// one of its bodies cannot be decoded (empty when it decodes).
using VersionCheckReceiver = std::function<void(const NoteVersion&, const std::optional<std::string>& failure)>;

class NoteHistory {
 public:
  // `database` must outlive the store.
  explicit NoteHistory(Database& database) : _database(database), _bodies(database) {}

  // Whether the schema has the history's tables: a database of an older version gets
  // them when it is upgraded.
  bool has_tables();
  // On unless the database's setting turns it off; off for a database whose schema has no
  // history yet.
  bool is_enabled();
  void set_enabled(bool enabled);

  // Called before the stored record of note `guid` (if it has one) is replaced by
  // `next_record`, or deleted when that is absent: with `keep` (a new version, not the same
  // one stored again) and the history on, keeps it as a version that left for `reason`;
  // on or off, stores the attachment bodies kept versions borrow from it that the next
  // record lacks. Joins the caller's transaction.
  void note_record_leaves(std::string_view guid, LeaveReason reason, std::optional<std::string_view> next_record,
                          bool keep);
  // Keeps the notebook row `guid` (if there is one) as removed, when the history is on.
  void keep_notebook(std::string_view guid, LeaveReason reason);

  // The kept versions of a note, oldest first.
  std::vector<NoteVersion> note_versions(std::string_view guid);
  // The GUID `name` when a current note or a kept version has it, else the GUIDs of the
  // current notes and kept versions titled `name`.
  std::vector<std::string> guids_named(std::string_view name);
  // The newest version of every note that the service deleted and the current notes no
  // longer hold, by notebook name and title.
  std::vector<NoteVersion> deleted_notes();
  // Every kept version, by note and then oldest first.
  std::vector<NoteVersion> all_versions();
  std::vector<RemovedNotebook> removed_notebooks();
  // The stored bytes of a version; absent when it is kept no more.
  std::optional<StoredVersion> read_version(std::int64_t id);
  // The header of a version's record (read_note_header), its bodies left unread; absent
  // when it is kept no more. Throws RecordDecodeError for a record that cannot be read.
  std::optional<NoteHeader> read_version_header(std::int64_t id, bool with_tags);
  HistorySize size();
  // The number of kept versions.
  std::int64_t version_count();
  // Decodes every kept version with its bodies, each body's MD5 checked.
  void check_versions(const VersionCheckReceiver& receive);
  // Removes what `policy` does not keep (history_prune.cpp), with the bodies no kept
  // version refers to any more, in one transaction; with `dry_run` removes nothing and
  // reports what would go. The current notes are never touched.
  PruneReport prune(const PrunePolicy& policy, std::int64_t now, bool dry_run);

 private:
  // A stored note record about to leave, decoded (when it can be) and without its bodies.
  struct LeavingNote {
    std::string title;
    std::optional<std::int64_t> usn;
    bool active = true;
    std::optional<std::string> notebook_guid;
    std::string record;  // without bodies when it could be decoded, else as stored
    std::optional<evernote::edam::Note> note;
    std::vector<NoteBody> bodies;
  };
  std::optional<LeavingNote> leaving_note(std::string_view guid);
  // The versions of the rows `query` yields (every column of note_history but raw_note,
  // and record_size).
  static std::vector<NoteVersion> read_versions(SqliteStatement& query);
  void keep_version(std::string_view guid, LeaveReason reason, const LeavingNote& leaving,
                    const std::set<std::string>& next_hashes);

  Database& _database;
  HistoryBodies _bodies;
};

// Milliseconds since 1970 now: the time a version is seen to leave.
std::int64_t history_now();

}  // namespace varnholt
