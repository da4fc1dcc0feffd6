/*
 * Builds a listing of notebooks, and on request of their notes and the trash, as data, and logs it
 * line by line on the way. Notebooks are read in full and sorted first; each one that passes the
 * filter is then shown, filled with its notes and moved into the listing. Notebooks and notes
 * share one sort that ignores case. The order of logging follows the collecting, so a notebook's
 * heading comes before its notes are read.
 */
#include "varnholt/inspect/note_lister.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "Types_types.h"
#include "varnholt/common/log_util.h"
#include "varnholt/common/terminal_text.h"
#include "varnholt/common/utf8_util.h"

namespace varnholt {
namespace {

using evernote::edam::Note;
using evernote::edam::Notebook;

const Logger& logger() { return get_logger("note_lister"); }

// Stable case-insensitive order of `items` by the text that `text_of` gives.
template <typename T, typename TextOf>
void sort_case_insensitive(std::vector<T>& items, TextOf&& text_of) {
  // The lowered key is computed once for each item instead of in each comparison, and is kept
  // beside the item while sorting.
  std::vector<std::pair<std::u32string, T>> keyed;
  keyed.reserve(items.size());
  // The key is complete before the item is moved, because the move takes place inside
  // emplace_back, after its arguments are evaluated.
  for (T& item : items) keyed.emplace_back(lower_code_points(text_of(item)), std::move(item));
  // Only the keys are compared, so items such as "Work" and "work" are equal and keep the order in
  // which the storage gave them.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < items.size(); ++i) items[i] = std::move(keyed[i].second);
}

ListedNote listed(Note&& note) {
  ListedNote entry{std::move(note.guid), std::move(note.title), std::nullopt, std::nullopt};
  // Thrift leaves a missing field at its default value, so the isset flag decides. Without it a
  // note with no time would seem to date from 1970.
  if (note.__isset.created) entry.created = note.created;
  if (note.__isset.updated) entry.updated = note.updated;
  return entry;
}

void log_notes(const std::vector<ListedNote>& notes) {
  for (const ListedNote& note : notes) logger().info("- '" + escape_control_characters(note.title) + "'");
}

}  // namespace

NoteLister::NoteLister(SqliteStorage& storage, std::optional<std::string> notebook, bool is_list_all)
    : _storage(storage), _notebook(std::move(notebook)), _is_list_all(is_list_all) {
  // From here on, a notebook value that is present means a real filter, and the later tests need
  // not look for an empty text.
  if (_notebook && _notebook->empty()) _notebook.reset();
}

Listing NoteLister::list_notebooks(bool log_lines) {
  std::vector<Notebook> notebooks;
  _storage.notebooks().iter_notebooks([&](Notebook&& nb) { notebooks.push_back(std::move(nb)); });
  sort_case_insensitive(notebooks, [](const Notebook& nb) -> const std::string& { return nb.name; });

  // Lines are logged as the listing goes, so a corrupt note's warning stands where its title would.
  const auto show = [log_lines](const std::string& line) {
    if (log_lines) logger().info(line);
  };
  show("Listing notebooks in database...");
  show("---");
  Listing listing;
  for (Notebook& notebook : notebooks) {
    // The name must match exactly, with case. The loop goes on after a match, so several notebooks
    // of the same name are all listed.
    if (_notebook && notebook.name != *_notebook) continue;
    show(escape_control_characters(notebook.name));
    // The name is moved out, so it must be shown and compared before this line. The GUID is copied
    // because collecting the notes still needs it.
    ListedNotebook entry{notebook.guid, std::move(notebook.name), std::nullopt, std::nullopt};
    if (notebook.__isset.stack && !notebook.stack.empty()) entry.stack = std::move(notebook.stack);
    // Notes stay absent when they were not asked for, which differs from an empty list for a
    // notebook without notes.
    if (_is_list_all || _notebook) {
      entry.notes = collect_notes(notebook.guid);
      if (log_lines) log_notes(*entry.notes);
      listing.counts.notes += static_cast<std::int64_t>(entry.notes->size());
    }
    listing.notebooks.push_back(std::move(entry));
    ++listing.counts.notebooks;
  }
  if (_is_list_all) {
    // An absent GUID selects the trash. The notebook filter does not apply to it, so with the
    // list-all flag the whole trash is listed.
    listing.trash = collect_notes(std::nullopt);
    listing.counts.trashed_notes = static_cast<std::int64_t>(listing.trash->size());
    if (!listing.trash->empty()) {
      show("---");
      show("Trash");
      if (log_lines) log_notes(*listing.trash);
    }
  }
  return listing;
}

// The notes of a notebook, or of the trash, sorted by title without case. Corrupt notes
// are left out (the store reports them).
std::vector<ListedNote> NoteLister::collect_notes(const std::optional<std::string>& notebook_guid) {
  std::vector<ListedNote> notes;
  const auto receive = [&](Note&& note) { notes.push_back(listed(std::move(note))); };
  if (notebook_guid) {
    _storage.notes().iter_notes(*notebook_guid, receive);
  } else {
    _storage.notes().iter_notes_trash(receive);
  }
  // The explicit return type makes the lambda return a reference; without it each title would be
  // copied to build its key.
  sort_case_insensitive(notes, [](const ListedNote& note) -> const std::string& { return note.title; });
  return notes;
}

}  // namespace varnholt
