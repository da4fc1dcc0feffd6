#pragma once
// Safe file-system names for everything the exporters put on disk: the cleaners for
// one name and the resolver of directory and file paths under one base directory.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace varnholt {

// The largest length of one name, in bytes of its UTF-8 form.
inline constexpr std::size_t MAX_FILE_NAME_LEN = 255;

// A name split at its last dot, when that dot is neither its first nor its last character.
struct NameParts {
  std::string stem;
  std::string extension;  // with the dot; empty when the name has none
};
NameParts split_extension(std::string_view name);

// Bad characters and ASCII control characters replaced by "_", trimmed to MAX_FILE_NAME_LEN as trim_fs_name
// does, "." and ".." made "_" and "__". Deterministic: never looks at the disk.
std::string sanitize_fs_name(std::string_view name);

// `name` within `max_bytes`, cut on code-point boundaries: the stem is shortened and the
// extension kept, unless the extension alone leaves no room for the stem; such a name
// counts as having no extension and is cut from its end.
std::string trim_fs_name(std::string_view name, std::size_t max_bytes = MAX_FILE_NAME_LEN);

// `stem` shortened so that `stem` + `suffix` fit into MAX_FILE_NAME_LEN, then `suffix`:
// the suffix (a GUID part, a number, an extension) always survives the trimming.
std::string name_with_suffix(std::string_view stem, std::string_view suffix);

// The stricter cleaning of attachment file names used in Markdown links: white space,
// brackets and "#%&+" become single "_" in the stem; an empty stem becomes "asset".
std::string sanitize_asset_fs_name(std::string_view name);

// `file_name` (already clean) with "_" and the first eight characters of `key` (bad
// characters replaced by "_") put before its extension, the stem trimmed to fit.
std::string keyed_file_name(std::string_view file_name, std::string_view key);
// `file_name` (already clean) with " (n)" put before its extension, the stem trimmed to fit.
std::string numbered_file_name(std::string_view file_name, std::size_t n);

// Resolves raw (uncleaned) name sequences to paths under one base directory, making the
// directories on the way. Without overwrite, a name that exists gets " (1)", " (2)", ...
// Not thread-safe; one run uses one resolver.
class SafePath {
 public:
  // Whether a path counts as taken when names are numbered.
  using ExistsCheck = std::function<bool(const std::filesystem::path&)>;

  // `exists` defaults to a look at the disk (links not followed).
  explicit SafePath(std::filesystem::path base_dir, bool overwrite = false, ExistsCheck exists = {});

  // The path of a file named by the last of `names` (non-empty) in the directories named
  // by the others; the directories are made, the file is not.
  std::filesystem::path get_file(const std::vector<std::string>& names);
  // The path of the directory named by `names` (non-empty), made when missing.
  std::filesystem::path get(const std::vector<std::string>& names);

  const std::filesystem::path& main_base_dir() const { return _main_base_dir; }

 private:
  std::filesystem::path resolve(const std::vector<std::string>& names, bool is_directory, bool overwrite);
  std::filesystem::path parent_of(const std::vector<std::string>& names);

  std::filesystem::path _main_base_dir;
  bool _overwrite;
  ExistsCheck _exists;
  // Directories already resolved, by their raw names, so a run reuses them.
  std::map<std::vector<std::string>, std::filesystem::path> _safe_paths;
};

}  // namespace varnholt
