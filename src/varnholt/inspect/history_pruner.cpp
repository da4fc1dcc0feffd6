/*
 * Turns a retention age given as text into milliseconds and carries out one pruning run on a
 * storage. The run measures the file, lets the storage's history remove versions by the policy,
 * logs the resulting report and measures the file again. A dry run takes the same path through the
 * history but returns before anything can change the file's size. Compacting comes after the
 * pruning, so that the pages just freed are given back too.
 */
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

// The bytes of the file's pages that `count_pragma` counts ("page_count": all of them,
// "freelist_count": the free ones).
std::int64_t page_bytes(SqliteStorage& storage, std::string_view count_pragma) {
  SqliteStatement& query = storage.connection()->prepare(fmt::format(
      "SELECT (SELECT * FROM pragma_{}()) * (SELECT page_size FROM pragma_page_size()) AS bytes", count_pragma));
  query.step();
  const std::int64_t bytes = query.integer("bytes");
  // The value is copied out before the reset. A statement left in the middle of its result would
  // make a later VACUUM on this connection fail.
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
      // Tested before each digit is added, so a count ends at 1,000,009 at most, and even that
      // many years in milliseconds fits in 64 bits.
      if (count > 100000) return std::nullopt;  // far beyond any backup's age
      count = count * 10 + (text[at] - '0');
    }
    // Refuses a unit without digits ("d") and digits without a unit ("90"). The second test also
    // keeps the read of the unit letter inside the text.
    if (at == digits_start || at == text.size()) return std::nullopt;
    const std::optional<std::int64_t> unit = unit_ms(text[at++]);
    if (!unit) return std::nullopt;
    // "1y6m" gives 365 + 180 = 545 days, which is 47,088,000,000 ms.
    total += count * *unit;
  }
  if (total == 0) return std::nullopt;
  return total;
}

PruneOutcome prune_note_history(SqliteStorage& storage, const PruneSettings& settings, std::int64_t now) {
  PruneOutcome outcome;
  outcome.file_bytes_before = page_bytes(storage, "page_count");
  // With no rule the history is not touched and the report stays empty, but a requested compaction
  // still runs.
  const bool has_rule = settings.policy.keep_last || settings.policy.keep_within_ms;
  if (has_rule) outcome.report = storage.history().prune(settings.policy, now, settings.dry_run);
  const PruneReport& report = outcome.report;
  if (settings.dry_run) {
    for (const NoteVersion& version : report.removed) {
      logger().info(fmt::format("- '{}' [{}]: {}, seen {}", escape_control_characters(version.title), version.guid,
                                version.reason, local_minute_text(version.left_at)));
    }
    logger().info("Dry run, nothing removed. Would remove " + summary(report) + ".");
    // Returning here also skips the compaction, whatever the vacuum setting says.
    outcome.file_bytes_after = outcome.file_bytes_before;
    return outcome;
  }
  if (has_rule) {
    logger().info("Removed " + summary(report) + ".");
    logger().info("Free space in the database file, reused by later syncs: " +
                  byte_size_text(page_bytes(storage, "freelist_count")));
  }
  if (settings.vacuum) {
    logger().info("Compacting the database file...");
    // SQLite refuses VACUUM inside a transaction, so the pruning must have ended its own by now.
    storage.connection()->execute_script("VACUUM;");
  }
  outcome.file_bytes_after = page_bytes(storage, "page_count");
  if (settings.vacuum) {
    logger().info("The database file went from " + byte_size_text(outcome.file_bytes_before) + " to " +
                  byte_size_text(outcome.file_bytes_after) + ".");
  }
  return outcome;
}

}  // namespace varnholt
