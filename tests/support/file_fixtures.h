#pragma once
// Test helper: whole files written and read as bytes.

#include <filesystem>
#include <fstream>
#include <iterator>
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

}  // namespace varnholt::testing
