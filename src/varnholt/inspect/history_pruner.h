#pragma once
// `manage prune`: the retention rules as the command line gives them, and a pruning run
// that reports what went (or, as a dry run, what would go) and the space freed.

#include <cstdint>
#include <optional>
#include <string_view>

#include "varnholt/storage/note_storage.h"

namespace varnholt {

// "90d", "12h", "2w", "6m", "1y" or a sum of such ("1y6m"): h hours, d days, w weeks,
// m months of 30 days, y years of 365 days. Absent for anything else or for zero.
std::optional<std::int64_t> parse_keep_within(std::string_view text);

struct PruneSettings {
  PrunePolicy policy;
  bool dry_run = false;
  bool vacuum = false;  // give the free pages back to the file system afterwards
};

struct PruneOutcome {
  PruneReport report;
  std::int64_t file_bytes_before = 0;
  std::int64_t file_bytes_after = 0;
};

// Prunes the history of `storage` (with no rule given, prunes nothing) and logs what
// went; `vacuum` then rewrites the file without its free pages (never in a dry run).
PruneOutcome prune_note_history(SqliteStorage& storage, const PruneSettings& settings, std::int64_t now);

}  // namespace varnholt
