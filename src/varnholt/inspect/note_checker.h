#pragma once
// `manage check`: SQLite's integrity check, then every stored note decoded once.

#include <cstdint>

#include "varnholt/storage/note_storage.h"

namespace varnholt {

// What a check found: the stored notes by kind and how many were decoded.
struct CheckCounts {
  std::int64_t active_notes = 0;
  std::int64_t trashed_notes = 0;
  std::int64_t checked_notes = 0;
};

class NoteChecker {
 public:
  // `storage` must outlive the checker.
  NoteChecker(SqliteStorage& storage, bool mark_corrupted);

  // Throws DatabaseCorruptError when the integrity check fails and DatabaseEmptyError
  // when no note is downloaded; corrupt notes are reported (and marked) but do not fail.
  CheckCounts check_notes();

 private:
  void raise_on_integrity_failure();

  SqliteStorage& _storage;
  bool _mark_corrupted;
};

}  // namespace varnholt
