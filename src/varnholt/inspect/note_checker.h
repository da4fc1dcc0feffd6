#pragma once
// `manage check`: SQLite's integrity check, then every stored note decoded once.

#include "varnholt/storage/note_storage.h"

namespace varnholt {

class NoteChecker {
 public:
  // `storage` must outlive the checker.
  NoteChecker(SqliteStorage& storage, bool mark_corrupted);

  // Throws DatabaseCorruptError when the integrity check fails and DatabaseEmptyError
  // when no note is downloaded; corrupt notes are reported (and marked) but do not fail.
  void check_notes();

 private:
  void raise_on_integrity_failure();

  SqliteStorage& _storage;
  bool _mark_corrupted;
};

}  // namespace varnholt
