#pragma once
// A file written under a temporary name beside its target and renamed over it only once
// it is complete and on disk, so that a reader, a crash or a kill finds the old file or
// the whole new one, never a part. Also the names of such temporaries and the removal of
// those that ended runs left behind.

#include <filesystem>
#include <string_view>

namespace varnholt {

// Who may read a file made through AtomicFile.
enum class FileAccess {
  usual,       // what the umask allows of 0666
  owner_only,  // 0600 whatever the umask, for files that hold secrets
};

// What AtomicFile::commit does when something is at the target already.
enum class Replace {
  existing,  // takes its place
  never,     // leaves it and fails
};

// ".varnholt-<pid>-<random>.tmp" in the folder of `target`: short, so that a target of the
// longest allowed name still has a valid temporary, and with the writer's process id, so
// that remove_stale_temporaries can tell the leftovers of a process that has ended.
std::filesystem::path temporary_path_beside(const std::filesystem::path& target);

// Writes all of `data` to the open file `fd` (`path` names it in errors). Throws
// std::filesystem::filesystem_error.
void write_fully(int fd, std::string_view data, const std::filesystem::path& path);

// Removes the temporaries named by temporary_path_beside that runs which have ended
// (killed, crashed) left in `root` and in its folders down to `max_depth` levels (1:
// `root` itself only). Temporaries of running processes, this one included, stay;
// symbolic links are not followed; a missing `root` is no error.
void remove_stale_temporaries(const std::filesystem::path& root, int max_depth);

// One new file on its way to its target. Every failure throws
// std::filesystem::filesystem_error and removes the temporary file.
class AtomicFile {
 public:
  // Creates the temporary named by temporary_path_beside. The folder of `target` must exist.
  explicit AtomicFile(std::filesystem::path target, FileAccess access = FileAccess::usual);
  // Creates the temporary at the fixed path `temp` in the folder of `target`, in place of
  // whatever a killed run left there; for writers whose leftovers nobody else removes.
  AtomicFile(std::filesystem::path target, std::filesystem::path temp, FileAccess access);
  // Removes the temporary unless commit() or release() has run.
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  const std::filesystem::path& target() const { return _target; }
  const std::filesystem::path& temp_path() const { return _temp; }
  // The open temporary, for what write() does not do (file times, write-back hints) and
  // for writers that write it through a path of their own while it stays open. Valid
  // until commit() or release().
  int fd() const { return _fd; }

  void write(std::string_view data);
  // Flushes the temporary to disk, closes it, renames it to the target and flushes the
  // folder's entry. With Replace::never, fails with std::errc::file_exists when
  // anything is at the target, which stays as it is.
  void commit(Replace replace = Replace::existing);
  // Closes the temporary without flushing it and hands it over: from now on the caller
  // renames or removes it.
  std::filesystem::path release();

 private:
  // Closes the temporary (if open) and removes it.
  void discard() noexcept;

  std::filesystem::path _target;
  std::filesystem::path _temp;
  int _fd = -1;
  // Whether the temporary is still this object's to remove.
  bool _owned = true;
};

// Replaces the file at `path` with `data` through an AtomicFile.
void write_file_atomically(const std::filesystem::path& path, std::string_view data);

}  // namespace varnholt
