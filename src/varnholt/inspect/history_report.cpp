/*
 * Reads the note history of a storage, logs it for the terminal and returns the same data to the
 * caller. The report functions query the history, format each line with the small helpers for
 * times, sizes and quoted names, and pass titles and notebook names through the escaping of
 * control characters. For the versions of one note, the current record is read from the note store
 * and put after the kept ones. The time and size helpers at namespace level also serve the pruning
 * run.
 */
#include "varnholt/inspect/history_report.h"

#include <ctime>

#include <fmt/format.h>

#include "varnholt/common/log_util.h"
#include "varnholt/common/terminal_text.h"
#include "varnholt/storage/record_codec.h"

namespace varnholt {
namespace {

const Logger& logger() { return get_logger("history_report"); }

std::string single_quoted(std::string_view text) { return "'" + escape_control_characters(text) + "'"; }

std::string optional_time(const std::optional<std::int64_t>& milliseconds) {
  return milliseconds ? local_minute_text(*milliseconds) : "unknown time";
}

std::string notebook_text(const std::optional<std::string>& name) {
  return name ? single_quoted(*name) : "an unknown notebook";
}

void log_version(const NoteVersion& version) {
  logger().info(fmt::format("- updated {}, USN {}: {} in {}; {}, seen {}", optional_time(version.updated),
                            version.usn ? std::to_string(*version.usn) : "unknown", single_quoted(version.title),
                            notebook_text(version.notebook_name), version.reason, local_minute_text(version.left_at)));
}

// An absent result means that the store has no record for the GUID, which the caller shows as a
// deletion. A record that cannot be decoded must therefore not end as absent.
std::optional<NoteHeader> current_header(SqliteStorage& storage, const std::string& guid) {
  StoredNoteRef ref;
  ref.guid = guid;
  const std::optional<std::string> record = storage.notes().read_note_record(ref);
  if (!record) return std::nullopt;
  try {
    return read_note_header(*record, false);
  } catch (const RecordDecodeError&) {
    // Still the current note; `manage check` tells about its record.
    NoteHeader header;
    // With only the GUID filled in, the caller falls back to the title of a kept version and to
    // "unknown time".
    header.guid = guid;
    return header;
  }
}

}  // namespace

std::string local_minute_text(std::int64_t milliseconds) {
  // Division truncates toward zero, so a time before 1970 with a fraction of a second needs one
  // second less: -1500 ms gives -1 - 1 = -2, the second it falls in.
  const std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000 - (milliseconds % 1000 < 0 ? 1 : 0));
  std::tm local{};
  // Fails when the year does not fit the fields of std::tm. The result depends on the time zone of
  // the process.
  if (localtime_r(&seconds, &local) == nullptr) return "unknown time";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

std::string byte_size_text(std::int64_t bytes) {
  // Negative values also end here and are shown as plain bytes.
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  const char* units[] = {"KB", "MB", "GB", "TB"};
  double size = static_cast<double>(bytes);
  std::size_t unit = 0;
  // The first division happens in the loop's initialiser, so unit 0 is already KB: 1536 bytes
  // become 1.5 KB, and 1,048,576 bytes take a second division to 1.0 MB. The bound on the unit
  // stops at TB, so larger sizes stay in TB with a number above 1024.
  for (size /= 1024; size >= 1024 && unit + 1 < std::size(units); size /= 1024) ++unit;
  return fmt::format("{:.1f} {}", size, units[unit]);
}

HistoryStatus report_history_status(SqliteStorage& storage) {
  HistoryStatus status{storage.history().is_enabled(), storage.history().size()};
  logger().info(status.enabled ? "Note history is on: the sync keeps the notes the service changes or deletes."
                               : "Note history is off: the sync keeps no replaced or deleted notes.");
  logger().info(fmt::format("Kept versions: {} of {} note(s), {} of them deleted in the service",
                            status.size.versions, status.size.notes, status.size.deleted_notes));
  logger().info(fmt::format("Attachment bodies: {}", status.size.bodies));
  logger().info("Size: " + byte_size_text(status.size.bytes));
  return status;
}

std::vector<NoteVersionList> report_note_versions(SqliteStorage& storage, std::string_view note) {
  // A title can belong to several notes, so each matching GUID gets a list of its own.
  const std::vector<std::string> guids = storage.history().guids_named(note);
  if (guids.empty()) {
    throw NoteNotFoundError("No note with the GUID or title " + single_quoted(note) +
                            " is in the database or its history.");
  }
  std::vector<NoteVersionList> lists;
  for (const std::string& guid : guids) {
    NoteVersionList list{guid, storage.history().note_versions(guid), current_header(storage, guid)};
    // The heading takes the current title, else that of the newest kept version (the last one, as
    // they run from oldest to newest), else an empty text.
    const std::string title = list.current && list.current->title ? *list.current->title
                              : list.kept.empty()                 ? std::string()
                                                                  : list.kept.back().title;
    logger().info(fmt::format("Note {} [{}]", single_quoted(title), guid));
    for (const NoteVersion& version : list.kept) log_version(version);
    if (list.current) {
      logger().info(fmt::format("- updated {}: {} (current)", optional_time(list.current->updated),
                                single_quoted(list.current->title.value_or(""))));
    } else {
      logger().info("- deleted in the service");
    }
    lists.push_back(std::move(list));
  }
  return lists;
}

std::vector<NoteVersion> report_deleted_notes(SqliteStorage& storage, const std::optional<std::string>& notebook) {
  std::vector<NoteVersion> notes = storage.history().deleted_notes();
  // An absent notebook name compares unequal to any text, so a filter also drops the notes whose
  // notebook is unknown.
  if (notebook && !notebook->empty()) std::erase_if(notes, [&](const NoteVersion& v) { return v.notebook_name != *notebook; });
  logger().info("Listing notes deleted in the service that the backup keeps...");
  logger().info("---");
  // A null pointer means that no heading has been logged yet, which differs from a heading for an
  // absent name. The pointer refers into the notes, so the vector must not change during the loop.
  const std::optional<std::string>* shown = nullptr;
  for (const NoteVersion& version : notes) {
    // A heading is logged when the name differs from that of the note before. This relies on the
    // history returning the notes grouped by notebook; otherwise a heading would appear more than
    // once.
    if (shown == nullptr || *shown != version.notebook_name) {
      logger().info(version.notebook_name ? escape_control_characters(*version.notebook_name) : "(unknown notebook)");
      shown = &version.notebook_name;
    }
    logger().info(fmt::format("- {} (deleted {})", single_quoted(version.title), local_minute_text(version.deleted_at())));
  }
  if (notes.empty()) logger().info("No note deleted in the service is kept.");
  return notes;
}

}  // namespace varnholt
