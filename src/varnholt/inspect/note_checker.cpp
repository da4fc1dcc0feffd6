#include "varnholt/inspect/note_checker.h"

#include <optional>

#include "varnholt/common/cli_app_util.h"
#include "varnholt/common/log_util.h"
#include "varnholt/storage/database_errors.h"

namespace varnholt {
namespace {

const Logger& logger() { return get_logger("note_checker"); }

}  // namespace

NoteChecker::NoteChecker(SqliteStorage& storage, bool mark_corrupted)
    : _storage(storage), _mark_corrupted(mark_corrupted) {}

CheckCounts NoteChecker::check_notes() {
  raise_on_integrity_failure();

  NoteStorage& notes = _storage.notes();
  const std::int64_t active = notes.get_notes_count(true);
  const std::int64_t trashed = notes.get_notes_count(false);
  logger().info("Notes: " + std::to_string(active));
  logger().info("Trashed notes: " + std::to_string(trashed));
  if (active == 0 && trashed == 0) throw DatabaseEmptyError();

  logger().info("Checking notes...");
  std::int64_t checked = 0;
  {
    ProgressBar bar(static_cast<std::size_t>(active + trashed));
    // Corrupt notes have already been reported (and marked) by the note store.
    notes.check_notes(_mark_corrupted, [&](std::optional<evernote::edam::Note>&&) {
      ++checked;
      bar.update(1);
    });
    bar.finish();
  }
  logger().info("Checked notes: " + std::to_string(checked));
  return {active, trashed, checked};
}

void NoteChecker::raise_on_integrity_failure() {
  const std::string report = _storage.integrity_check();
  if (report == "ok") return;
  logger().warning("Database integrity check reported following errors:");
  logger().warning(report);
  logger().warning("To recover your database run this command:");
  // The file names are fixed so the hint reads the same for every database path.
  logger().warning("sqlite3 varnholt.db \".recover\" | sqlite3 varnholt_recovered.db");
  throw DatabaseCorruptError();
}

}  // namespace varnholt
