/*
 * Keeps a list of finished temporaries and the names they are to take. Files and folders alike end
 * up in the private add, which also updates the target set and the totals. exists consults that
 * set before the disk, and commit works through the list in two passes, flushing and then
 * renaming.
 */
#include "varnholt/export/staged_files.h"

#include <system_error>
#include <utility>

namespace varnholt {
namespace {

namespace fs = std::filesystem;

void remove_temporary(const PendingRename& pending) {
  // The error is dropped because this runs in the destructor, where a throw would end the program.
  std::error_code error;
  fs::remove_all(pending.temp, error);
}

}  // namespace

StagedFiles::~StagedFiles() {
  for (const PendingRename& pending : _pending) remove_temporary(pending);
}

void StagedFiles::write_file(const fs::path& path, std::string_view data, std::int64_t time_ms) {
  AtomicFileWriter writer(path);
  writer.write(data);
  writer.set_modification_time(time_ms);
  add(writer);
}

void StagedFiles::add(AtomicFileWriter& writer) { add(writer.release()); }

void StagedFiles::add(AtomicFolderWriter& writer) { add(writer.release()); }

void StagedFiles::add(PendingRename pending) {
  _targets.insert(pending.target);
  _file_count += pending.files.size();
  _byte_count += pending.bytes;
  _pending.push_back(std::move(pending));
}

bool StagedFiles::exists(const fs::path& path) const {
  if (_targets.contains(path)) return true;
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

void StagedFiles::commit() {
  // All flushes come before the first rename, so a failure here leaves every target untouched.
  for (const PendingRename& pending : _pending) flush_to_disk(pending.files);
  std::size_t done = 0;
  try {
    for (; done < _pending.size(); ++done) put_in_place(_pending[done]);
  } catch (...) {
    // Drops the entries already in place; the rest stay pending, so the destructor still removes
    // their temporaries.
    _pending.erase(_pending.begin(), _pending.begin() + static_cast<std::ptrdiff_t>(done));
    throw;
  }
  _pending.clear();
  _targets.clear();
  _file_count = 0;
  _byte_count = 0;
}

}  // namespace varnholt
