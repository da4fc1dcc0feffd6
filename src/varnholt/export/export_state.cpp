/*
 * Keeps the export's record of entries, found by section and key, as one JSON document that is
 * read from its file on first use. Since an ordered object is searched linearly, each section gets
 * an index from key to position and from recorded path to keys, built on first access. set() and
 * erase() change document and index together and mark the state as changed, and save() writes the
 * document back. Files and folders that entries name are removed only inside the state's own tree.
 */
#include "varnholt/export/export_state.h"

#include <iterator>
#include <system_error>
#include <unordered_set>

#include "varnholt/common/log_util.h"
#include "varnholt/common/path_util.h"
#include "varnholt/export/export_file_util.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

using Entries = ordered_json::object_t;

// The object entries of `source` into `target`; anything else counts as absent. A key
// that `target` holds already is replaced in place, the others go last.
void copy_entries(const ordered_json& source, ordered_json& target) {
  if (!source.is_object()) return;
  Entries& entries = target.get_ref<Entries&>();
  std::unordered_set<std::string> present;
  for (const auto& [key, value] : entries) present.insert(key);
  for (const auto& [key, entry] : source.items()) {
    // This also passes over the "version" number when the whole document is the one section.
    if (!entry.is_object()) continue;
    if (present.contains(key)) {
      target[key] = entry;
    } else {
      // The source's keys are distinct: no search of `target` is needed.
      entries.Container::emplace_back(key, entry);
    }
  }
}

// The entry at `position` (ordered_map's own operator[] takes keys).
ordered_json& entry_at(Entries& entries, std::size_t position) {
  return entries.Container::operator[](position).second;
}

// The text member "path" of an entry, when it has one.
const std::string* recorded_path(const ordered_json& entry) {
  if (!entry.is_object()) return nullptr;
  const auto found = entry.find("path");
  return found != entry.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// Looks at the link itself, so a dangling symbolic link still counts as present and can be
// removed.
bool exists_no_follow(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

}  // namespace

ExportState::ExportState(fs::path file, fs::path tree, ExportStateLayout layout, std::string logger_name)
    : _file(std::move(file)), _tree(std::move(tree)), _layout(std::move(layout)), _logger_name(std::move(logger_name)) {}

// The pointer leads into the document: a later set() or erase() may move the entries and leave it
// dangling.
const ordered_json* ExportState::find(std::string_view section_name, const std::string& key) {
  const SectionIndex& index = this->index(section_name);
  const auto found = index.positions.find(key);
  return found == index.positions.end() ? nullptr : &entry_at(entries(section_name), found->second);
}

std::optional<std::string> ExportState::text(std::string_view section_name, const std::string& key,
                                             const char* member) {
  const ordered_json* entry = find(section_name, key);
  if (entry == nullptr) return std::nullopt;
  const auto found = entry->find(member);
  if (found == entry->end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

void ExportState::set(std::string_view section_name, const std::string& key, ordered_json entry) {
  SectionIndex& index = this->index(section_name);
  Entries& entries = this->entries(section_name);
  // A new key gets the current size as its position, which is where emplace_back puts it: with
  // three entries, 3.
  const auto [position, added] = index.positions.try_emplace(key, entries.size());
  if (added) {
    entries.Container::emplace_back(key, std::move(entry));
  } else {
    ordered_json& stored = entry_at(entries, position->second);
    // The old path is forgotten before the overwrite, because `path` points into the stored entry.
    if (const std::string* path = recorded_path(stored)) forget_path(index, *path, key);
    stored = std::move(entry);
  }
  // Read from the stored entry, as `entry` has been moved from.
  if (const std::string* path = recorded_path(entry_at(entries, position->second))) {
    index.keys_by_path[*path].insert(key);
  }
  _changed = true;
}

void ExportState::erase(std::string_view section_name, const std::string& key) {
  SectionIndex& index = this->index(section_name);
  const auto found = index.positions.find(key);
  // An unknown key is no change and does not mark the state.
  if (found == index.positions.end()) return;
  Entries& entries = this->entries(section_name);
  const std::size_t erased = found->second;
  if (const std::string* path = recorded_path(entry_at(entries, erased))) forget_path(index, *path, key);
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(erased));
  index.positions.erase(found);
  // The entries behind the erased one moved up by one: after erasing position 1 of 0 to 3,
  // positions 2 and 3 become 1 and 2.
  for (auto& [other, position] : index.positions) {
    if (position > erased) --position;
  }
  _changed = true;
}

void ExportState::for_each_key(std::string_view section_name, const std::function<void(const std::string&)>& visit) {
  // `visit` must not add or erase entries of the section, which would invalidate the running
  // iteration.
  for (const auto& item : section(section_name).items()) visit(item.key());
}

bool ExportState::recorded_by_other(std::string_view section_name, const std::string& path, const std::string& key) {
  const SectionIndex& index = this->index(section_name);
  const auto found = index.keys_by_path.find(path);
  if (found == index.keys_by_path.end()) return false;
  // One of the keys may be `key` itself: with only a recorded, asking for a compares 1 > 1, false,
  // and asking for b 1 > 0, true.
  return found->second.size() > (found->second.contains(key) ? 1u : 0u);
}

void ExportState::save() {
  // Without this, saving before any access would replace the stored entries with an empty
  // document.
  load();
  fs::create_directories(_file.parent_path());
  write_json_file(_file, _document);
  // Reached only when the write did not throw, so a change whose save failed stays pending for
  // save_changes().
  _changed = false;
}

void ExportState::save_changes() {
  if (_changed) save();
}

bool ExportState::is_inside_tree(const fs::path& path) const { return is_strictly_inside(path, _tree); }

void ExportState::remove_recorded_file(const fs::path& path, std::string_view failure_message) const {
  remove_recorded(path, false, failure_message);
}

void ExportState::remove_recorded_folder(const fs::path& path, std::string_view failure_message) const {
  remove_recorded(path, true, failure_message);
}

void ExportState::remove_recorded(const fs::path& path, bool folder, std::string_view failure_message) const {
  // A state file carried over with a copied tree may name files of another tree.
  if (path.empty() || !exists_no_follow(path) || !is_inside_tree(path)) return;
  std::error_code error;
  // remove_all reports failure as the largest count, remove as false, which it also returns when
  // the file has vanished meanwhile. A failure is only logged, not thrown.
  const bool removed = folder ? fs::remove_all(path, error) != static_cast<std::uintmax_t>(-1) : fs::remove(path, error);
  if (!removed || error) get_logger(_logger_name).debug(std::string(failure_message) + path.string());
}

ordered_json& ExportState::section(std::string_view name) {
  load();
  return _layout.sections.empty() ? _document : _document[std::string(name)];
}

Entries& ExportState::entries(std::string_view name) {
  ordered_json& section = this->section(name);
  if (!section.is_object()) section = ordered_json::object();
  return section.get_ref<Entries&>();
}

ExportState::SectionIndex& ExportState::index(std::string_view name) {
  load();
  // Without sections every name stands for the one top-level object.
  const std::string_view indexed = _layout.sections.empty() ? std::string_view() : name;
  if (const auto found = _indexes.find(indexed); found != _indexes.end()) return found->second;
  SectionIndex& made = _indexes[std::string(indexed)];
  std::size_t position = 0;
  // Entries without a path are numbered too, since the positions must match the container's.
  for (const auto& [key, entry] : entries(name)) {
    made.positions.emplace(key, position++);
    if (const std::string* path = recorded_path(entry)) made.keys_by_path[*path].insert(key);
  }
  return made;
}

void ExportState::forget_path(SectionIndex& index, const std::string& path, const std::string& key) {
  const auto found = index.keys_by_path.find(path);
  if (found == index.keys_by_path.end()) return;
  found->second.erase(key);
  if (found->second.empty()) index.keys_by_path.erase(found);
}

void ExportState::load() {
  if (_loaded) return;
  _loaded = true;
  // The empty skeleton comes first, so that an early return below leaves a usable document, with
  // the version and the sections in the layout's order.
  _document = ordered_json::object();
  if (_layout.version) _document["version"] = *_layout.version;
  for (const std::string& name : _layout.sections) _document[name] = ordered_json::object();

  const ordered_json stored = read_json_file(_file);
  if (!stored.is_object()) return;
  if (_layout.version) {
    const auto version = stored.find("version");
    // Nothing is converted: with layout version 2, a stored 1, a text "2" or no version at all
    // means starting from empty.
    if (version == stored.end() || !version->is_number_integer() || *version != *_layout.version) return;
  }
  if (_layout.sections.empty()) {
    copy_entries(stored, _document);
    return;
  }
  // Stored sections that the layout does not list are not taken over and are gone after the next
  // save.
  for (const std::string& name : _layout.sections) {
    const auto found = stored.find(name);
    if (found != stored.end()) copy_entries(*found, _document[name]);
  }
}

}  // namespace varnholt
