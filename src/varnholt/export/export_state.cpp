#include "varnholt/export/export_state.h"

#include <system_error>

#include "varnholt/common/log_util.h"
#include "varnholt/common/path_util.h"
#include "varnholt/export/export_file_util.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// The object entries of `source` into `target`; anything else counts as absent.
void copy_entries(const ordered_json& source, ordered_json& target) {
  if (!source.is_object()) return;
  for (const auto& [key, entry] : source.items()) {
    if (entry.is_object()) target[key] = entry;
  }
}

bool exists_no_follow(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

}  // namespace

ExportState::ExportState(fs::path file, fs::path tree, ExportStateLayout layout, std::string logger_name)
    : _file(std::move(file)), _tree(std::move(tree)), _layout(std::move(layout)), _logger_name(std::move(logger_name)) {}

const ordered_json* ExportState::find(std::string_view section_name, const std::string& key) {
  const ordered_json& entries = section(section_name);
  const auto found = entries.find(key);
  return found == entries.end() ? nullptr : &*found;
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
  section(section_name)[key] = std::move(entry);
  _changed = true;
}

void ExportState::erase(std::string_view section_name, const std::string& key) {
  if (section(section_name).erase(key) > 0) _changed = true;
}

void ExportState::for_each_key(std::string_view section_name, const std::function<void(const std::string&)>& visit) {
  for (const auto& item : section(section_name).items()) visit(item.key());
}

bool ExportState::recorded_by_other(std::string_view section_name, const std::string& path, const std::string& key) {
  for (const auto& [other_key, entry] : section(section_name).items()) {
    if (other_key == key) continue;
    const auto found = entry.find("path");
    if (found != entry.end() && found->is_string() && found->get_ref<const std::string&>() == path) return true;
  }
  return false;
}

void ExportState::save() {
  load();
  fs::create_directories(_file.parent_path());
  write_json_file(_file, _document);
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
  const bool removed = folder ? fs::remove_all(path, error) != static_cast<std::uintmax_t>(-1) : fs::remove(path, error);
  if (!removed || error) get_logger(_logger_name).debug(std::string(failure_message) + path.string());
}

ordered_json& ExportState::section(std::string_view name) {
  load();
  return _layout.sections.empty() ? _document : _document[std::string(name)];
}

void ExportState::load() {
  if (_loaded) return;
  _loaded = true;
  _document = ordered_json::object();
  if (_layout.version) _document["version"] = *_layout.version;
  for (const std::string& name : _layout.sections) _document[name] = ordered_json::object();

  const ordered_json stored = read_json_file(_file);
  if (!stored.is_object()) return;
  if (_layout.version) {
    const auto version = stored.find("version");
    if (version == stored.end() || !version->is_number_integer() || *version != *_layout.version) return;
  }
  if (_layout.sections.empty()) {
    copy_entries(stored, _document);
    return;
  }
  for (const std::string& name : _layout.sections) {
    const auto found = stored.find(name);
    if (found != stored.end()) copy_entries(*found, _document[name]);
  }
}

}  // namespace varnholt
