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
  std::vector<std::pair<std::u32string, T>> keyed;
  keyed.reserve(items.size());
  for (T& item : items) keyed.emplace_back(lower_code_points(text_of(item)), std::move(item));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < items.size(); ++i) items[i] = std::move(keyed[i].second);
}

void log_titles(std::vector<std::string>& titles) {
  sort_case_insensitive(titles, [](const std::string& title) -> const std::string& { return title; });
  for (const std::string& title : titles) logger().info("- '" + escape_control_characters(title) + "'");
}

}  // namespace

NoteLister::NoteLister(SqliteStorage& storage, std::optional<std::string> notebook, bool is_list_all)
    : _storage(storage), _notebook(std::move(notebook)), _is_list_all(is_list_all) {
  if (_notebook && _notebook->empty()) _notebook.reset();
}

ListCounts NoteLister::list_notebooks() {
  ListCounts counts;
  std::vector<Notebook> notebooks;
  _storage.notebooks().iter_notebooks([&](Notebook&& nb) { notebooks.push_back(std::move(nb)); });
  sort_case_insensitive(notebooks, [](const Notebook& nb) -> const std::string& { return nb.name; });

  logger().info("Listing notebooks in database...");
  logger().info("---");
  for (const Notebook& notebook : notebooks) {
    if (_notebook && notebook.name != *_notebook) continue;
    logger().info(escape_control_characters(notebook.name));
    ++counts.notebooks;
    if (_is_list_all || _notebook) counts.notes += list_notes(notebook.guid);
  }
  if (_is_list_all) counts.trashed_notes = list_trash();
  return counts;
}

std::int64_t NoteLister::list_notes(const std::string& notebook_guid) {
  std::vector<std::string> titles;
  _storage.notes().iter_notes(notebook_guid, [&](Note&& note) { titles.push_back(std::move(note.title)); });
  log_titles(titles);
  return static_cast<std::int64_t>(titles.size());
}

std::int64_t NoteLister::list_trash() {
  std::vector<std::string> titles;
  _storage.notes().iter_notes_trash([&](Note&& note) { titles.push_back(std::move(note.title)); });
  if (titles.empty()) return 0;
  logger().info("---");
  logger().info("Trash");
  log_titles(titles);
  return static_cast<std::int64_t>(titles.size());
}

}  // namespace varnholt
