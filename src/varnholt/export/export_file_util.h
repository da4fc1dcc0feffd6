#pragma once
// File helpers shared by the exporters: files and folders written under a temporary
// name (see atomic_file.h), flushed to disk and renamed into place, alone or staged
// together; the content signature over canonical JSON. The exporters' state files are
// JSON files (json_file.h).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "varnholt/common/atomic_file.h"
#include "varnholt/common/json_file.h"

namespace varnholt {

// A finished temporary file or folder beside its target, not yet flushed to disk nor
// renamed: what a writer hands over for a later, shared commit (see StagedFiles).
struct PendingRename {
  std::filesystem::path temp;
  std::filesystem::path target;
  bool folder = false;
  // The files whose data must reach the disk before the rename, and their size.
  std::vector<std::filesystem::path> files;
  std::uint64_t bytes = 0;
};

// Flushes the data of each file to disk (fdatasync), in order.
void flush_to_disk(const std::vector<std::filesystem::path>& files);
// Renames a flushed temporary to its target. A folder cannot be renamed over a full one:
// an existing target folder is moved aside first and removed once the new one is in place.
void put_in_place(const PendingRename& pending);

// Writes one file through an AtomicFile, renamed over the target by commit(), so an
// interrupted run never leaves a truncated file under the final name; dropped before
// commit() or release(), it removes its temporary file. Output is collected in a large
// buffer that callers may append to directly.
class AtomicFileWriter {
 public:
  // The directory of `path` must exist. Throws std::filesystem::filesystem_error.
  explicit AtomicFileWriter(std::filesystem::path path);

  void write(std::string_view data);
  // The pending output; after appending to it, call flush_if_full().
  std::string& buffer() { return _buffer; }
  void flush_if_full();
  // The modification time (milliseconds since the epoch) the file gets when it is
  // finished; 0 (the default) leaves the time of writing.
  void set_modification_time(std::int64_t time_ms) { _time_ms = time_ms; }
  // Writes what is pending and commits the file (AtomicFile::commit).
  void commit();
  // Writes what is pending, starts its way to disk and closes it, handing the temporary
  // file over to the caller (who flushes and renames it later).
  PendingRename release();

 private:
  void flush();
  // Writes `data` at the end of the file and starts its way to disk.
  void write_out(std::string_view data);
  // Writes what is pending and sets the time; the file stays open.
  void finish();

  AtomicFile _file;
  std::string _buffer;
  std::uint64_t _written = 0;
  std::int64_t _time_ms = 0;
};

// Writes one folder whole: its files go into a temporary folder beside it, which
// commit() renames into place, so the folder is complete or absent, never partial.
class AtomicFolderWriter {
 public:
  // The parent of `path` must exist. Throws std::filesystem::filesystem_error.
  explicit AtomicFolderWriter(std::filesystem::path path);
  // Removes the temporary folder unless commit() or release() has run.
  ~AtomicFolderWriter();
  AtomicFolderWriter(const AtomicFolderWriter&) = delete;
  AtomicFolderWriter& operator=(const AtomicFolderWriter&) = delete;

  // Writes the file `name` (no folders) with `data` and the modification time `time_ms`
  // (0: the time of writing); a second file of the same name replaces the first.
  void write_file(const std::string& name, std::string_view data, std::int64_t time_ms = 0);
  // Flushes the files to disk and renames the folder into place. A folder that exists
  // there is moved aside first and then removed with its content.
  void commit();
  // Hands the unflushed temporary folder over to the caller (see AtomicFileWriter::release).
  PendingRename release();

 private:
  std::filesystem::path _path;
  std::filesystem::path _temp_path;
  std::vector<std::filesystem::path> _files;
  std::uint64_t _bytes = 0;
  bool _released = false;
};

// remove_stale_temporaries for one tree, run the first time it is asked for.
class StaleTemporaries {
 public:
  StaleTemporaries(std::filesystem::path root, int max_depth) : _root(std::move(root)), _max_depth(max_depth) {}
  void remove_once();

 private:
  std::filesystem::path _root;
  int _max_depth;
  bool _done = false;
};

// The JSON text with keys sorted at every level, ", " and ": " as separators, no
// indentation and non-ASCII characters as they are.
std::string canonical_json(const nlohmann::json& value);
// SHA-256 in lowercase hexadecimal of canonical_json(payload).
std::string content_signature(const nlohmann::json& payload);

}  // namespace varnholt
