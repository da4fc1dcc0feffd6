#pragma once
// `manage check`: SQLite's integrity check, then every stored note decoded once.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "varnholt/storage/note_storage.h"

namespace varnholt {

// What a check found: the stored notes by kind and how many were decoded.
struct CheckCounts {
  std::int64_t active_notes = 0;
  std::int64_t trashed_notes = 0;
  std::int64_t checked_notes = 0;
  // Notes whose record cannot be decoded (marked for download again with the mark flag).
  std::int64_t corrupt_notes = 0;
  std::vector<std::string> corrupt_guids;  // in row order
  // Kept versions of the history decoded, and those whose record or attachment bodies
  // cannot be decoded (no download can mend them).
  std::int64_t checked_versions = 0;
  std::int64_t corrupt_versions = 0;
};

// The shell command that recovers the database at `database_path` into
// "<name>_recovered<extension>" beside it, with both paths quoted for the shell.
std::string recovery_command(const std::filesystem::path& database_path);

class NoteChecker {
 public:
  // `storage` must outlive the checker.
  NoteChecker(SqliteStorage& storage, bool mark_corrupted);

  // Throws DatabaseCorruptError when the integrity check fails (after logging the
  // recovery command for the storage's file) and DatabaseEmptyError when no note is
  // downloaded; corrupt notes are reported (and marked) and counted, but do not throw.
  // The kept versions of the history are checked after the notes, and counted apart.
  CheckCounts check_notes();

 private:
  void check_versions(CheckCounts& counts);
  void raise_on_integrity_failure();

  SqliteStorage& _storage;
  bool _mark_corrupted;
};

}  // namespace varnholt
