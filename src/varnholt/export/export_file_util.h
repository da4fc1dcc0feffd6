#pragma once
// File helpers shared by the exporters: files written under a temporary name and renamed
// into place, the content signature over canonical JSON, and tolerant JSON state files.

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace varnholt {

// Writes one file through a temporary file beside it, renamed over the target by commit(),
// so an interrupted run never leaves a truncated file under the final name. Output is
// collected in a large buffer that callers may append to directly.
class AtomicFileWriter {
 public:
  // The directory of `path` must exist. Throws std::filesystem::filesystem_error.
  explicit AtomicFileWriter(std::filesystem::path path);
  // Removes the temporary file unless commit() has run.
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  void write(std::string_view data);
  // The pending output; after appending to it, call flush_if_full().
  std::string& buffer() { return _buffer; }
  void flush_if_full();
  // Writes what is pending, closes the file and renames it to the target; with
  // `durable` the data reaches the disk before the rename and the rename after it.
  void commit(bool durable = false);

 private:
  void flush();

  std::filesystem::path _path;
  std::filesystem::path _temp_path;
  int _fd = -1;
  std::string _buffer;
};

// Replaces the file at `path` with `data` through AtomicFileWriter.
void write_file_atomically(const std::filesystem::path& path, std::string_view data, bool durable = false);

// The JSON text with keys sorted at every level, ", " and ": " as separators, no
// indentation and non-ASCII characters as they are.
std::string canonical_json(const nlohmann::json& value);
// SHA-256 in lowercase hexadecimal of canonical_json(payload).
std::string content_signature(const nlohmann::json& payload);

// The JSON value of a file; a missing, unreadable or malformed file gives null.
nlohmann::ordered_json read_json_file(const std::filesystem::path& path);
// UTF-8 JSON indented by two spaces, non-ASCII as is, no final line feed; invalid UTF-8
// in strings is replaced. Written atomically (`durable` as for AtomicFileWriter::commit).
void write_json_file(const std::filesystem::path& path, const nlohmann::ordered_json& value, bool durable = false);

}  // namespace varnholt
