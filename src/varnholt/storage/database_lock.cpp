/*
 * Turns a lock file beside the database into an exclusive flock owned by an object. try_acquire
 * opens a new descriptor for each attempt and either hands it to a DatabaseLock or closes it, and
 * acquire repeats such attempts until a deadline. From then on the descriptor stands for the lock:
 * a move passes it on and leaves -1 behind, which the destructor ignores.
 */
#include "varnholt/storage/database_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace varnholt {
namespace fs = std::filesystem;
namespace {

constexpr auto POLL_INTERVAL = std::chrono::milliseconds(200);

int open_lock_file(const fs::path& lock_path) {
  // No symlink is followed: the file is created (or reused) exactly beside the database.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
  if (fd < 0) throw VarnholtError("Cannot open lock file " + lock_path.string() + ": " + std::strerror(errno));
  return fd;
}

}  // namespace

fs::path database_lock_path(const fs::path& database_path) { return fs::path(database_path.string() + ".lock"); }

std::optional<DatabaseLock> DatabaseLock::try_acquire(const fs::path& database_path) {
  const fs::path lock_path = database_lock_path(database_path);
  const int fd = open_lock_file(lock_path);
  // flock belongs to this open file description, so two threads of one process that
  // each open the file exclude each other too.
  int result;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return DatabaseLock(fd);
  // Saved first, since close may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (error == EWOULDBLOCK) return std::nullopt;
  throw VarnholtError("Cannot lock " + lock_path.string() + ": " + std::strerror(error));
}

DatabaseLock DatabaseLock::acquire(const fs::path& database_path, std::chrono::milliseconds wait,
                                   const std::function<void()>& on_wait) {
  if (auto lock = try_acquire(database_path)) return std::move(*lock);
  if (on_wait) on_wait();
  // Set after on_wait returns, so time spent there does not shorten the wait. A wait of zero goes
  // straight to the throw.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    // The last sleep is cut to the time left: a wait of 500 ms gives attempts after about 200, 400
    // and 500 ms.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        POLL_INTERVAL, deadline - std::chrono::steady_clock::now()));
    if (auto lock = try_acquire(database_path)) return std::move(*lock);
  }
  throw DatabaseBusyError("Database " + database_path.string() + " is locked by another run.");
}

DatabaseLock::~DatabaseLock() {
  if (_fd >= 0) ::close(_fd);
}

DatabaseLock::DatabaseLock(DatabaseLock&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}

DatabaseLock& DatabaseLock::operator=(DatabaseLock&& other) noexcept {
  // Without this check a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    if (_fd >= 0) ::close(_fd);
    _fd = std::exchange(other._fd, -1);
  }
  return *this;
}

}  // namespace varnholt
