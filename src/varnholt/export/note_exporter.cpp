#include "varnholt/export/note_exporter.h"

#include <algorithm>
#include <ctime>
#include <system_error>
#include <utility>

#include "varnholt/common/cli_app_util.h"
#include "varnholt/common/log_util.h"
#include "varnholt/model/note_log_text.h"
#include "varnholt/export/export_file_util.h"
#include "varnholt/export/side_export_util.h"
#include "varnholt/export/note_formatter.h"
#include "varnholt/export/note_formatter_util.h"
#include "varnholt/storage/database_errors.h"

namespace varnholt {

namespace fs = std::filesystem;
namespace edam = evernote::edam;
using ordered_json = nlohmann::ordered_json;

// One ENEX file to write: its notes (held together, since the notebook signature covers
// them all), where it goes and under which state entry it is recorded.
struct NoteExporter::Batch {
  std::vector<edam::Note> notes;
  std::vector<std::string> parents;  // raw directory names below the output directory
  std::string file_name;             // raw file name
  std::string notebook_name;
  std::optional<std::string> stack;
  bool single_note = false;  // the single_notes section of the state, else notebooks
  std::string key;
  std::string title;  // recorded for single notes
};

namespace {

constexpr const char* TRASH_NAME = "Trash";
constexpr const char* SECTION_SINGLE_NOTES = "single_notes";
constexpr const char* SECTION_NOTEBOOKS = "notebooks";
constexpr std::string_view ENEX_HEAD =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE en-export SYSTEM \"http://xml.evernote.com/pub/evernote-export4.dtd\">\n";
constexpr std::string_view ENEX_APPLICATION = " application=\"Evernote\" version=\"10.134.4\">\n";
constexpr std::string_view ENEX_TAIL = "</en-export>\n";

const Logger& logger() { return get_logger("note_exporter"); }

std::string text_or_empty(bool isset, const std::string& value) { return isset ? value : std::string(); }

std::int64_t time_or_zero(bool isset, std::int64_t value) { return isset ? value : 0; }

std::optional<std::string> stack_of(const edam::Notebook& notebook) {
  if (!notebook.__isset.stack || notebook.stack.empty()) return std::nullopt;
  return notebook.stack;
}

const char* section_of(bool single_note) { return single_note ? SECTION_SINGLE_NOTES : SECTION_NOTEBOOKS; }

bool file_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

std::string note_signature(const edam::Note& note, const std::string& notebook_name, bool add_guid,
                           bool add_metadata) {
  return content_signature({{"note_guid", text_or_empty(note.__isset.guid, note.guid)},
                            {"title", text_or_empty(note.__isset.title, note.title)},
                            {"updated", time_or_zero(note.__isset.updated, note.updated)},
                            {"created", time_or_zero(note.__isset.created, note.created)},
                            {"notebook", notebook_name},
                            {"add_guid", add_guid},
                            {"add_metadata", add_metadata}});
}

std::string notebook_signature(const std::vector<edam::Note>& notes, const std::string& notebook_name,
                               const std::optional<std::string>& stack, bool add_guid, bool add_metadata) {
  nlohmann::json note_list = nlohmann::json::array();
  for (const edam::Note& note : notes) {
    note_list.push_back({{"guid", text_or_empty(note.__isset.guid, note.guid)},
                         {"title", text_or_empty(note.__isset.title, note.title)},
                         {"updated", time_or_zero(note.__isset.updated, note.updated)},
                         {"created", time_or_zero(note.__isset.created, note.created)}});
  }
  return content_signature({{"notebook", notebook_name},
                            {"stack", stack.value_or("")},
                            {"add_guid", add_guid},
                            {"add_metadata", add_metadata},
                            {"notes", std::move(note_list)}});
}

std::string export_date_attribute() {
  return " export-date=\"" + format_enex_time(fmt_utcfromtimestamp(std::time(nullptr))) + "\"";
}

}  // namespace

std::string format_export_options(const NoteExporterOptions& o) {
  return std::string("single_notes=") + log_bool(o.single_notes) + ", include_trash=" + log_bool(o.export_trash) +
         ", no_export_date=" + log_bool(o.no_export_date) + ", add_guid=" + log_bool(o.add_guid) +
         ", add_metadata=" + log_bool(o.add_metadata) + ", overwrite=" + log_bool(o.overwrite) +
         ", only_modified=" + log_bool(o.only_modified) + ", separate_attachments=" +
         log_bool(o.separate_attachments) + ", export_md=" + log_bool(o.export_md) +
         ", export_html=" + log_bool(o.export_html) +
         ", notebook_filters=" + std::to_string(o.filter_notebooks.size()) +
         ", tag_filters=" + std::to_string(o.filter_tags.size());
}

fs::path derive_format_dir(const fs::path& output_path, std::string_view suffix) {
  fs::path path = output_path.lexically_normal();
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  const std::string name = path.has_filename() ? path.filename().string() : "output";
  return path.parent_path() / (name + "_" + std::string(suffix));
}

NoteExporter::NoteExporter(SqliteStorage& storage, fs::path target_dir, NoteExporterOptions options,
                           SideExporters side_exporters)
    : _storage(storage),
      _target_dir(std::move(target_dir)),
      _options(std::move(options)),
      _side_exporters(std::move(side_exporters)),
      _safe_paths(_target_dir, _options.overwrite || _options.only_modified),
      _state(_target_dir / ENEX_STATE_FILE, _target_dir, {ENEX_STATE_VERSION, {SECTION_SINGLE_NOTES, SECTION_NOTEBOOKS}},
             "note_exporter") {}

void NoteExporter::export_notebooks() {
  const std::int64_t active_count = _storage.notes().get_notes_count(true);
  const std::int64_t trash_count = _storage.notes().get_notes_count(false);
  logger().info("Export config: target_dir=" + _target_dir.string() + ", " + format_export_options(_options) +
                ", total_active_notes=" + std::to_string(active_count) +
                ", total_trash_notes=" + std::to_string(trash_count));
  logger().debug("Notes: " + std::to_string(active_count));
  logger().debug("Trashed notes: " + std::to_string(trash_count));
  logger().debug(_options.single_notes ? "Export mode: single notes" : "Export mode: notebooks");
  if (active_count == 0 && trash_count == 0) throw DatabaseEmptyError();
  // What killed runs left: down to <stack>/<notebook>/<temporary> of the ENEX files and
  // NotebooksAttachments/<stack>/<notebook>/<temporary folder>.
  remove_stale_temporaries(_target_dir, 4);

  const bool with_trash = trash_count > 0 && _options.export_trash;
  std::vector<edam::Notebook> notebooks;
  if (active_count > 0) {
    logger().info("Exporting notebooks...");
    notebooks = selected_notebooks();
  }
  plan_side_exports(notebooks, with_trash);
  if (active_count > 0) export_active_notebooks(notebooks);
  if (with_trash) {
    logger().info("Exporting trash...");
    export_trash();
  }

  std::optional<fs::path> index_path;
  for (auto* side : {&_side_exporters.attachments, &_side_exporters.markdown, &_side_exporters.html}) {
    if (*side == nullptr) continue;
    auto path = (*side)->finish();
    if (side == &_side_exporters.html) index_path = std::move(path);
  }
  if (index_path) logger().info("HTML index generated: " + index_path->string());
  if (_options.only_modified) _state.save();
  log_summaries();
}

std::vector<edam::Notebook> NoteExporter::selected_notebooks() {
  std::vector<edam::Notebook> notebooks;
  _storage.notebooks().iter_notebooks([&](edam::Notebook&& notebook) { notebooks.push_back(std::move(notebook)); });
  if (!_options.filter_notebooks.empty()) {
    const auto& filter = _options.filter_notebooks;
    std::erase_if(notebooks, [&](const edam::Notebook& notebook) {
      return std::find(filter.begin(), filter.end(), notebook.name) == filter.end();
    });
    for (const std::string& name : filter) {
      const bool found = std::any_of(notebooks.begin(), notebooks.end(),
                                     [&](const edam::Notebook& notebook) { return notebook.name == name; });
      if (!found) logger().warning("Notebook '" + name + "' not found in database.");
    }
  }
  return notebooks;
}

void NoteExporter::plan_side_exports(const std::vector<edam::Notebook>& notebooks, bool with_trash) {
  std::vector<SideExporter*> planners;
  for (auto* side : {&_side_exporters.attachments, &_side_exporters.markdown, &_side_exporters.html}) {
    if (*side != nullptr && (*side)->wants_plan()) planners.push_back(side->get());
  }
  if (planners.empty()) return;
  std::vector<NoteOutline> outlines;
  const auto add = [&](const edam::Note& note, const std::string& notebook_name,
                       const std::optional<std::string>& stack) {
    if (!passes_tag_filter(note)) return;
    outlines.push_back({text_or_empty(note.__isset.guid, note.guid), text_or_empty(note.__isset.title, note.title),
                        notebook_name, stack});
  };
  for (const edam::Notebook& notebook : notebooks) {
    const std::optional<std::string> stack = stack_of(notebook);
    _storage.notes().iter_notes(notebook.guid, [&](edam::Note&& note) { add(note, notebook.name, stack); });
  }
  if (with_trash) _storage.notes().iter_notes_trash([&](edam::Note&& note) { add(note, TRASH_NAME, std::nullopt); });
  for (SideExporter* side : planners) side->plan(outlines);
}

void NoteExporter::export_active_notebooks(const std::vector<edam::Notebook>& notebooks) {
  ProgressBar progress(notebooks.size());
  for (const edam::Notebook& notebook : notebooks) {
    if (logger().is_debug()) logger().debug("Exporting notebook " + log_format_notebook(notebook));
    if (_storage.notebooks().get_notebook_notes_count(notebook.guid) == 0) {
      logger().debug("Notebook is empty, skip");
    } else {
      export_notebook(notebook);
    }
    progress.update();
  }
  progress.finish();
}

void NoteExporter::export_notebook(const edam::Notebook& notebook) {
  const std::optional<std::string> stack = stack_of(notebook);
  std::vector<std::string> parents;
  if (stack) parents.push_back(*stack);
  if (_options.single_notes) {
    parents.push_back(notebook.name);
    _storage.notes().iter_notes(notebook.guid, [&](edam::Note&& note) {
      if (passes_tag_filter(note)) write_single_note(std::move(note), parents, notebook.name, stack);
    });
    return;
  }
  Batch batch;
  _storage.notes().iter_notes(notebook.guid, [&](edam::Note&& note) {
    if (passes_tag_filter(note)) batch.notes.push_back(std::move(note));
  });
  batch.parents = std::move(parents);
  batch.file_name = notebook.name + ".enex";
  batch.notebook_name = notebook.name;
  batch.stack = stack;
  // The trash owns the key "Trash"; a top-level notebook of that name gets one that no
  // stacked notebook can have, so their state entries never meet.
  batch.key = stack ? *stack + "/" + notebook.name : (notebook.name == TRASH_NAME ? "/" : "") + notebook.name;
  write_batch(batch);
}

void NoteExporter::export_trash() {
  if (_options.single_notes) {
    _storage.notes().iter_notes_trash([&](edam::Note&& note) {
      if (passes_tag_filter(note)) write_single_note(std::move(note), {TRASH_NAME}, TRASH_NAME, std::nullopt);
    });
    return;
  }
  Batch batch;
  _storage.notes().iter_notes_trash([&](edam::Note&& note) {
    if (passes_tag_filter(note)) batch.notes.push_back(std::move(note));
  });
  batch.file_name = std::string(TRASH_NAME) + ".enex";
  batch.notebook_name = TRASH_NAME;
  batch.key = TRASH_NAME;
  write_batch(batch);
}

void NoteExporter::write_single_note(edam::Note&& note, const std::vector<std::string>& parents,
                                     const std::string& notebook_name, const std::optional<std::string>& stack) {
  Batch batch;
  batch.single_note = true;
  batch.parents = parents;
  batch.notebook_name = notebook_name;
  batch.stack = stack;
  batch.title = text_or_empty(note.__isset.title, note.title);
  const std::string guid = text_or_empty(note.__isset.guid, note.guid);
  batch.key = guid.empty() ? "path:" + batch.title : guid;
  // A note without a title is named after its GUID, which stays the same run after run.
  const std::string stem = !batch.title.empty() ? batch.title
                           : guid.empty()       ? std::string("Untitled")
                                                : "Untitled_" + guid.substr(0, 8);
  batch.file_name = stem + ".enex";
  batch.notes.push_back(std::move(note));
  write_batch(batch);
}

bool NoteExporter::passes_tag_filter(const edam::Note& note) const {
  const auto& filter = _options.filter_tags;
  if (filter.empty()) return true;
  if (!note.__isset.tagNames) return false;
  return std::any_of(note.tagNames.begin(), note.tagNames.end(), [&](const std::string& tag) {
    return std::find(filter.begin(), filter.end(), tag) != filter.end();
  });
}

void NoteExporter::write_batch(const Batch& batch) {
  const fs::path path = _options.only_modified ? resolve_only_modified_path(batch) : resolve_plain_path(batch);
  write_export_file(batch, path);
}

fs::path NoteExporter::resolve_plain_path(const Batch& batch) {
  std::vector<std::string> names = batch.parents;
  names.push_back(batch.file_name);
  return unique_in_run(_safe_paths.get_file(names), batch.key);
}

fs::path NoteExporter::resolve_only_modified_path(const Batch& batch) {
  fs::path parent;
  if (batch.parents.empty()) {
    fs::create_directories(_target_dir);
    parent = _target_dir;
  } else {
    parent = _safe_paths.get(batch.parents);
  }
  const fs::path preferred = parent / sanitize_fs_name(batch.file_name);
  const char* section = section_of(batch.single_note);
  const auto recorded_text = _state.text(section, batch.key, "path");
  const std::optional<fs::path> recorded =
      recorded_text ? std::optional<fs::path>(fs::path(*recorded_text)) : std::nullopt;
  if (recorded && recorded->parent_path().lexically_normal() == parent.lexically_normal()) {
    bool reuse = true;
    if (batch.single_note) {
      const auto title = _state.text(section, batch.key, "title");
      reuse = title ? *title == batch.title : recorded->filename() == preferred.filename();
    }
    if (reuse) return unique_in_run(*recorded, batch.key);
  }
  return unique_in_run(resolve_unique_path(preferred, batch, recorded), batch.key);
}

fs::path NoteExporter::resolve_unique_path(const fs::path& preferred, const Batch& batch,
                                           const std::optional<fs::path>& recorded) {
  const fs::path keyed = preferred.parent_path() / keyed_file_name(preferred.filename().string(), batch.key);
  if (_state.recorded_by_other(section_of(batch.single_note), preferred.string(), batch.key)) return keyed;
  if (file_exists(preferred) && preferred != recorded && !_options.overwrite) return keyed;
  return preferred;
}

fs::path NoteExporter::unique_in_run(const fs::path& path, const std::string& key) const {
  if (!_run_paths.contains(path)) return path;
  const std::string keyed = keyed_file_name(path.filename().string(), key);
  fs::path candidate = path.parent_path() / keyed;
  for (std::size_t n = 1; _run_paths.contains(candidate); ++n) {
    candidate = path.parent_path() / numbered_file_name(keyed, n);
  }
  return candidate;
}

void NoteExporter::write_export_file(const Batch& batch, const fs::path& path) {
  if (batch.notes.empty()) {
    ++_skipped_empty_batches_count;
    return;
  }
  const std::string signature =
      batch.single_note
          ? note_signature(batch.notes.front(), batch.notebook_name, _options.add_guid, _options.add_metadata)
          : notebook_signature(batch.notes, batch.notebook_name, batch.stack, _options.add_guid,
                               _options.add_metadata);
  if (_options.only_modified) {
    const char* section = section_of(batch.single_note);
    const auto recorded = _state.text(section, batch.key, "path");
    if (_state.text(section, batch.key, "signature") == signature && recorded == path.string() && file_exists(path)) {
      logger().debug("Skipping unchanged export file " + path.string());
      ++_skipped_unchanged_files_count;
      _run_paths.insert(path);
      refresh_side_exports(batch);
      return;
    }
    if (recorded && fs::path(*recorded) != path) remove_stale_file(*recorded);
    // The path is claimed before the file appears, with no signature: a run killed in
    // between leaves a claim that the next run reuses for this batch and rewrites,
    // instead of taking the file for someone else's and writing a second one.
    record_state(batch, path, "");
  }

  write_enex(batch, path);
  _run_paths.insert(path);
  ++_exported_files_count;
  if (_options.only_modified) record_state(batch, path, signature);
}

void NoteExporter::record_state(const Batch& batch, const fs::path& path, const std::string& signature) {
  ordered_json entry = {{"path", path.string()}, {"signature", signature}};
  if (batch.single_note) entry["title"] = batch.title;
  _state.set(section_of(batch.single_note), batch.key, std::move(entry));
  _state.save();
}

void NoteExporter::write_enex(const Batch& batch, const fs::path& path) {
  AtomicFileWriter writer(path);
  logger().debug("Writing file " + path.string());
  writer.write(ENEX_HEAD);
  writer.write("<en-export");
  if (!_options.no_export_date) writer.write(export_date_attribute());
  writer.write(ENEX_APPLICATION);
  NoteFormatter formatter(_options.add_guid, _options.add_metadata);
  for (const edam::Note& note : batch.notes) {
    if (logger().is_debug()) logger().debug("Exporting note " + log_format_note(note));
    const std::vector<Task> tasks = note.__isset.guid ? get_note_tasks(note.guid) : std::vector<Task>{};
    formatter.append_note(writer.buffer(), note, batch.notebook_name, tasks);
    writer.flush_if_full();
    ++_exported_notes_count;
    export_to_side_exporters(batch, note, tasks);
  }
  writer.write(ENEX_TAIL);
  writer.commit();
  if (batch.single_note && !batch.notes.empty()) set_modification_time(path, note_file_time_ms(batch.notes.front()));
}

void NoteExporter::remove_stale_file(const fs::path& recorded) {
  // A file written by this run is another batch's.
  if (_run_paths.contains(recorded)) return;
  _state.remove_recorded_file(recorded, "Failed to delete stale export file ");
}

void NoteExporter::export_to_side_exporters(const Batch& batch, const edam::Note& note, const std::vector<Task>& tasks) {
  for (auto* side : {&_side_exporters.attachments, &_side_exporters.markdown, &_side_exporters.html}) {
    if (*side != nullptr) (*side)->export_note_with_tasks(note, batch.notebook_name, batch.stack, tasks);
  }
}

void NoteExporter::refresh_side_exports(const Batch& batch) {
  for (const edam::Note& note : batch.notes) {
    if (!note.__isset.guid) continue;
    std::optional<std::vector<Task>> tasks;
    for (auto* side : {&_side_exporters.attachments, &_side_exporters.markdown, &_side_exporters.html}) {
      if (*side == nullptr || !(*side)->needs_refresh(note.guid)) continue;
      if (!tasks) tasks = get_note_tasks(note.guid);
      (*side)->export_note_with_tasks(note, batch.notebook_name, batch.stack, *tasks);
    }
  }
}

std::vector<Task> NoteExporter::get_note_tasks(const std::string& note_guid) {
  std::vector<Task> tasks;
  _storage.tasks().iter_tasks(note_guid, [&](Task&& task) { tasks.push_back(std::move(task)); });
  // By sortWeight in code-point order; tasks without one go last, keeping their order.
  std::stable_sort(tasks.begin(), tasks.end(), [](const Task& a, const Task& b) {
    if (!a.sortWeight || !b.sortWeight) return a.sortWeight.has_value() && !b.sortWeight.has_value();
    return *a.sortWeight < *b.sortWeight;
  });
  for (Task& task : tasks) {
    _storage.reminders().iter_reminders(task.taskId,
                                        [&](Reminder&& reminder) { task.reminders.push_back(std::move(reminder)); });
  }
  return tasks;
}

void NoteExporter::log_summaries() {
  for (const auto* side : {&_side_exporters.markdown, &_side_exporters.html, &_side_exporters.attachments}) {
    if (*side != nullptr) logger().info((*side)->summary());
  }
  logger().info("ENEX export summary: files_written=" + std::to_string(_exported_files_count) +
                ", notes_exported=" + std::to_string(_exported_notes_count) +
                ", files_skipped_unchanged=" + std::to_string(_skipped_unchanged_files_count) +
                ", empty_batches_skipped=" + std::to_string(_skipped_empty_batches_count));
}

}  // namespace varnholt
