#pragma once
// The ENEX export of a database: one file per notebook or per note, the trash, the
// notebook and tag filters, only-modified mode with its state file, and the calls into
// the side exporters.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "varnholt/common/local_day.h"
#include "varnholt/common/progress.h"
#include "varnholt/export/export_plan.h"
#include "varnholt/export/export_state.h"
#include "varnholt/export/safe_names.h"
#include "varnholt/export/side_exporter.h"
#include "varnholt/export/staged_files.h"
#include "varnholt/storage/note_storage.h"

namespace varnholt {

// The state file of only-modified mode, in the output directory.
inline constexpr const char* ENEX_STATE_FILE = ".export-state-enex.json";
inline constexpr int ENEX_STATE_VERSION = 1;

struct NoteExporterOptions {
  bool single_notes = false;
  bool export_trash = false;
  bool no_export_date = false;
  bool add_guid = false;
  bool add_metadata = false;
  bool overwrite = false;
  bool only_modified = false;
  // Shown in the log lines; the side exporters themselves are handed in separately.
  bool separate_attachments = false;
  bool export_md = false;
  bool export_html = false;
  std::string markdown_style = "basic";  // "basic" or "gfm"
  bool markdown_front_matter = false;
  std::vector<std::string> filter_notebooks;
  std::vector<std::string> filter_tags;
  // Also the notes deleted in the service that the history keeps, in their own file or
  // folder (DELETED_NAME).
  bool include_deleted = false;
  // The account as it stood at the end of this day instead of as it is (as_of_notes.h).
  std::optional<LocalDay> as_of;
  // Threads that decode and format notes; 0: one per core. The files are the same
  // whatever the number.
  unsigned threads = 0;
};

// "single_notes=False, include_trash=True, ..., notebook_filters=0, tag_filters=1", the
// options part of the request and config log lines; ", include_deleted=True" and
// ", as_of=<day>" follow only when set.
std::string format_export_options(const NoteExporterOptions& options);

// The notes that an export with `options` walks: the account as of its day, or the
// current notes. `storage` must outlive the source.
std::shared_ptr<ExportSource> make_export_source(SqliteStorage& storage, const NoteExporterOptions& options);

// The directory beside `output_path` named after its last component (or "output") with
// "_" and `suffix` appended: /data/notes gives /data/notes_md for "md".
std::filesystem::path derive_format_dir(const std::filesystem::path& output_path, std::string_view suffix);

class ExportFeed;
struct FormattedNote;

class NoteExporter {
 public:
  // `storage` must outlive the exporter; the side exporters are owned from here on.
  // `source` is what make_export_source gives for `options` (made here when null), for a
  // caller that looks at the notes before the run.
  NoteExporter(SqliteStorage& storage, std::filesystem::path target_dir, NoteExporterOptions options,
               SideExporters side_exporters = {}, std::shared_ptr<ExportSource> source = nullptr);
  NoteExporter(const NoteExporter&) = delete;
  NoteExporter& operator=(const NoteExporter&) = delete;

  // Runs the export once. Throws DatabaseEmptyError, before writing anything, when the
  // run has no note to walk (as of a day: when the database holds neither a note nor a
  // kept version; a day before every note is a warning and writes nothing). A stop
  // request (Ctrl+C at any point of the run) ends it between two notes, or after the
  // group of files being put in place, with StopRequestedError; what was complete by
  // then is in place, no temporary is left.
  void export_notebooks();

  std::int64_t exported_notes_count() const { return _exported_notes_count; }
  std::int64_t exported_files_count() const { return _exported_files_count; }
  // Files (ENEX and side files) written under another name than their own because a file
  // of an earlier export had it.
  std::int64_t renamed_files_count() const;
  std::int64_t skipped_unchanged_files_count() const { return _skipped_unchanged_files_count; }
  std::int64_t skipped_empty_batches_count() const { return _skipped_empty_batches_count; }
  // Notes left out because their stored record could not be decoded.
  std::int64_t unreadable_notes_count() const { return _unreadable_notes_count; }

 private:
  struct OpenBatch;
  // A state entry waiting until its file is in place.
  struct PendingEntry {
    bool single_note;
    std::string key;
    nlohmann::ordered_json entry;
  };

  // Hands the outline of every note that the run exports to the side exporters that
  // plan, before anything is written; a pass over the note headers.
  void plan_side_exports(const ExportPlanSettings& settings);
  void write_plan(ExportPlan& plan);
  void write_item(const PlanItem& item, ExportFeed& feed);
  void write_batch(const PlanItem& item, ExportFeed& feed);
  // A single note whose file is named after the decoded note (plain single-notes mode).
  void write_named_by_note(const PlanItem& item, ExportFeed& feed);
  // Only-modified mode: whether the batch is unchanged (path, signature, file in place).
  bool is_unchanged(const BatchTarget& target, const std::filesystem::path& path, const std::string& signature);
  // Only-modified mode, before writing the batch: the forecast of is_unchanged, and
  // false when a note of the batch needs a refresh.
  bool expect_unchanged(const PlanItem& item);
  // Whether a side exporter asks for a note of the batch although its file is unchanged.
  bool needs_refresh(const PlanItem& item) const;
  // Hands the notes of a file kept as unchanged to the side exporters that ask for them.
  void refresh_side_exports(const PlanItem& item, ExportFeed& feed);
  void write_note(OpenBatch& batch, const PlannedNote& planned, FormattedNote&& formatted);
  void open_file(OpenBatch& batch);
  void finish_batch(OpenBatch& batch);

  std::filesystem::path resolve_plain_path(const BatchTarget& target);
  std::filesystem::path resolve_only_modified_path(const BatchTarget& target);
  std::filesystem::path resolve_unique_path(const std::filesystem::path& preferred, const BatchTarget& target,
                                            const std::optional<std::filesystem::path>& recorded);
  // The path itself, or, when another batch of this run wrote it, a keyed name.
  std::filesystem::path unique_in_run(const std::filesystem::path& path, const std::string& key) const;
  void remove_stale_file(const std::filesystem::path& recorded);

  // Puts the staged files in place when enough of them wait.
  void commit_if_due();
  // Puts every staged file in place: the only-modified claims saved first, the side
  // exporters' states and the signatures of the files saved after.
  void commit_staged();

  // Warns of a note whose record could not be decoded, and counts it.
  void report_unreadable(const SourceNote& note, const std::exception_ptr& failure);
  void report_unreadable(const std::vector<UnreadableNote>& notes);

  void log_summaries();

  SqliteStorage& _storage;
  std::filesystem::path _target_dir;
  NoteExporterOptions _options;
  std::shared_ptr<ExportSource> _source;
  // Before the side exporters, which stage their files here.
  StagedFiles _staging;
  SideExporters _side_exporters;
  SafePath _safe_paths;

  std::int64_t _exported_notes_count = 0;
  std::int64_t _exported_files_count = 0;
  std::int64_t _renamed_files_count = 0;  // ENEX files only
  std::int64_t _skipped_unchanged_files_count = 0;
  std::int64_t _skipped_empty_batches_count = 0;
  std::int64_t _unreadable_notes_count = 0;

  // Only-modified mode: the file of each note (single_notes) or notebook (notebooks).
  ExportState _state;
  // Claims set since the state was saved last.
  bool _claims_unsaved = false;
  std::vector<PendingEntry> _pending_entries;
  // Files written (or kept as unchanged) by this run: no later batch may replace or
  // delete them.
  std::set<std::filesystem::path> _run_paths;
  std::optional<ProgressBar> _progress;
};

}  // namespace varnholt
