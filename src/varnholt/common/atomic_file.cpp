/*
 * Replaces files so that a reader sees the old or the new content, not a half-written one. Data
 * goes to a temporary in the target's folder, is flushed, then renamed over the target, and the
 * folder is flushed last. An AtomicFile is written to and then ended by commit or release;
 * otherwise its destructor removes the temporary. Temporaries left by processes that have ended
 * are found by the process id in their name.
 */
#include "varnholt/common/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace varnholt {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view TEMP_PREFIX = ".varnholt-";
constexpr std::string_view TEMP_SUFFIX = ".tmp";

// The default reads errno at the call, so a caller that makes other system calls first has to save
// it and pass it in.
[[noreturn]] void throw_errno(const std::string& what, const fs::path& path, int error = errno) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Whether a temporary of this name may belong to a running process.
bool may_be_in_use(std::string_view name) {
  // Foreign names count as in use, which keeps them from being deleted.
  if (!name.starts_with(TEMP_PREFIX) || !name.ends_with(TEMP_SUFFIX)) return true;
  const std::string_view middle =
      name.substr(TEMP_PREFIX.size(), name.size() - TEMP_PREFIX.size() - TEMP_SUFFIX.size());
  const auto dash = middle.find('-');
  if (dash == std::string_view::npos) return false;  // an older name without a process id
  pid_t pid = 0;
  // In "1234-00ab" the number must reach right up to the dash. Zero and negative ids are refused
  // because kill would take them for process groups.
  const auto [end, error] = std::from_chars(middle.data(), middle.data() + dash, pid);
  if (error != std::errc() || end != middle.data() + dash || pid <= 0) return false;
  // Signal 0 only tests for existence; EPERM means the process exists but belongs to someone else.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Creates `path`, which must not exist yet, for writing; -1 with errno when it cannot.
int create_new_file(const fs::path& path, FileAccess access) {
  const mode_t mode = access == FileAccess::owner_only ? S_IRUSR | S_IWUSR : 0666;
  // O_EXCL makes an existing name, even a dangling link, fail with EEXIST, which the retry in the
  // constructor relies on.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  // The umask may have taken away what the owner needs.
  if (fd < 0 || access != FileAccess::owner_only || ::fchmod(fd, mode) == 0) return fd;
  const int error = errno;
  ::close(fd);
  ::unlink(path.c_str());
  throw_errno("Cannot restrict the permissions", path, error);
}

// Flushes the open file (or folder) to disk and closes it, also when this throws.
void sync_and_close(int fd, const fs::path& path) {
  // The close runs even after a failed flush, and the flush's error is saved because it is the one
  // reported.
  const bool synced = ::fsync(fd) == 0;
  const int sync_error = errno;
  const bool closed = ::close(fd) == 0;
  if (synced && closed) return;
  throw_errno("Cannot flush to disk", path, synced ? errno : sync_error);
}

// Flushes the entries of the folder of `target` to disk, so that a rename there lasts.
void sync_folder_of(const fs::path& target) {
  // A bare file name has an empty parent path, which open would reject.
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_errno("Cannot open folder", folder);
  sync_and_close(fd, folder);
}

void rename_into_place(const fs::path& from, const fs::path& to, Replace replace) {
  if (replace == Replace::existing) {
    if (::rename(from.c_str(), to.c_str()) != 0) throw_errno("Cannot rename", to);
    return;
  }
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno != EINVAL && errno != ENOSYS) throw_errno("Cannot rename", to);
  // Some file systems cannot rename without replacing: check first, then rename.
  std::error_code error;
  // symlink_status does not follow links, so a dangling link also counts as existing. The error
  // matches the one renameat2 gives.
  if (fs::exists(fs::symlink_status(to, error))) throw_errno("Cannot rename", to, EEXIST);
  rename_into_place(from, to, Replace::existing);
}

}  // namespace

fs::path temporary_path_beside(const fs::path& target) {
  static thread_local std::mt19937_64 random(std::random_device{}());
  // The same folder means the same file system, which rename needs.
  return target.parent_path() / fmt::format("{}{}-{:016x}{}", TEMP_PREFIX, ::getpid(), random(), TEMP_SUFFIX);
}

void write_fully(int fd, std::string_view data, const fs::path& path) {
  std::size_t written = 0;
  while (written < data.size()) {
    // write may take only part: if 4 of 10 bytes go out, the next round sends the remaining 6 from
    // offset 4.
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("Cannot write file", path);
    }
    written += static_cast<std::size_t>(n);
  }
}

void remove_stale_temporaries(const fs::path& root, int max_depth) {
  std::error_code error;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(TEMP_PREFIX) && name.ends_with(TEMP_SUFFIX) && !may_be_in_use(name)) {
      // Keeps the iterator from descending into a folder that is about to be deleted.
      it.disable_recursion_pending();
      fs::remove_all(it->path(), error);
      // A failed removal must not end the loop, whose condition tests the same error.
      error.clear();
      continue;
    }
    // Entries directly in root have depth 0, so a max_depth of 1 looks at those alone.
    if (it.depth() + 1 >= max_depth) it.disable_recursion_pending();
  }
}

AtomicFile::AtomicFile(fs::path target, FileAccess access) : _target(std::move(target)) {
  // A name already taken leads to another random one; other errors are final.
  for (;;) {
    _temp = temporary_path_beside(_target);
    _fd = create_new_file(_temp, access);
    if (_fd >= 0) break;
    if (errno != EEXIST) throw_errno("Cannot create file", _temp);
  }
}

// The caller chooses the temporary's name here, so a leftover of that name is unlinked first;
// otherwise the exclusive create would fail.
AtomicFile::AtomicFile(fs::path target, fs::path temp, FileAccess access)
    : _target(std::move(target)), _temp(std::move(temp)) {
  ::unlink(_temp.c_str());
  _fd = create_new_file(_temp, access);
  if (_fd < 0) throw_errno("Cannot create file", _temp);
}

AtomicFile::~AtomicFile() { discard(); }

// Both members are reset as they are used, so a repeated call does nothing.
void AtomicFile::discard() noexcept {
  if (_fd >= 0) ::close(std::exchange(_fd, -1));
  if (std::exchange(_owned, false)) ::unlink(_temp.c_str());
}

void AtomicFile::write(std::string_view data) { write_fully(_fd, data, _temp); }

void AtomicFile::commit(Replace replace) {
  try {
    // The descriptor is given up beforehand because sync_and_close closes it even when it throws;
    // discard would otherwise close it twice.
    sync_and_close(std::exchange(_fd, -1), _temp);
    rename_into_place(_temp, _target, replace);
  } catch (...) {
    discard();
    throw;
  }
  // The temporary's name is gone after the rename, so there is nothing left to unlink. If the
  // folder flush below throws, the new file is already in place.
  _owned = false;
  sync_folder_of(_target);
}

// Closes without flushing to disk or renaming. From then on the caller owns the file at the
// returned path.
fs::path AtomicFile::release() {
  if (::close(std::exchange(_fd, -1)) != 0) {
    const int error = errno;
    discard();
    throw_errno("Cannot write file", _temp, error);
  }
  _owned = false;
  return _temp;
}

// If the write throws, the destructor removes the temporary and the old file stays as it was.
void write_file_atomically(const fs::path& path, std::string_view data) {
  AtomicFile file(path);
  file.write(data);
  file.commit();
}

}  // namespace varnholt
