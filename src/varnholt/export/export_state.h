#pragma once
// The state file that an exporter keeps for only-modified mode: entries such as
// {"path", "signature"} by key, grouped in named sections, read tolerantly on first need
// and written atomically; and the removal of files that entries recorded, kept inside
// the exporter's own tree.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

namespace varnholt {

// The top level of a state file.
struct ExportStateLayout {
  // Written first as "version"; a file without this version is read as empty.
  std::optional<int> version;
  // The section names in file order; none: the top-level object is the only section,
  // named "".
  std::vector<std::string> sections;
};

class ExportState {
 public:
  // `file` is the state file (not read before the first lookup); `tree` is the folder
  // strictly below which recorded paths may be deleted; debug lines go to the logger
  // `logger_name`.
  ExportState(std::filesystem::path file, std::filesystem::path tree, ExportStateLayout layout,
              std::string logger_name);

  // The entry of `key` in `section`, null when absent. Valid until the entry is set again.
  const nlohmann::ordered_json* find(std::string_view section, const std::string& key);
  // A text member of that entry; absent when the entry or the member is missing or no text.
  std::optional<std::string> text(std::string_view section, const std::string& key, const char* member);
  // Sets (or replaces) the entry of `key`; a new key goes last.
  void set(std::string_view section, const std::string& key, nlohmann::ordered_json entry);
  // Removes the entry of `key`, if any.
  void erase(std::string_view section, const std::string& key);
  // Calls `visit` with each key of `section`, in file order; `visit` must not change the state.
  void for_each_key(std::string_view section, const std::function<void(const std::string&)>& visit);
  // Whether an entry of `section` other than the one of `key` records `path`.
  bool recorded_by_other(std::string_view section, const std::string& path, const std::string& key);

  // Writes the whole state: UTF-8 JSON indented by two spaces, non-ASCII as is, every
  // section present. Makes the file's folder when missing.
  void save();
  // save, when an entry was set since the state was loaded or saved.
  void save_changes();

  // Whether `path` lies strictly below the tree, so that this exporter may delete it.
  bool is_inside_tree(const std::filesystem::path& path) const;
  // Deletes a recorded file (or, for remove_recorded_folder, a folder with its content)
  // when it exists and lies inside the tree; a path outside is left alone. A failure
  // leaves it in place with the debug line `failure_message` followed by the path.
  void remove_recorded_file(const std::filesystem::path& path, std::string_view failure_message) const;
  void remove_recorded_folder(const std::filesystem::path& path, std::string_view failure_message) const;

 private:
  // Where each key's entry sits in its section, and which keys record each path, so that
  // lookups stay cheap in sections of tens of thousands of entries.
  struct SectionIndex {
    std::unordered_map<std::string, std::size_t> positions;
    std::unordered_map<std::string, std::unordered_set<std::string>> keys_by_path;
  };

  nlohmann::ordered_json& section(std::string_view name);
  nlohmann::ordered_json::object_t& entries(std::string_view name);
  // Made on first need, then kept in step by set and erase.
  SectionIndex& index(std::string_view name);
  static void forget_path(SectionIndex& index, const std::string& path, const std::string& key);
  void load();
  void remove_recorded(const std::filesystem::path& path, bool folder, std::string_view failure_message) const;

  std::filesystem::path _file;
  std::filesystem::path _tree;
  ExportStateLayout _layout;
  std::string _logger_name;
  // The whole document as it is written; loaded on first need.
  nlohmann::ordered_json _document;
  std::map<std::string, SectionIndex, std::less<>> _indexes;
  bool _loaded = false;
  bool _changed = false;
};

}  // namespace varnholt
