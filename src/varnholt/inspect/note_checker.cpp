/*
 * Checks a database in three stages: SQLite's integrity check, then the stored notes, then the
 * kept versions of the history. A failed integrity check logs a shell command for recovery and
 * throws, so the later stages do not run on a damaged file. The notes and versions are decoded by
 * the storage, which calls back here for each one, and the callbacks fill one shared set of counts
 * and move the progress bar.
 */
#include "varnholt/inspect/note_checker.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "Types_types.h"
#include "varnholt/common/ascii_util.h"
#include "varnholt/common/progress.h"
#include "varnholt/common/log_util.h"
#include "varnholt/common/terminal_text.h"
#include "varnholt/storage/database_errors.h"

namespace varnholt {
namespace {

const Logger& logger() { return get_logger("note_checker"); }

// The text as one shell word: as it is when it holds only characters that the shell
// leaves alone, else single-quoted.
std::string shell_quote(const std::string& text) {
  // The test for an empty text is needed because all_of is true for no characters, and an empty
  // word must be written as '' or the shell would drop it.
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return is_ascii_alnum(c) || std::string_view("_./-+:,@%").find(c) != std::string_view::npos;
  });
  if (plain) return text;
  std::string quoted = "'";
  // A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote and
  // opens them again: it's becomes 'it'\''s'.
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The file the storage's connection has open.
std::filesystem::path database_file(SqliteStorage& storage) {
  // SQLite gives null when it knows no such database, and a path must not be built from null.
  const char* name = sqlite3_db_filename(storage.connection()->handle(), "main");
  return name != nullptr ? std::filesystem::path(name) : std::filesystem::path();
}

}  // namespace

std::string recovery_command(const std::filesystem::path& database_path) {
  std::filesystem::path recovered = database_path;
  // Only the last extension is split off and the directory stays: data/notes.db becomes
  // data/notes_recovered.db.
  recovered.replace_filename(database_path.stem().string() + "_recovered" + database_path.extension().string());
  // The first sqlite3 writes what it can salvage as SQL, and the second runs that SQL into the new
  // file, so the damaged file is only read.
  return "sqlite3 " + shell_quote(database_path.string()) + " \".recover\" | sqlite3 " +
         shell_quote(recovered.string());
}

NoteChecker::NoteChecker(SqliteStorage& storage, bool mark_corrupted)
    : _storage(storage), _mark_corrupted(mark_corrupted) {}

CheckCounts NoteChecker::check_notes() {
  raise_on_integrity_failure();

  NoteStorage& notes = _storage.notes();
  const std::int64_t active = notes.get_notes_count(true);
  const std::int64_t trashed = notes.get_notes_count(false);
  logger().info("Notes: " + std::to_string(active));
  logger().info("Trashed notes: " + std::to_string(trashed));
  // Kept versions do not count here: a database that holds nothing but history also ends with this
  // error.
  if (active == 0 && trashed == 0) throw DatabaseEmptyError();

  logger().info("Checking notes...");
  // The braces fill the fields in the order of their declaration, so a new field must not be put
  // among the first five without a change here. The counts of versions keep their defaults of
  // zero.
  CheckCounts counts{active, trashed, 0, 0, {}};
  {
    ProgressBar bar(static_cast<std::size_t>(active + trashed));
    // Corrupt notes have already been reported (and marked) by the note store.
    notes.check_notes(
        _mark_corrupted,
        [&](std::optional<evernote::edam::Note>&& note) {
          // Corrupt notes arrive as an absent value, so they count as checked and as corrupt.
          // Their GUIDs come through the second callback.
          ++counts.checked_notes;
          if (!note) ++counts.corrupt_notes;
          bar.update(1);
        },
        [&](const std::string& guid) { counts.corrupt_guids.push_back(guid); });
    bar.finish();
  }
  logger().info("Checked notes: " + std::to_string(counts.checked_notes));
  check_versions(counts);
  return counts;
}

void NoteChecker::check_versions(CheckCounts& counts) {
  NoteHistory& history = _storage.history();
  const std::int64_t versions = history.size().versions;
  // Without kept versions the stage logs nothing and both of its counts stay zero.
  if (versions == 0) return;
  logger().info("Checking kept versions of the note history...");
  ProgressBar bar(static_cast<std::size_t>(versions));
  history.check_versions([&](const NoteVersion& version, const std::optional<std::string>& failure) {
    ++counts.checked_versions;
    // The failure text is present only for a version that could not be decoded. It is logged and
    // counted, and the check goes on with the next version.
    if (failure) {
      ++counts.corrupt_versions;
      logger().warning(fmt::format("Kept version {} of note '{}' [{}] is corrupt: {}", version.id,
                                   escape_control_characters(version.title), version.guid, *failure));
    }
    bar.update(1);
  });
  bar.finish();
  logger().info("Checked kept versions: " + std::to_string(counts.checked_versions));
}

void NoteChecker::raise_on_integrity_failure() {
  const std::string report = _storage.integrity_check();
  // SQLite answers with the single word "ok" when it finds no problem; any other text is its list
  // of errors.
  if (report == "ok") return;
  logger().warning("Database integrity check reported following errors:");
  logger().warning(report);
  logger().warning("To recover your database run this command:");
  logger().warning(recovery_command(database_file(_storage)));
  throw DatabaseCorruptError();
}

}  // namespace varnholt
