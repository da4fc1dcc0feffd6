/*
 * Runs an export: a plan yields batches, each batch's notes go into one ENEX file, and each note
 * written there is also handed to the side exporters. export_notebooks checks the counts, outlines
 * the notes for side exporters that plan, then lets write_plan pull items from an ExportFeed and
 * write them. Finished files wait in _staging, shared with the side exporters, until commit_staged
 * puts a group in place. In only-modified mode a batch's state entry is first a claim without
 * signature and gets its signature only after that commit. _run_paths keeps two batches of one run
 * off the same path.
 */
#include "varnholt/export/note_exporter.h"

#include <algorithm>
#include <ctime>
#include <system_error>
#include <utility>

#include "varnholt/common/command_context.h"
#include "varnholt/common/log_util.h"
#include "varnholt/model/note_log_text.h"
#include "varnholt/export/as_of_notes.h"
#include "varnholt/export/export_feed.h"
#include "varnholt/export/export_file_util.h"
#include "varnholt/export/note_export_job.h"
#include "varnholt/export/note_formatter_util.h"
#include "varnholt/export/side_export_util.h"
#include "varnholt/storage/database_errors.h"
#include "varnholt/storage/storage_log.h"

namespace varnholt {

namespace fs = std::filesystem;
namespace edam = evernote::edam;
using ordered_json = nlohmann::ordered_json;

// The ENEX file of the batch being written; it is opened by its first note.
struct NoteExporter::OpenBatch {
  OpenBatch(const PlanItem& planned, BatchTarget named) : item(planned), target(std::move(named)) {}

  // Refers to the caller's plan item, which must outlive the batch.
  const PlanItem& item;
  BatchTarget target;
  fs::path path;
  std::optional<AtomicFileWriter> file;
  // The notes written, as their signature sees them.
  nlohmann::json stamps = nlohmann::json::array();
  // Taken from the first note written; finish_batch gives it to a single note's file as its
  // modification time.
  std::int64_t first_note_time_ms = 0;
  // Only-modified mode: the state entry that the claim replaced.
  std::optional<ordered_json> replaced_entry;
};

namespace {

// These names are keys in the saved state. Under a changed name the recorded entries would no
// longer be found, and their batches would be written again.
constexpr const char* SECTION_SINGLE_NOTES = "single_notes";
constexpr const char* SECTION_NOTEBOOKS = "notebooks";
constexpr std::string_view ENEX_HEAD =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE en-export SYSTEM \"http://xml.evernote.com/pub/evernote-export4.dtd\">\n";
// Ends the en-export start tag, so it has to come after every other attribute; its leading space
// separates it from what was written before.
constexpr std::string_view ENEX_APPLICATION = " application=\"Evernote\" version=\"10.134.4\">\n";
constexpr std::string_view ENEX_TAIL = "</en-export>\n";
// Staged files are put in place in groups of at most this many files or bytes.
constexpr std::size_t MAX_STAGED_FILES = 1024;
// Either limit alone makes a commit due, so many small files and a few large ones both reach the
// disk in steps.
constexpr std::uint64_t MAX_STAGED_BYTES = 256ULL * 1024 * 1024;

const Logger& logger() { return get_logger("note_exporter"); }

const char* section_of(bool single_note) { return single_note ? SECTION_SINGLE_NOTES : SECTION_NOTEBOOKS; }

// What the signatures cover of a note: guid, title, updated and created.
nlohmann::json stamp(const std::optional<std::string>& guid, const std::optional<std::string>& title,
                     const std::optional<std::int64_t>& updated, const std::optional<std::int64_t>& created) {
  // An absent field and an empty or zero one give the same stamp: a note without a title is
  // stamped like one titled "".
  return {{"guid", guid.value_or("")},
          {"title", title.value_or("")},
          {"updated", updated.value_or(0)},
          {"created", created.value_or(0)}};
}

template <typename T>
std::optional<T> field(bool isset, const T& value) {
  return isset ? std::optional<T>(value) : std::nullopt;
}

nlohmann::json stamp_of(const edam::Note& note) {
  return stamp(field(note.__isset.guid, note.guid), field(note.__isset.title, note.title),
               field(note.__isset.updated, note.updated), field(note.__isset.created, note.created));
}

// Must agree with the stamp of the decoded note. The recorded signature comes from decoded notes
// and the one it is compared with from headers, so a difference between the two would make
// unchanged batches look modified on every run.
nlohmann::json stamp_of(const NoteHeader& header) {
  return stamp(header.guid, header.title, header.updated, header.created);
}

// The signature of a single note's file or of a notebook's file over the stamps of its notes.
std::string batch_signature(const PlanItem& item, const BatchTarget& target, const nlohmann::json& stamps,
                            const NoteExporterOptions& options) {
  // at(0) throws on an empty array. Callers keep to this: only batches with planned notes are
  // compared, and finish_batch signs only after a file was opened, which means a note was stamped.
  if (target.single_note) {
    const nlohmann::json& note = stamps.at(0);
    return content_signature({{"note_guid", note["guid"]},
                              {"title", note["title"]},
                              {"updated", note["updated"]},
                              {"created", note["created"]},
                              {"notebook", item.notebook_name},
                              {"add_guid", options.add_guid},
                              {"add_metadata", options.add_metadata}});
  }
  // The stamps form an array, so the order of the notes counts as well as their content. Changing
  // add_guid or add_metadata changes the signature and rewrites the file; no_export_date is in
  // neither signature, so changing it alone does not.
  return content_signature({{"notebook", item.notebook_name},
                            {"stack", item.stack.value_or("")},
                            {"add_guid", options.add_guid},
                            {"add_metadata", options.add_metadata},
                            {"notes", stamps}});
}

// The signature of a batch from the headers read when it was planned.
std::string planned_signature(const PlanItem& item, const NoteExporterOptions& options) {
  nlohmann::json stamps = nlohmann::json::array();
  // Dereferences the header without a test, so the plan must have been made with read_headers, as
  // export_notebooks does in only-modified mode.
  for (const PlannedNote& note : item.notes) stamps.push_back(stamp_of(*note.header));
  return batch_signature(item, *item.target, stamps, options);
}

// Neither a current note nor a kept version: nothing any export could write.
bool holds_no_note(SqliteStorage& storage) {
  return storage.notes().get_notes_count(true) == 0 && storage.notes().get_notes_count(false) == 0 &&
         storage.history().version_count() == 0;
}

std::string export_date_attribute() {
  return " export-date=\"" + format_enex_time(fmt_utcfromtimestamp(std::time(nullptr))) + "\"";
}

}  // namespace

// The filters appear as counts, not names, and include_deleted and as_of appear only when they are
// in use.
std::string format_export_options(const NoteExporterOptions& o) {
  return std::string("single_notes=") + log_bool(o.single_notes) + ", include_trash=" + log_bool(o.export_trash) +
         ", no_export_date=" + log_bool(o.no_export_date) + ", add_guid=" + log_bool(o.add_guid) +
         ", add_metadata=" + log_bool(o.add_metadata) + ", overwrite=" + log_bool(o.overwrite) +
         ", only_modified=" + log_bool(o.only_modified) + ", separate_attachments=" +
         log_bool(o.separate_attachments) + ", export_md=" + log_bool(o.export_md) +
         ", export_html=" + log_bool(o.export_html) +
         ", notebook_filters=" + std::to_string(o.filter_notebooks.size()) +
         ", tag_filters=" + std::to_string(o.filter_tags.size()) +
         (o.include_deleted ? ", include_deleted=True" : "") + (o.as_of ? ", as_of=" + o.as_of->text : "");
}

std::shared_ptr<ExportSource> make_export_source(SqliteStorage& storage, const NoteExporterOptions& options) {
  if (options.as_of) return std::make_shared<AsOfNotes>(storage, options.as_of->end_ms);
  return std::make_shared<CurrentNotes>(storage);
}

// Puts the format folder beside the output folder. A trailing slash is dropped first, so
// "backup/enex/" with "md" gives "backup/enex_md"; a path with no name of its own falls back to
// "output", so "/" gives "/output_md".
fs::path derive_format_dir(const fs::path& output_path, std::string_view suffix) {
  fs::path path = output_path.lexically_normal();
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  const std::string name = path.has_filename() ? path.filename().string() : "output";
  return path.parent_path() / (name + "_" + std::string(suffix));
}

// make_export_source reads _options, so _options must be declared before _source in the class. The
// existence test handed to _safe_paths captures this and goes through _staging, because a finished
// file may not be at its final path yet.
NoteExporter::NoteExporter(SqliteStorage& storage, fs::path target_dir, NoteExporterOptions options,
                           SideExporters side_exporters, std::shared_ptr<ExportSource> source)
    : _storage(storage),
      _target_dir(std::move(target_dir)),
      _options(std::move(options)),
      _source(source ? std::move(source) : make_export_source(storage, _options)),
      _side_exporters(std::move(side_exporters)),
      _safe_paths(_target_dir, _options.overwrite || _options.only_modified,
                  [this](const fs::path& path) { return _staging.exists(path); }),
      _state(_target_dir / ENEX_STATE_FILE, _target_dir, {ENEX_STATE_VERSION, {SECTION_SINGLE_NOTES, SECTION_NOTEBOOKS}},
             "note_exporter") {
  // With one staging area, the limits in commit_if_due count the side exporters' files too, and a
  // commit puts pages and ENEX files in place together.
  for (SideExporter* side : _side_exporters.active()) side->share_staging(_staging);
}

void NoteExporter::export_notebooks() {
  const std::int64_t active_count = _source->active_count();
  const std::int64_t trash_count = _source->trash_count();
  const std::int64_t deleted_count =
      _options.include_deleted ? static_cast<std::int64_t>(deleted_notes(_storage).size()) : 0;
  logger().info("Export config: target_dir=" + _target_dir.string() + ", " + format_export_options(_options) +
                ", total_active_notes=" + std::to_string(active_count) +
                ", total_trash_notes=" + std::to_string(trash_count) +
                (_options.include_deleted ? ", total_deleted_notes=" + std::to_string(deleted_count) : ""));
  logger().debug("Notes: " + std::to_string(active_count));
  logger().debug("Trashed notes: " + std::to_string(trash_count));
  logger().debug(_options.single_notes ? "Export mode: single notes" : "Export mode: notebooks");
  if (active_count == 0 && trash_count == 0 && deleted_count == 0) {
    // An as-of export can find nothing although the storage has notes, for instance when all of
    // them are newer than the chosen time. That only gives a warning and the run goes on; the
    // error is kept for a storage with neither notes nor kept versions.
    if (!_options.as_of || holds_no_note(_storage)) throw DatabaseEmptyError();
    logger().warning("No note of this backup existed at the end of " + _options.as_of->text + ".");
  }
  // From here on Ctrl+C asks for a stop, taken where what is complete can be put in
  // place (between notes, between groups of files): ending at once would leave every
  // staged file behind as a temporary.
  const StopCheckingSection stop_checking;
  // What killed runs left: down to <stack>/<notebook>/<temporary> of the ENEX files and
  // NotebooksAttachments/<stack>/<notebook>/<temporary folder>.
  remove_stale_temporaries(_target_dir, 4);

  // Headers are read in only-modified mode because planned_signature needs them before any note is
  // decoded.
  const ExportPlanSettings settings{.single_notes = _options.single_notes,
                                    .active = active_count > 0,
                                    .trash = trash_count > 0 && _options.export_trash,
                                    .read_headers = _options.only_modified,
                                    .filter_notebooks = _options.filter_notebooks,
                                    .filter_tags = _options.filter_tags,
                                    .deleted = deleted_count > 0,
                                    .source = _source};
  // Has to happen before write_plan: the feed's jobs call prepare on the side exporters, which
  // reads the page plan from any thread and relies on it being fixed.
  plan_side_exports(settings);
  ExportPlan plan(_storage, settings);
  try {
    write_plan(plan);
    // Puts the last, partly filled group in place. The HTML index is built in finish from the
    // pages on disk, so this cannot wait until after it.
    commit_staged();
  } catch (...) {
    // What is complete goes in place; the failure that ended the run is the one reported.
    try {
      commit_staged();
    } catch (const std::exception& error) {
      logger().warning(std::string("Could not put the files completed before the failure in place: ") + error.what());
    }
    // The inner handler has ended by now, so this rethrows the failure that came out of write_plan
    // or the first commit, not one from the second attempt.
    throw;
  }
  // A stop requested during the last items or the commit takes effect here, with the written files
  // already in place but before the index is made.
  throw_if_stop_requested();

  std::optional<fs::path> index_path;
  for (SideExporter* side : _side_exporters.active()) {
    auto path = side->finish();
    if (side == _side_exporters.html.get()) index_path = std::move(path);
  }
  if (index_path) logger().info("HTML index generated: " + index_path->string());
  if (_options.only_modified) _state.save();
  log_summaries();
}

// Walks a separate plan once, only to collect outlines, and costs nothing when no side exporter
// wants them. write_plan later walks its own plan from the start.
void NoteExporter::plan_side_exports(const ExportPlanSettings& settings) {
  std::vector<SideExporter*> planners;
  for (SideExporter* side : _side_exporters.active()) {
    if (side->wants_plan()) planners.push_back(side);
  }
  if (planners.empty()) return;
  ExportPlanSettings outline_settings = settings;
  // The headers apply the tag filter, so the outlines hold exactly the notes exported.
  outline_settings.read_headers = true;
  ExportPlan plan(_storage, std::move(outline_settings));
  std::vector<NoteOutline> outlines;
  while (const std::optional<PlanItem> item = plan.next()) {
    throw_if_stop_requested();
    for (const PlannedNote& note : item->notes) {
      // The header is present because read_headers was forced on above. A note without a GUID
      // still gets an outline, with an empty GUID.
      outlines.push_back({note.header->guid.value_or(""), note.header->title.value_or(""), item->notebook_name,
                          item->stack});
    }
  }
  for (SideExporter* side : planners) side->plan(outlines);
}

// The forecast lets the feed know which batches are expected to be skipped. Without only-modified
// mode it stays empty, since every batch is then written.
void NoteExporter::write_plan(ExportPlan& plan) {
  NoteJobSettings settings{_options.add_guid, _options.add_metadata, _options.filter_tags, &_side_exporters};
  ExportFeed::SkipForecast forecast;
  if (_options.only_modified) forecast = [this](const PlanItem& item) { return expect_unchanged(item); };
  ExportFeed feed(_storage, plan, std::move(settings), _options.threads, std::move(forecast));
  while (const PlanItem* item = feed.next()) {
    throw_if_stop_requested();
    write_item(*item, feed);
  }
}

// Depends on the order of the plan's items: _progress exists only between notebooks_begin and
// notebooks_end, and notebook_end uses it without a test.
void NoteExporter::write_item(const PlanItem& item, ExportFeed& feed) {
  switch (item.kind) {
    case PlanItem::Kind::notebooks_begin:
      logger().info("Exporting notebooks...");
      _progress.emplace(item.count);
      return;
    case PlanItem::Kind::notebook_begin:
      if (logger().is_debug()) logger().debug("Exporting notebook " + log_format_notebook(*item.notebook));
      if (item.empty) logger().debug("Notebook is empty, skip");
      return;
    case PlanItem::Kind::notebook_end:
      _progress->update();
      return;
    case PlanItem::Kind::notebooks_end:
      _progress->finish();
      _progress.reset();
      return;
    case PlanItem::Kind::trash_begin:
      logger().info("Exporting trash...");
      return;
    case PlanItem::Kind::deleted_begin:
      logger().info("Exporting notes deleted in the service...");
      return;
    case PlanItem::Kind::unreadable:
      report_unreadable(item.unreadable);
      return;
    case PlanItem::Kind::batch:
      // Notes found unreadable during planning are reported here; the batch's other notes are
      // still written.
      report_unreadable(item.unreadable);
      // Without a target the file name depends on the note's own GUID and title, which are known
      // only once the note is decoded.
      if (item.target) {
        write_batch(item, feed);
      } else {
        write_named_by_note(item, feed);
      }
      return;
  }
}

// In only-modified mode the path is resolved first, then an unchanged batch is skipped, and only a
// batch that will be written drops its old file and makes a claim. In plain mode the notes are
// written straight away.
void NoteExporter::write_batch(const PlanItem& item, ExportFeed& feed) {
  OpenBatch batch(item, *item.target);
  batch.path = _options.only_modified ? resolve_only_modified_path(batch.target) : resolve_plain_path(batch.target);
  if (_options.only_modified) {
    // In plain mode an empty batch passes through the loop below without opening a file and is
    // counted in finish_batch instead.
    if (item.notes.empty()) {
      ++_skipped_empty_batches_count;
      return;
    }
    if (is_unchanged(batch.target, batch.path, planned_signature(item, _options))) {
      logger().debug("Skipping unchanged export file " + batch.path.string());
      ++_skipped_unchanged_files_count;
      // The kept file still occupies its path: a later batch must not choose it, and
      // remove_stale_file must not delete it.
      _run_paths.insert(batch.path);
      refresh_side_exports(item, feed);
      return;
    }
    const char* section = section_of(batch.target.single_note);
    const auto recorded = _state.text(section, batch.target.key, "path");
    // A note renamed from "A" to "B" gets a new path, and the file recorded under the old title is
    // removed, unless this run already used that path for another batch.
    if (recorded && fs::path(*recorded) != batch.path) remove_stale_file(*recorded);
    // The path is claimed before the file appears, with no signature: a run killed in
    // between leaves a claim that the next run reuses for this batch and rewrites,
    // instead of taking the file for someone else's and writing a second one.
    if (const ordered_json* entry = _state.find(section, batch.target.key)) batch.replaced_entry = *entry;
    ordered_json claim = {{"path", batch.path.string()}, {"signature", ""}};
    // resolve_only_modified_path compares this title on the next run to tell a renamed note from
    // one that keeps its file.
    if (batch.target.single_note) claim["title"] = batch.target.title;
    _state.set(section, batch.target.key, std::move(claim));
    // Makes commit_staged save the state before it moves files into place.
    _claims_unsaved = true;
  }
  for (const PlannedNote& note : item.notes) {
    throw_if_stop_requested();
    // Takes one note from the feed for each planned note, even one that write_note then drops, so
    // that the feed and the plan stay in step.
    write_note(batch, note, feed.take_note());
  }
  finish_batch(batch);
}

// Writes a batch of one note whose target is built from the decoded note. A note that is
// unreadable, gone or filtered out ends here, before a path is resolved.
void NoteExporter::write_named_by_note(const PlanItem& item, ExportFeed& feed) {
  const PlannedNote& planned = item.notes.front();
  FormattedNote formatted = feed.take_note();
  if (formatted.failure) {
    report_unreadable(planned, formatted.failure);
    return;
  }
  if (!formatted.note || !formatted.passes_filter) return;
  const edam::Note& note = *formatted.note;
  OpenBatch batch(item, single_note_target(field(note.__isset.guid, note.guid),
                                           field(note.__isset.title, note.title), item.parents));
  batch.path = resolve_plain_path(batch.target);
  write_note(batch, planned, std::move(formatted));
  finish_batch(batch);
}

// All three tests must hold, so a file that was deleted or whose path has changed is written again
// even when its notes are the same. The empty signature of a leftover claim does not match either.
bool NoteExporter::is_unchanged(const BatchTarget& target, const fs::path& path, const std::string& signature) {
  const char* section = section_of(target.single_note);
  return _state.text(section, target.key, "signature") == signature &&
         _state.text(section, target.key, "path") == path.string() && _staging.exists(path);
}

// Only a forecast: write_batch resolves the path and compares again, as _run_paths may have grown
// by then. A batch that needs a refresh counts as changed here, because refresh_side_exports will
// take its notes from the feed.
bool NoteExporter::expect_unchanged(const PlanItem& item) {
  if (!item.target || item.notes.empty() || needs_refresh(item)) return false;
  return is_unchanged(*item.target, resolve_only_modified_path(*item.target), planned_signature(item, _options));
}

bool NoteExporter::needs_refresh(const PlanItem& item) const {
  for (const PlannedNote& note : item.notes) {
    // Side exporters are asked by GUID, so a note without a header or GUID cannot request a
    // refresh.
    if (!note.header || !note.header->guid) continue;
    for (const SideExporter* side : _side_exporters.active()) {
      if (side->needs_refresh(*note.header->guid)) return true;
    }
  }
  return false;
}

// Rewrites side pages of a batch whose ENEX file is kept, for example when a page links to a note
// whose page has moved.
void NoteExporter::refresh_side_exports(const PlanItem& item, ExportFeed& feed) {
  if (!needs_refresh(item)) return;
  for (const PlannedNote& planned : item.notes) {
    // Every note is taken, wanted or not. In a batch of three where only the second needs a
    // refresh, three are taken and one is exported; skipping a take would pair later plan entries
    // with the wrong notes.
    FormattedNote formatted = feed.take_note();
    const std::string guid = planned.header && planned.header->guid ? *planned.header->guid : std::string();
    const auto slots = _side_exporters.slots();
    const auto wants = [&](const SideExporter* side) {
      return side != nullptr && !guid.empty() && side->needs_refresh(guid);
    };
    // Comes before the failure test, so an unreadable note that no side exporter asked for is not
    // reported here.
    if (std::none_of(slots.begin(), slots.end(), wants)) continue;
    if (formatted.failure) {
      report_unreadable(planned, formatted.failure);
      continue;
    }
    if (!formatted.note || !formatted.passes_filter) continue;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (!wants(slots[i])) continue;
      slots[i]->export_prepared(*formatted.note, item.notebook_name, item.stack, formatted.tasks,
                                std::move(formatted.prepared[i]));
    }
  }
  commit_if_due();
}

// Adds one note to the batch's file and passes it to the side exporters. A note that failed to
// decode is reported and counted; one that is gone or filtered out is dropped silently.
void NoteExporter::write_note(OpenBatch& batch, const PlannedNote& planned, FormattedNote&& formatted) {
  if (formatted.failure) {
    report_unreadable(planned, formatted.failure);
    return;
  }
  if (!formatted.note || !formatted.passes_filter) return;
  const edam::Note& note = *formatted.note;
  // Opened only when a note is really about to be written, so a batch that loses all its notes
  // leaves no empty ENEX file.
  if (!batch.file) open_file(batch);
  if (logger().is_debug()) logger().debug("Exporting note " + log_format_note(note));
  batch.file->write(formatted.element);
  formatted.element = {};
  ++_exported_notes_count;
  if (batch.stamps.empty()) batch.first_note_time_ms = note_file_time_ms(note);
  // Only written notes are stamped. If one of three planned notes proves unreadable, the recorded
  // signature covers two, does not match the three headers on the next run, and the batch is tried
  // again.
  batch.stamps.push_back(stamp_of(note));

  const PlanItem& item = batch.item;
  const auto slots = _side_exporters.slots();
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i] != nullptr) {
      // The index ties each prepared part to the exporter that rendered it; format_stored_note
      // fills the parts in the same slot order.
      slots[i]->export_prepared(note, item.notebook_name, item.stack, formatted.tasks, std::move(formatted.prepared[i]));
    }
  }
  // Side files can fill a group in the middle of a large notebook. The open ENEX file is not
  // affected, because it joins the staging area only in finish_batch.
  commit_if_due();
}

// The start tag is written in pieces so that the export date can be left out; ENEX_APPLICATION
// closes it.
void NoteExporter::open_file(OpenBatch& batch) {
  batch.file.emplace(batch.path);
  logger().debug("Writing file " + batch.path.string());
  batch.file->write(ENEX_HEAD);
  batch.file->write("<en-export");
  if (!_options.no_export_date) batch.file->write(export_date_attribute());
  batch.file->write(ENEX_APPLICATION);
}

void NoteExporter::finish_batch(OpenBatch& batch) {
  const char* section = section_of(batch.target.single_note);
  if (!batch.file) {
    // Every note fell out after planning (unreadable): nothing was written.
    ++_skipped_empty_batches_count;
    // Nothing replaced the earlier file, so its entry comes back in place of the claim, which has
    // no signature.
    if (batch.replaced_entry) _state.set(section, batch.target.key, std::move(*batch.replaced_entry));
    return;
  }
  batch.file->write(ENEX_TAIL);
  // Must be set before the file is handed to staging. A notebook's file holds many notes and gets
  // no such time.
  if (batch.target.single_note) batch.file->set_modification_time(batch.first_note_time_ms);
  _staging.add(*batch.file);
  _run_paths.insert(batch.path);
  ++_exported_files_count;
  if (_options.only_modified) {
    ordered_json entry = {{"path", batch.path.string()},
                          {"signature", batch_signature(batch.item, batch.target, batch.stamps, _options)}};
    if (batch.target.single_note) entry["title"] = batch.target.title;
    // Held back until the commit: a signature saved earlier would describe a file that a killed
    // run never put in place.
    _pending_entries.push_back({batch.target.single_note, batch.target.key, std::move(entry)});
  }
  commit_if_due();
}

fs::path NoteExporter::resolve_plain_path(const BatchTarget& target) {
  std::vector<std::string> names = target.parents;
  names.push_back(target.file_name);
  fs::path path = unique_in_run(_safe_paths.get_file(names), target.key);
  const fs::path own = path.parent_path() / sanitize_fs_name(target.file_name);
  // Counts a rename only when the wanted name was not used in this run, that is, when something
  // from before the run held it. Two batches of one run with the same name are not counted.
  if (path != own && !_run_paths.contains(own)) ++_renamed_files_count;
  return path;
}

std::int64_t NoteExporter::renamed_files_count() const {
  std::int64_t count = _renamed_files_count;
  for (const SideExporter* side : _side_exporters.active()) count += side->renamed_files_count();
  return count;
}

fs::path NoteExporter::resolve_only_modified_path(const BatchTarget& target) {
  fs::path parent;
  if (target.parents.empty()) {
    // Without parents _safe_paths is not asked for a folder, so the target folder is created here.
    fs::create_directories(_target_dir);
    parent = _target_dir;
  } else {
    parent = _safe_paths.get(target.parents);
  }
  const fs::path preferred = parent / sanitize_fs_name(target.file_name);
  const char* section = section_of(target.single_note);
  const auto recorded_text = _state.text(section, target.key, "path");
  const std::optional<fs::path> recorded =
      recorded_text ? std::optional<fs::path>(fs::path(*recorded_text)) : std::nullopt;
  // The recorded path is preferred while the batch stays in the same folder, so a file that once
  // got a keyed name keeps it even if the plain name is free now. Both sides are normalized so
  // that spelling differences do not look like a move.
  if (recorded && recorded->parent_path().lexically_normal() == parent.lexically_normal()) {
    bool reuse = true;
    if (target.single_note) {
      const auto title = _state.text(section, target.key, "title");
      // An entry without a title is judged by its file name instead: it is reused only if the name
      // still equals the one the current title gives.
      reuse = title ? *title == target.title : recorded->filename() == preferred.filename();
    }
    if (reuse) return unique_in_run(*recorded, target.key);
  }
  return unique_in_run(resolve_unique_path(preferred, target, recorded), target.key);
}

fs::path NoteExporter::resolve_unique_path(const fs::path& preferred, const BatchTarget& target,
                                           const std::optional<fs::path>& recorded) {
  const fs::path keyed = preferred.parent_path() / keyed_file_name(preferred.filename().string(), target.key);
  // Another batch's entry wins over overwrite: even with that option the path is not taken from
  // it.
  if (_state.recorded_by_other(section_of(target.single_note), preferred.string(), target.key)) return keyed;
  // An absent recorded path compares unequal to any path, so a file already there counts as
  // foreign and is replaced only with overwrite.
  if (_staging.exists(preferred) && preferred != recorded && !_options.overwrite) return keyed;
  return preferred;
}

// Tries the path itself, then its keyed name, then numbered forms of the keyed name from 1 up. It
// looks only at the paths of this run, not at the disk.
fs::path NoteExporter::unique_in_run(const fs::path& path, const std::string& key) const {
  if (!_run_paths.contains(path)) return path;
  const std::string keyed = keyed_file_name(path.filename().string(), key);
  fs::path candidate = path.parent_path() / keyed;
  for (std::size_t n = 1; _run_paths.contains(candidate); ++n) {
    candidate = path.parent_path() / numbered_file_name(keyed, n);
  }
  return candidate;
}

void NoteExporter::remove_stale_file(const fs::path& recorded) {
  // A file written by this run is another batch's.
  if (_run_paths.contains(recorded)) return;
  _state.remove_recorded_file(recorded, "Failed to delete stale export file ");
}

void NoteExporter::commit_if_due() {
  if (_staging.file_count() >= MAX_STAGED_FILES || _staging.byte_count() >= MAX_STAGED_BYTES) commit_staged();
}

void NoteExporter::commit_staged() {
  // The claims reach the disk before the files they claim, the signatures after them.
  if (_claims_unsaved && _options.only_modified) _state.save();
  _claims_unsaved = false;
  _staging.commit();
  // The side exporters save after the commit for the same reason: their states describe files that
  // are now in place.
  for (SideExporter* side : _side_exporters.active()) side->save_state();
  // Only finished batches of only-modified mode queue entries, so a plain run ends here without
  // touching the ENEX state. A commit in the middle of a first batch ends here too, with only its
  // claim saved.
  if (_pending_entries.empty()) return;
  for (PendingEntry& pending : _pending_entries) {
    _state.set(section_of(pending.single_note), pending.key, std::move(pending.entry));
  }
  _pending_entries.clear();
  _state.save();
}

// Reports and counts the note without throwing, so the run continues with the next one. A version
// id marks a kept version, which gets its own wording.
void NoteExporter::report_unreadable(const SourceNote& note, const std::exception_ptr& failure) {
  if (note.version_id) {
    report_corrupt_record("Kept version of note '" + note.ref.title + "' [" + note.ref.guid + "] is corrupt", failure);
  } else {
    report_corrupt_note(note.ref.title, note.ref.guid, failure);
  }
  ++_unreadable_notes_count;
}

void NoteExporter::report_unreadable(const std::vector<UnreadableNote>& notes) {
  for (const UnreadableNote& note : notes) report_unreadable(note, note.failure);
}

void NoteExporter::log_summaries() {
  // The pointers are null for formats that were not requested.
  for (const auto* side : {_side_exporters.markdown.get(), _side_exporters.html.get(), _side_exporters.attachments.get()}) {
    if (side != nullptr) logger().info(side->summary());
  }
  logger().info("ENEX export summary: files_written=" + std::to_string(_exported_files_count) +
                ", notes_exported=" + std::to_string(_exported_notes_count) +
                ", files_skipped_unchanged=" + std::to_string(_skipped_unchanged_files_count) +
                ", empty_batches_skipped=" + std::to_string(_skipped_empty_batches_count));
}

}  // namespace varnholt
