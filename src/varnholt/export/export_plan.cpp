/*
 * Turns the notes to export into a queue of plan items, produced only as they are asked for.
 * next() runs step() until `_ready` holds something, and step() either continues the note walk in
 * `_walk` or moves `_phase` on, from notebooks to trash to deleted notes. With one file per
 * notebook or section, a walk finishes in the call that starts it; with single notes it advances
 * one note per step. `_context` carries what the batches of the current walk have in common.
 */
#include "varnholt/export/export_plan.h"

#include <algorithm>
#include <set>
#include <utility>

#include "varnholt/export/note_export_job.h"
#include "varnholt/storage/record_codec.h"

namespace varnholt {
namespace {

namespace edam = evernote::edam;

std::optional<std::string> stack_of(const edam::Notebook& notebook) {
  if (!notebook.__isset.stack || notebook.stack.empty()) return std::nullopt;
  return notebook.stack;
}

// The key of a notebook that no other notebook shares.
std::string plain_key(const edam::Notebook& notebook) {
  // A notebook B in stack A and a top-level notebook named "A/B" both get "A/B" here;
  // notebook_state_keys tells such pairs apart.
  if (const auto stack = stack_of(notebook)) return *stack + "/" + notebook.name;
  // The trash and the deleted notes own the keys of their names; a top-level notebook of
  // either name gets one that no stacked notebook can have.
  const bool reserved = notebook.name == TRASH_NAME || notebook.name == DELETED_NAME;
  return (reserved ? "/" : "") + notebook.name;
}

PlanItem marker(PlanItem::Kind kind) {
  PlanItem item;
  item.kind = kind;
  return item;
}

}  // namespace

// An absent GUID or title counts the same as an empty one. With GUID "0123456789ab" and no title
// the file is "Untitled_01234567.enex" and the key the whole GUID; with neither, the file is
// "Untitled.enex" and the key "path:".
BatchTarget single_note_target(const std::optional<std::string>& guid, const std::optional<std::string>& title,
                               std::vector<std::string> parents) {
  BatchTarget target;
  target.parents = std::move(parents);
  target.single_note = true;
  target.title = title.value_or("");
  const std::string guid_text = guid.value_or("");
  target.key = guid_text.empty() ? "path:" + target.title : guid_text;
  // A note without a title is named after its GUID, which stays the same run after run.
  const std::string stem = !target.title.empty() ? target.title
                           : guid_text.empty()   ? std::string("Untitled")
                                                 : "Untitled_" + guid_text.substr(0, 8);
  target.file_name = stem + ".enex";
  return target;
}

std::map<std::string, std::string> notebook_state_keys(const std::vector<edam::Notebook>& notebooks) {
  std::map<std::string, std::vector<std::string>> guids_by_key;
  for (const edam::Notebook& notebook : notebooks) guids_by_key[plain_key(notebook)].push_back(notebook.guid);
  // Every plain key is reserved before a GUID is handed out as a key, so a GUID that equals some
  // notebook's name cannot take that notebook's key.
  std::set<std::string> taken;
  for (const auto& [key, guids] : guids_by_key) taken.insert(key);
  std::map<std::string, std::string> keys;
  for (auto& [key, guids] : guids_by_key) {
    // Sorting makes the outcome independent of the listing order: two notebooks "Work" with GUIDs
    // b2 and a1 give a1 the key "Work" and b2 the key "b2", or "b2#" when another notebook is
    // named b2.
    std::sort(guids.begin(), guids.end());
    keys[guids.front()] = key;
    for (std::size_t i = 1; i < guids.size(); ++i) {
      std::string own = guids[i];
      while (taken.contains(own)) own += "#";
      taken.insert(own);
      keys[guids[i]] = std::move(own);
    }
  }
  return keys;
}

// `_source` is built from `_settings`, not from the moved-from parameter, so `_settings` must stay
// declared before it.
ExportPlan::ExportPlan(SqliteStorage& storage, ExportPlanSettings settings)
    : _storage(storage),
      _settings(std::move(settings)),
      _source(_settings.source ? _settings.source : std::make_shared<CurrentNotes>(storage)) {}

// A step can queue nothing, as for a filtered note, or several items, hence the loop. The queue is
// checked again after it because the step that ends the plan may still have queued items.
std::optional<PlanItem> ExportPlan::next() {
  while (_ready.empty() && _phase != Phase::done) step();
  if (_ready.empty()) return std::nullopt;
  PlanItem item = std::move(_ready.front());
  _ready.pop_front();
  return item;
}

void ExportPlan::step() {
  // An unfinished walk comes before any phase change, so the notes of a notebook are out before
  // its notebook_end.
  if (_walked < _walk.size()) {
    walk_notes();
    return;
  }
  switch (_phase) {
    case Phase::start:
      if (_settings.active) {
        begin_notebooks();
      } else {
        begin_trash();
      }
      return;
    case Phase::notebooks:
      if (_in_notebook) {
        _in_notebook = false;
        _ready.push_back(marker(PlanItem::Kind::notebook_end));
      } else if (_next_notebook < _notebooks.size()) {
        next_notebook();
      } else {
        _ready.push_back(marker(PlanItem::Kind::notebooks_end));
        begin_trash();
      }
      return;
    case Phase::trash:
      begin_deleted();
      return;
    case Phase::deleted:
    case Phase::done:
      _phase = Phase::done;
      return;
  }
}

void ExportPlan::begin_notebooks() {
  _phase = Phase::notebooks;
  _notebooks = _source->notebooks();
  // Over every notebook, so that the notebook filter changes no key.
  _notebook_keys = notebook_state_keys(_notebooks);
  PlanItem begin = marker(PlanItem::Kind::notebooks_begin);
  if (!_settings.filter_notebooks.empty()) {
    const auto& filter = _settings.filter_notebooks;
    std::erase_if(_notebooks, [&](const edam::Notebook& notebook) {
      return std::find(filter.begin(), filter.end(), notebook.name) == filter.end();
    });
  }
  begin.count = _notebooks.size();
  _ready.push_back(std::move(begin));
}

void ExportPlan::next_notebook() {
  const edam::Notebook& notebook = _notebooks[_next_notebook++];
  PlanItem begin = marker(PlanItem::Kind::notebook_begin);
  begin.notebook = notebook;
  begin.empty = !_source->has_active_notes(notebook.guid);
  _ready.push_back(std::move(begin));
  // Also set for an empty notebook, so that its notebook_begin still gets a notebook_end.
  _in_notebook = true;
  if (_ready.back().empty) return;

  // A fresh item drops the previous notebook's directories. Notebook N in stack S gives S/N.enex
  // as one file, or the folder S/N with single notes.
  _context = marker(PlanItem::Kind::batch);
  _context.notebook_name = notebook.name;
  _context.stack = stack_of(notebook);
  if (_context.stack) _context.parents.push_back(*_context.stack);
  _walk = _source->active_notes(notebook.guid);
  _walked = 0;
  if (_settings.single_notes) {
    _context.parents.push_back(notebook.name);
    return;
  }
  BatchTarget target;
  target.parents = _context.parents;
  target.file_name = notebook.name + ".enex";
  target.key = _notebook_keys.at(notebook.guid);
  _context.target = std::move(target);
  walk_notes();
}

void ExportPlan::begin_trash() {
  if (!_settings.trash) {
    begin_deleted();
    return;
  }
  _phase = Phase::trash;
  _ready.push_back(marker(PlanItem::Kind::trash_begin));
  begin_section(TRASH_NAME, _source->trash_notes());
}

void ExportPlan::begin_deleted() {
  if (!_settings.deleted) {
    _phase = Phase::done;
    return;
  }
  _phase = Phase::deleted;
  _ready.push_back(marker(PlanItem::Kind::deleted_begin));
  // These come from the history in `_storage`, even when the settings name another source.
  begin_section(DELETED_NAME, deleted_notes(_storage));
}

void ExportPlan::begin_section(const char* name, std::vector<SourceNote> notes) {
  _context = marker(PlanItem::Kind::batch);
  _context.notebook_name = name;
  _walk = std::move(notes);
  _walked = 0;
  if (_settings.single_notes) {
    _context.parents.push_back(name);
    return;
  }
  BatchTarget target;
  target.file_name = std::string(name) + ".enex";
  target.key = name;
  _context.target = std::move(target);
  walk_notes();
}

void ExportPlan::walk_notes() {
  if (!_settings.single_notes) {
    // The batch is queued even when no note is left in it, so an empty trash or a fully filtered
    // notebook still yields an item, which also carries the unreadable notes.
    PlanItem batch = _context;
    for (; _walked < _walk.size(); ++_walked) plan_note(_walk[_walked], batch);
    _walk.clear();
    _walked = 0;
    _ready.push_back(std::move(batch));
    return;
  }
  PlanItem item = _context;
  const bool planned = plan_note(_walk[_walked++], item);
  // Cleared only now, as plan_note was given a reference into `_walk`.
  if (_walked == _walk.size()) {
    _walk.clear();
    _walked = 0;
  }
  if (planned) {
    if (const auto& header = item.notes.front().header) {
      item.target = single_note_target(header->guid, header->title, item.parents);
    }
    _ready.push_back(std::move(item));
  } else if (!item.unreadable.empty()) {
    item.kind = PlanItem::Kind::unreadable;
    _ready.push_back(std::move(item));
  }
}

bool ExportPlan::plan_note(const SourceNote& listed, PlanItem& batch) {
  if (!_settings.read_headers) {
    batch.notes.push_back({listed, std::nullopt});
    return true;
  }
  std::optional<NoteHeader> header;
  try {
    header = read_source_header(_storage, listed, !_settings.filter_tags.empty());
  } catch (const RecordDecodeError&) {
    // Only a decoding failure is put aside, with its exception kept for whoever handles the item;
    // other exceptions leave next().
    batch.unreadable.push_back({listed, std::current_exception()});
    return false;
  }
  if (!header) return false;  // gone since the listing
  if (!passes_tag_filter(header->tagNames ? &*header->tagNames : nullptr, _settings.filter_tags)) return false;
  batch.notes.push_back({listed, std::move(header)});
  return true;
}

}  // namespace varnholt
