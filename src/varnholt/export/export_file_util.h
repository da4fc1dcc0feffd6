#pragma once
// Writing export files so that a crash never leaves a half-written one, and the
// tolerant reading of the JSON files the exporters keep beside their output.

#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

namespace varnholt {

// Writes `bytes` to a new file beside `path` and renames it over `path`. The parent
// directory must exist. Throws std::filesystem::filesystem_error on failure, leaving
// any earlier file at `path` as it was.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// The JSON value in `path`; null when the file is missing, unreadable or not JSON.
nlohmann::ordered_json read_json_tolerantly(const std::filesystem::path& path);

// Writes `value` (keys in their order) as UTF-8 JSON with two-space indentation and non-ASCII characters as
// they are (invalid UTF-8 becomes U+FFFD), atomically.
void write_json_file(const std::filesystem::path& path, const nlohmann::ordered_json& value);

}  // namespace varnholt
