#include "varnholt/app/filter_check.h"

#include <algorithm>
#include <optional>
#include <set>

#include "Types_types.h"
#include "varnholt/common/closest_names.h"
#include "varnholt/common/log_util.h"
#include "varnholt/common/terminal_text.h"
#include "varnholt/storage/record_codec.h"

namespace varnholt {
namespace {

const Logger& logger() { return get_logger("cli_app"); }

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

void warn_not_found(std::string_view kind, const std::string& name, const std::vector<std::string>& existing) {
  std::string message = std::string(kind) + " '" + name + "' not found in database.";
  const std::vector<std::string> nearest = closest_names(name, existing);
  if (!nearest.empty()) message += " Closest existing names: " + quoted_alternatives(nearest) + ".";
  logger().warning(escape_control_characters(message));
}

// The notes to look at for tags: first those the other filters select, then the rest,
// which only serve to suggest tag names.
struct NoteSets {
  std::vector<SourceNote> selected;
  std::vector<SourceNote> others;
};

// Walks note headers for the tag filter: the selected notes until every tag name is found
// and one of them passes, the others until every tag name is found.
class TagScan {
 public:
  explicit TagScan(const std::vector<std::string>& tags) : _tags(tags) {}

  void walk(SqliteStorage& storage, const std::vector<SourceNote>& notes, bool selected) {
    for (const SourceNote& note : notes) {
      if (all_found() && (_any_selected || !selected)) return;
      const std::optional<NoteHeader> header = read_header(storage, note);
      if (!header || !header->tagNames) continue;
      for (const std::string& tag : *header->tagNames) {
        _existing.insert(tag);
        if (contains(_tags, tag)) {
          _found.insert(tag);
          if (selected) _any_selected = true;
        }
      }
    }
  }

  bool any_selected() const { return _any_selected; }
  bool found(const std::string& tag) const { return _found.contains(tag); }
  bool all_found() const {
    return std::all_of(_tags.begin(), _tags.end(), [&](const std::string& tag) { return found(tag); });
  }
  std::vector<std::string> existing() const { return {_existing.begin(), _existing.end()}; }

 private:
  static std::optional<NoteHeader> read_header(SqliteStorage& storage, const SourceNote& note) {
    try {
      return read_source_header(storage, note, true);
    } catch (const RecordDecodeError&) {
      return std::nullopt;  // the command itself reports it when it reaches the note
    }
  }

  const std::vector<std::string>& _tags;
  std::set<std::string> _existing;
  std::set<std::string> _found;
  bool _any_selected = false;
};

// The notes of the notebooks that pass the notebook filter (and of the trash and the
// deleted notes when they are included) and the rest; warns about notebook names that
// match nothing.
NoteSets split_by_notebook(SqliteStorage& storage, ExportSource& source, const NoteFilters& filters) {
  const std::vector<evernote::edam::Notebook> notebooks = source.notebooks();
  std::vector<std::string> names;
  for (const auto& notebook : notebooks) names.push_back(notebook.name);
  for (const std::string& name : filters.notebooks) {
    if (!contains(names, name)) warn_not_found("Notebook", name, names);
  }
  NoteSets sets;
  for (const auto& notebook : notebooks) {
    const bool selected = filters.notebooks.empty() || contains(filters.notebooks, notebook.name);
    std::vector<SourceNote> notes = source.active_notes(notebook.guid);
    auto& target = selected ? sets.selected : sets.others;
    target.insert(target.end(), notes.begin(), notes.end());
  }
  std::vector<SourceNote> trash = source.trash_notes();
  auto& target = filters.include_trash ? sets.selected : sets.others;
  target.insert(target.end(), trash.begin(), trash.end());
  if (filters.include_deleted) {
    std::vector<SourceNote> deleted = deleted_notes(storage);
    sets.selected.insert(sets.selected.end(), deleted.begin(), deleted.end());
  }
  return sets;
}

}  // namespace

void check_note_filters(SqliteStorage& storage, const NoteFilters& filters, std::string_view outcome) {
  CurrentNotes source(storage);
  check_note_filters(storage, source, filters, outcome);
}

void check_note_filters(SqliteStorage& storage, ExportSource& source, const NoteFilters& filters,
                        std::string_view outcome) {
  if (filters.notebooks.empty() && filters.tags.empty()) return;
  // An empty database is the command's own message ("Execute sync command ...").
  if (storage.notes().get_notes_count(true) == 0 && storage.notes().get_notes_count(false) == 0) return;
  const NoteSets sets = split_by_notebook(storage, source, filters);
  bool any_selected = !sets.selected.empty();
  if (!filters.tags.empty()) {
    TagScan scan(filters.tags);
    scan.walk(storage, sets.selected, true);
    scan.walk(storage, sets.others, false);
    for (const std::string& tag : filters.tags) {
      if (!scan.found(tag)) warn_not_found("Tag", tag, scan.existing());
    }
    any_selected = scan.any_selected();
  }
  if (!any_selected) {
    throw NoNoteSelectedError("No stored note matches the notebook and tag filters; " + std::string(outcome));
  }
}

}  // namespace varnholt
