#include "varnholt/inspect/history_pruner.h"

#include <cctype>

#include <fmt/format.h>

#include "varnholt/common/log_util.h"
#include "varnholt/common/terminal_text.h"
#include "varnholt/inspect/history_report.h"

namespace varnholt {
namespace {

const Logger& logger() { return get_logger("history_pruner"); }

constexpr std::int64_t HOUR_MS = 3600 * 1000;

std::optional<std::int64_t> unit_ms(char unit) {
  switch (unit) {
    case 'h':
      return HOUR_MS;
    case 'd':
      return 24 * HOUR_MS;
    case 'w':
      return 7 * 24 * HOUR_MS;
    case 'm':
      return 30 * 24 * HOUR_MS;
    case 'y':
      return 365 * 24 * HOUR_MS;
    default:
      return std::nullopt;
  }
}

// The page count times the page size: what the file takes.
std::int64_t database_bytes(SqliteStorage& storage) {
  SqliteStatement& query = storage.connection()->prepare(
      "SELECT (SELECT page_count FROM pragma_page_count()) * (SELECT page_size FROM pragma_page_size()) AS bytes");
  query.step();
  const std::int64_t bytes = query.integer("bytes");
  query.reset();
  return bytes;
}

std::int64_t free_bytes(SqliteStorage& storage) {
  SqliteStatement& query = storage.connection()->prepare(
      "SELECT (SELECT freelist_count FROM pragma_freelist_count()) * (SELECT page_size FROM pragma_page_size()) "
      "AS bytes");
  query.step();
  const std::int64_t bytes = query.integer("bytes");
  query.reset();
  return bytes;
}

std::string summary(const PruneReport& report) {
  return fmt::format("{} version(s) of {} note(s), {} deleted notebook(s) and {} attachment body(ies): {}",
                     report.removed.size(), report.notes, report.notebooks, report.bodies,
                     byte_size_text(report.bytes));
}

}  // namespace

std::optional<std::int64_t> parse_keep_within(std::string_view text) {
  std::int64_t total = 0;
  std::size_t at = 0;
  if (text.empty()) return std::nullopt;
  while (at < text.size()) {
    std::int64_t count = 0;
    const std::size_t digits_start = at;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
      if (count > 100000) return std::nullopt;  // far beyond any backup's age
      count = count * 10 + (text[at] - '0');
    }
    if (at == digits_start || at == text.size()) return std::nullopt;
    const std::optional<std::int64_t> unit = unit_ms(text[at++]);
    if (!unit) return std::nullopt;
    total += count * *unit;
  }
  if (total == 0) return std::nullopt;
  return total;
}

PruneOutcome prune_note_history(SqliteStorage& storage, const PruneSettings& settings, std::int64_t now) {
  PruneOutcome outcome;
  outcome.file_bytes_before = database_bytes(storage);
  const bool has_rule = settings.policy.keep_last || settings.policy.keep_within_ms;
  if (has_rule) outcome.report = storage.history().prune(settings.policy, now, settings.dry_run);
  const PruneReport& report = outcome.report;
  if (settings.dry_run) {
    for (const NoteVersion& version : report.removed) {
      logger().info(fmt::format("- '{}' [{}]: {}, seen {}", escape_control_characters(version.title), version.guid,
                                version.reason, local_minute_text(version.left_at)));
    }
    logger().info("Dry run, nothing removed. Would remove " + summary(report) + ".");
    outcome.file_bytes_after = outcome.file_bytes_before;
    return outcome;
  }
  if (has_rule) {
    logger().info("Removed " + summary(report) + ".");
    logger().info("Free space in the database file, reused by later syncs: " + byte_size_text(free_bytes(storage)));
  }
  if (settings.vacuum) {
    logger().info("Compacting the database file...");
    storage.connection()->execute_script("VACUUM;");
  }
  outcome.file_bytes_after = database_bytes(storage);
  if (settings.vacuum) {
    logger().info("The database file went from " + byte_size_text(outcome.file_bytes_before) + " to " +
                  byte_size_text(outcome.file_bytes_after) + ".");
  }
  return outcome;
}

}  // namespace varnholt
