/*
 * Turns arbitrary titles and attachment names into names fit for the disk, and sequences of them
 * into paths below one base directory. The free functions work on strings alone: bad characters
 * are replaced first, then the result is cut to the byte limit. SafePath applies them level by
 * level, with resolve and parent_of calling each other until the base directory is reached. It
 * remembers resolved directories by their raw names, so later calls with the same names land in
 * the same place.
 */
#include "varnholt/export/safe_names.h"

#include <algorithm>
#include <optional>

#include "varnholt/common/ascii_util.h"
#include "varnholt/common/utf8_util.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;

// Besides these, every ASCII control character is bad: terminals and file managers would
// act on an ESC or BEL in a name.
constexpr std::string_view BAD_CHARACTERS = "<>:\"/\\|?*";
constexpr std::string_view ASSET_BAD_CHARACTERS = "()[]{}#%&+";
constexpr std::string_view ASSET_STRIP = " ._";

// The stem rules of attachment names: white space runs and bracket-like characters
// become "_", runs of "_" collapse, blanks, dots and "_" leave both ends.
std::string clean_asset_stem(std::string_view stem) {
  // For example, "My  file (1)" grows to "My_file_1_", since a second "_" in a row is dropped, and
  // the final strip leaves "My_file_1".
  std::string out;
  for (std::size_t pos = 0; pos < stem.size();) {
    const auto decoded = decode_utf8_char(stem, pos);
    const std::size_t length = decoded ? decoded->length : 1;
    // The listed characters are all ASCII, so testing the first byte of a longer UTF-8 sequence
    // cannot match by accident.
    const bool replaced = (decoded && is_unicode_space(decoded->code_point)) ||
                          ASSET_BAD_CHARACTERS.find(stem[pos]) != std::string_view::npos;
    if (replaced || stem[pos] == '_') {
      if (out.empty() || out.back() != '_') out.push_back('_');
    } else {
      out.append(stem.substr(pos, length));
    }
    pos += length;
  }
  const auto first = out.find_first_not_of(ASSET_STRIP);
  // A stem of nothing but blanks, dots and "_" comes back empty; the caller then puts a fixed word
  // in its place.
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of(ASSET_STRIP) - first + 1);
}

// symlink_status looks at the link itself, so a dangling link counts as taken too.
bool path_exists(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }

std::string replace_bad_characters(std::string text) {
  const auto is_bad = [](char c) { return is_ascii_control(c) || BAD_CHARACTERS.find(c) != std::string_view::npos; };
  std::replace_if(text.begin(), text.end(), is_bad, '_');
  return text;
}

// The name itself, or the first " (n)" variant of it that does not exist in `directory`.
std::string get_non_existant_name(const fs::path& directory, const std::string& name,
                                  const SafePath::ExistsCheck& exists) {
  if (!exists(directory / name)) return name;
  for (std::size_t n = 1;; ++n) {
    // The number goes into the original name, not into the last candidate: "a.txt" leads to "a
    // (1).txt" and then "a (2).txt".
    std::string candidate = numbered_file_name(name, n);
    if (!exists(directory / candidate)) return candidate;
  }
}

}  // namespace

std::string keyed_file_name(std::string_view file_name, std::string_view key) {
  // Counts code points and not bytes, so the cut does not split a character; an undecodable byte
  // counts as one. "scan.pdf" with the key "0123456789" gives "scan_01234567.pdf".
  std::size_t end = 0;
  for (int characters = 0; characters < 8 && end < key.size(); ++characters) {
    const auto decoded = decode_utf8_char(key, end);
    end += decoded ? decoded->length : 1;
  }
  const NameParts parts = split_extension(file_name);
  std::string suffix = "_";
  suffix.append(replace_bad_characters(std::string(key.substr(0, end)))).append(parts.extension);
  return name_with_suffix(parts.stem, suffix);
}

std::string numbered_file_name(std::string_view file_name, std::size_t n) {
  const NameParts parts = split_extension(file_name);
  // For a 255-byte name ending in ".pdf" and n = 1, the suffix " (1).pdf" takes 8 bytes, so the
  // stem is cut to at most 247.
  return name_with_suffix(parts.stem, " (" + std::to_string(n) + ")" + parts.extension);
}

NameParts split_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  // ".profile", "name." and "name" all count as having no extension, while "a.tar.gz" splits into
  // "a.tar" and ".gz".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {std::string(name), ""};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::string trim_fs_name(std::string_view name, std::size_t max_bytes) {
  if (name.size() <= max_bytes) return std::string(name);
  const NameParts parts = split_extension(name);
  // A dot early in a long title ("v1." and a long text) makes no extension worth keeping.
  if (parts.extension.size() >= max_bytes) return std::string(utf8_prefix(name, max_bytes));
  // The extension is shorter than max_bytes here, so the unsigned subtraction cannot wrap.
  return std::string(utf8_prefix(parts.stem, max_bytes - parts.extension.size())) + parts.extension;
}

std::string name_with_suffix(std::string_view stem, std::string_view suffix) {
  // Without the min, a suffix longer than the limit would wrap the unsigned subtraction to a huge
  // length; with it the stem becomes empty.
  std::string name(utf8_prefix(stem, MAX_FILE_NAME_LEN - std::min(MAX_FILE_NAME_LEN, suffix.size())));
  return name.append(suffix);
}

std::string sanitize_fs_name(std::string_view name) {
  std::string cleaned = trim_fs_name(replace_bad_characters(std::string(name)));
  // Neither the directory itself nor its parent: an empty name would be the former.
  if (cleaned == "." || cleaned == "..") std::replace(cleaned.begin(), cleaned.end(), '.', '_');
  if (cleaned.empty()) cleaned.push_back('_');
  return cleaned;
}

std::string sanitize_asset_fs_name(std::string_view name) {
  const NameParts parts = split_extension(sanitize_fs_name(name));
  std::string stem = clean_asset_stem(parts.stem);
  if (stem.empty()) stem = "asset";
  // Trimmed a second time because "asset" can be longer than the stem it replaces.
  return trim_fs_name(stem + parts.extension);
}

SafePath::SafePath(fs::path base_dir, bool overwrite, ExistsCheck exists)
    : _main_base_dir(std::move(base_dir)), _overwrite(overwrite), _exists(exists ? std::move(exists) : path_exists) {}

// File paths are not cached: without overwrite, the same names give a new number only once the
// earlier path counts as taken by _exists.
fs::path SafePath::get_file(const std::vector<std::string>& names) { return resolve(names, false, _overwrite); }

fs::path SafePath::get(const std::vector<std::string>& names) { return resolve(names, true, _overwrite); }

fs::path SafePath::parent_of(const std::vector<std::string>& names) {
  // Parents are resolved with overwrite on, whatever the setting, so an existing directory is
  // reused and not numbered. If get has already cached a numbered directory for the same names,
  // the cache answers first and that one is used.
  if (names.size() > 1) return resolve({names.begin(), names.end() - 1}, true, true);
  if (!fs::is_directory(_main_base_dir)) fs::create_directories(_main_base_dir);
  return _main_base_dir;
}

fs::path SafePath::resolve(const std::vector<std::string>& names, bool is_directory, bool overwrite) {
  if (is_directory) {
    // The key holds the raw names, so "a:b" and "a?b" are separate entries although both are
    // cleaned to "a_b".
    if (const auto cached = _safe_paths.find(names); cached != _safe_paths.end()) return cached->second;
  }
  const fs::path parent = parent_of(names);
  std::string name = sanitize_fs_name(names.back());
  if (!overwrite) name = get_non_existant_name(parent, name, _exists);
  fs::path path = parent / name;
  if (is_directory) {
    if (!fs::is_directory(path)) fs::create_directory(path);
    // Stored only once the directory is there, so a failed creation leaves no entry behind.
    _safe_paths.emplace(names, path);
  }
  return path;
}

}  // namespace varnholt
