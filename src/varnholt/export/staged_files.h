#pragma once
// Finished export files and folders that wait, under temporary names beside their
// targets, to be put in place together. One commit flushes them all to disk and only
// then renames each into place: the flushes of many files share the disk's work, and a
// kill still never leaves a partial file under a final name.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string_view>
#include <vector>

#include "varnholt/export/export_file_util.h"

namespace varnholt {

class StagedFiles {
 public:
  StagedFiles() = default;
  // Removes the temporaries of whatever was not committed.
  ~StagedFiles();
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;

  // Stages `data` as the new content of `path`, whose directory must exist, with the
  // modification time `time_ms` (0: the time of writing).
  void write_file(const std::filesystem::path& path, std::string_view data, std::int64_t time_ms = 0);
  // Stages what a writer has finished; the writer must not be used afterwards.
  void add(AtomicFileWriter& writer);
  void add(AtomicFolderWriter& writer);

  // Whether `path` is staged or exists on disk (links not followed): every decision
  // that looks at the disk sees staged files as if they were in place already.
  bool exists(const std::filesystem::path& path) const;
  bool empty() const { return _pending.empty(); }
  // Files waiting to be flushed, and their bytes.
  std::size_t file_count() const { return _file_count; }
  std::uint64_t byte_count() const { return _byte_count; }

  // Flushes every staged file to disk, then renames each into place in staging order (a
  // later stage of one target wins). Nothing is renamed when a flush fails.
  void commit();

 private:
  void add(PendingRename pending);

  std::vector<PendingRename> _pending;
  std::set<std::filesystem::path> _targets;
  std::size_t _file_count = 0;
  std::uint64_t _byte_count = 0;
};

}  // namespace varnholt
