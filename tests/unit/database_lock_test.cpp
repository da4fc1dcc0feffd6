#include "varnholt/storage/database_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "../support/storage_fixtures.h"

namespace varnholt {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

TEST(DatabaseLock, OneHolderAtATimeEvenWithinOneProcess) {
  TempDir dir;
  const auto db = dir / "varnholt.db";
  {
    std::optional<DatabaseLock> first = DatabaseLock::try_acquire(db);
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(DatabaseLock::try_acquire(db).has_value());
    // Another database in the same folder has its own lock.
    EXPECT_TRUE(DatabaseLock::try_acquire(dir / "other.db").has_value());

    // Moving the lock keeps it held.
    DatabaseLock moved = std::move(*first);
    first.reset();
    EXPECT_FALSE(DatabaseLock::try_acquire(db).has_value());
  }
  EXPECT_TRUE(DatabaseLock::try_acquire(db).has_value());

  struct stat info {};
  ASSERT_EQ(stat(database_lock_path(db).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  EXPECT_EQ(database_lock_path(db), dir / "varnholt.db.lock");
}

TEST(DatabaseLock, WaitEndsWithTheBusyErrorOrWithTheLockOnceFreed) {
  TempDir dir;
  const auto db = dir / "varnholt.db";
  auto holder = std::make_optional(*DatabaseLock::try_acquire(db));  // moved in

  int waits = 0;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(DatabaseLock::acquire(db, 300ms, [&] { ++waits; }), DatabaseBusyError);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(waits, 1);

  std::thread release([&] {
    std::this_thread::sleep_for(200ms);
    holder.reset();
  });
  waits = 0;
  EXPECT_NO_THROW(DatabaseLock::acquire(db, 10s, [&] { ++waits; }));
  EXPECT_EQ(waits, 1);
  release.join();

  // Free at once: no wait is announced.
  waits = 0;
  EXPECT_NO_THROW(DatabaseLock::acquire(db, 0ms, [&] { ++waits; }));
  EXPECT_EQ(waits, 0);
}

TEST(DatabaseLock, KilledHolderLeavesNoLockBehind) {
  TempDir dir;
  const auto db = dir / "varnholt.db";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = DatabaseLock::try_acquire(db);
    const char byte = lock ? 'y' : 'n';
    (void)!write(ready[1], &byte, 1);
    pause();
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  EXPECT_FALSE(DatabaseLock::try_acquire(db).has_value());
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  EXPECT_TRUE(DatabaseLock::try_acquire(db).has_value());
}

TEST(DatabaseLock, SymlinkedLockFileIsRefused) {
  TempDir dir;
  const auto db = dir / "varnholt.db";
  std::filesystem::create_symlink(dir / "elsewhere", database_lock_path(db));
  EXPECT_THROW(DatabaseLock::try_acquire(db), VarnholtError);
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

}  // namespace
}  // namespace varnholt
