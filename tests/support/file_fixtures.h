#pragma once
// Test helper: whole files written and read as bytes, the files of a tree with their
// contents, and the XML check of written files.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>

namespace varnholt::testing {

// Writes `content` to `path`, making its parent directories.
inline void write_text(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream input(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>());
}

// Every regular file below `root`, relative, with "/" separators; empty when `root` is missing.
inline std::set<std::string> list_files(const std::filesystem::path& root) {
  std::set<std::string> files;
  if (!std::filesystem::exists(root)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files.insert(std::filesystem::relative(entry.path(), root).generic_string());
  }
  return files;
}

// The names of the entries of one directory (files and folders); empty when it is missing.
inline std::set<std::string> files_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  if (!std::filesystem::exists(dir)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Whether xmllint reads the file as well-formed XML (without fetching the DTD).
inline bool is_well_formed_xml(const std::filesystem::path& path) {
  return std::system(("xmllint --noout --nonet '" + path.string() + "' 2>/dev/null").c_str()) == 0;
}

// Every regular file below `root` by relative path ("/" separators) with its content, in
// which each occurrence of `root` itself is written as "<root>", so that two trees
// written to different places compare equal.
inline std::map<std::string, std::string> read_tree(const std::filesystem::path& root) {
  std::map<std::string, std::string> tree;
  const std::string root_text = root.string();
  for (const std::string& file : list_files(root)) {
    std::string content = read_text(root / file);
    for (std::size_t pos = content.find(root_text); pos != std::string::npos; pos = content.find(root_text, pos)) {
      content.replace(pos, root_text.size(), "<root>");
    }
    tree.emplace(file, std::move(content));
  }
  return tree;
}

}  // namespace varnholt::testing
