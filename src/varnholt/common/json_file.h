#pragma once
// JSON files that the program keeps for itself (export state, desktop settings): read
// tolerantly, written whole through a temporary file.

#include <filesystem>

#include <nlohmann/json.hpp>

namespace varnholt {

// The JSON value of a file; a missing, unreadable or malformed file, one that is not a
// regular file and one nested deeper than JSON_DEPTH_MAX (json_parse.h) give null.
nlohmann::ordered_json read_json_file(const std::filesystem::path& path);
// UTF-8 JSON indented by two spaces, non-ASCII as is, no final line feed; invalid UTF-8
// in strings is replaced. Written atomically (write_file_atomically).
void write_json_file(const std::filesystem::path& path, const nlohmann::ordered_json& value);

}  // namespace varnholt
