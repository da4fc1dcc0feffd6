#pragma once
// The writer lock of a database: one sync (or forced re-initialisation) per database file
// at a time, across processes and threads. It is an flock on "<database>.lock" beside the
// database: the kernel drops it when its descriptor closes, so a killed process never
// leaves the database locked, and it stays clear of SQLite's own locks on the file.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "varnholt/common/varnholt_error.h"

namespace varnholt {

// Another run still held the lock when the wait ended.
class DatabaseBusyError : public VarnholtError {
 public:
  using VarnholtError::VarnholtError;
};

// The lock file beside the database: "<database>.lock".
std::filesystem::path database_lock_path(const std::filesystem::path& database_path);

// Holds the lock until destroyed. Movable, not copyable.
class DatabaseLock {
 public:
  // Takes the lock at once, or returns empty when another run holds it. Creates the lock
  // file (owner read/write only) when missing; throws VarnholtError when it cannot.
  static std::optional<DatabaseLock> try_acquire(const std::filesystem::path& database_path);
  // Takes the lock, waiting up to `wait` for another run to end; `on_wait` is called
  // once, before waiting. Throws DatabaseBusyError when the wait ends first.
  static DatabaseLock acquire(const std::filesystem::path& database_path, std::chrono::milliseconds wait,
                              const std::function<void()>& on_wait = {});

  ~DatabaseLock();
  DatabaseLock(DatabaseLock&& other) noexcept;
  DatabaseLock& operator=(DatabaseLock&& other) noexcept;
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;

 private:
  explicit DatabaseLock(int fd) : _fd(fd) {}
  // The open lock file; closing it releases the lock.
  int _fd = -1;
};

}  // namespace varnholt
