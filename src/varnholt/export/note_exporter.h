#pragma once
// The ENEX export of a database: one file per notebook or per note, the trash, the
// notebook and tag filters, only-modified mode with its state file, and the calls into
// the side exporters.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "varnholt/export/export_state.h"
#include "varnholt/export/note_exporter_util.h"
#include "varnholt/export/side_exporter.h"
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
};

// "single_notes=False, include_trash=True, ..., notebook_filters=0, tag_filters=1", the
// options part of the request and config log lines.
std::string format_export_options(const NoteExporterOptions& options);

// The directory beside `output_path` named after its last component (or "output") with
// "_" and `suffix` appended: /data/notes gives /data/notes_md for "md".
std::filesystem::path derive_format_dir(const std::filesystem::path& output_path, std::string_view suffix);

class NoteExporter {
 public:
  // `storage` must outlive the exporter; the side exporters are owned from here on.
  NoteExporter(SqliteStorage& storage, std::filesystem::path target_dir, NoteExporterOptions options,
               SideExporters side_exporters = {});
  NoteExporter(const NoteExporter&) = delete;
  NoteExporter& operator=(const NoteExporter&) = delete;

  // Runs the export once. Throws DatabaseEmptyError, before writing anything, when the
  // database holds no downloaded note.
  void export_notebooks();

  std::int64_t exported_notes_count() const { return _exported_notes_count; }
  std::int64_t exported_files_count() const { return _exported_files_count; }
  std::int64_t skipped_unchanged_files_count() const { return _skipped_unchanged_files_count; }
  std::int64_t skipped_empty_batches_count() const { return _skipped_empty_batches_count; }

 private:
  struct Batch;

  // The notebooks of the database that pass the notebook filter, in store order; warns
  // of every filter name that matches none.
  std::vector<evernote::edam::Notebook> selected_notebooks();
  // Hands the outline of every note that the run exports to the side exporters that
  // plan, before anything is written.
  void plan_side_exports(const std::vector<evernote::edam::Notebook>& notebooks, bool with_trash);
  void export_active_notebooks(const std::vector<evernote::edam::Notebook>& notebooks);
  void export_trash();
  void export_notebook(const evernote::edam::Notebook& notebook);
  void write_single_note(evernote::edam::Note&& note, const std::vector<std::string>& parents,
                         const std::string& notebook_name, const std::optional<std::string>& stack);
  bool passes_tag_filter(const evernote::edam::Note& note) const;

  void write_batch(const Batch& batch);
  std::filesystem::path resolve_plain_path(const Batch& batch);
  std::filesystem::path resolve_only_modified_path(const Batch& batch);
  std::filesystem::path resolve_unique_path(const std::filesystem::path& preferred, const Batch& batch,
                                            const std::optional<std::filesystem::path>& recorded);
  // The path itself, or, when another batch of this run wrote it, a keyed name.
  std::filesystem::path unique_in_run(const std::filesystem::path& path, const std::string& key) const;

  void write_export_file(const Batch& batch, const std::filesystem::path& path);
  void write_enex(const Batch& batch, const std::filesystem::path& path);
  // Records the batch's file in the only-modified state and saves the state at once.
  void record_state(const Batch& batch, const std::filesystem::path& path, const std::string& signature);
  void remove_stale_file(const std::filesystem::path& recorded);
  void export_to_side_exporters(const Batch& batch, const evernote::edam::Note& note, const std::vector<Task>& tasks);
  // Hands the notes of a file kept as unchanged to the side exporters that ask for them.
  void refresh_side_exports(const Batch& batch);
  std::vector<Task> get_note_tasks(const std::string& note_guid);

  void log_summaries();

  SqliteStorage& _storage;
  std::filesystem::path _target_dir;
  NoteExporterOptions _options;
  SideExporters _side_exporters;
  SafePath _safe_paths;

  std::int64_t _exported_notes_count = 0;
  std::int64_t _exported_files_count = 0;
  std::int64_t _skipped_unchanged_files_count = 0;
  std::int64_t _skipped_empty_batches_count = 0;

  // Only-modified mode: the file of each note (single_notes) or notebook (notebooks).
  ExportState _state;
  // Files written (or kept as unchanged) by this run: no later batch may replace or
  // delete them.
  std::set<std::filesystem::path> _run_paths;
};

}  // namespace varnholt
