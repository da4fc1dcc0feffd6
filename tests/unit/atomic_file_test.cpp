/*
 * Exercises the write-to-a-temporary-then-rename life cycle of AtomicFile on a real folder. A file
 * is opened for a target, filled, and then committed, released or dropped; the tests look at the
 * target and at the folder's listing after each of these ends. The listing matters as much as the
 * content, since it shows whether a temporary was left behind. The last test covers the clean-up
 * of temporaries whose process has ended.
 */
#include "varnholt/common/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "../support/file_fixtures.h"
#include "../support/temp_dir.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;
using testing::files_in;
using testing::read_text;

class AtomicFileTest : public ::testing::Test {
 protected:
  testing::TempDir _temp;
  // Must stay below _temp: members are initialized in the order of declaration, and this one reads
  // the path of the folder that _temp holds.
  const fs::path _dir = _temp.path();
};

// Sets the process's umask for one scope.
class Umask {
 public:
  // umask() returns the mask it replaces, which is the only way to learn the old one, so it is
  // kept here for the destructor.
  explicit Umask(mode_t mask) : _old(::umask(mask)) {}
  ~Umask() { ::umask(_old); }

 private:
  mode_t _old;
};

mode_t permissions(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // Drops the file type bits of st_mode and keeps the nine permission bits that the cases are
  // written in.
  return info.st_mode & 0777;
}

TEST_F(AtomicFileTest, TargetAppearsWholeOnlyWhenCommitted) {
  const fs::path target = _dir / "settings.json";
  std::ofstream(target) << "old complete file";
  {
    AtomicFile file(target);
    file.write("new but dropped");
    // Written data must not reach the target before commit(). Leaving the scope without a commit
    // then drops the temporary.
    EXPECT_EQ(read_text(target), "old complete file");
  }
  EXPECT_EQ(files_in(_dir), std::set<std::string>{"settings.json"});  // the temporary is gone

  AtomicFile file(target);
  file.write("new ");
  file.write("content");
  EXPECT_EQ(read_text(file.temp_path()), "new content");
  EXPECT_EQ(read_text(target), "old complete file");
  file.commit();
  EXPECT_EQ(read_text(target), "new content");
  EXPECT_EQ(files_in(_dir), std::set<std::string>{"settings.json"});
}

TEST_F(AtomicFileTest, AccessDecidesTheModeWhateverTheUmask) {
  // For usual access the expected mode is 0666 without the umask's bits: 022 gives 0644 and 077
  // gives 0600. For owner_only the mask has no influence.
  const struct {
    FileAccess access;
    mode_t umask;
    mode_t expected;
  } cases[] = {
      {FileAccess::usual, 022, 0644},
      {FileAccess::usual, 077, 0600},
      {FileAccess::owner_only, 0, 0600},
      {FileAccess::owner_only, 0277, 0600},  // a umask that would take the owner's writing away
  };
  for (const auto& c : cases) {
    const fs::path target = _dir / ("mode-" + std::to_string(c.umask) + "-" + std::to_string(int(c.access)));
    {
      // The mask has to be in place before the AtomicFile is constructed, because the temporary's
      // mode is checked right after that.
      Umask umask(c.umask);
      AtomicFile file(target, c.access);
      EXPECT_EQ(permissions(file.temp_path()), c.expected) << target;
      file.commit();
    }
    // Checked again under the restored mask, since the commit must carry the temporary's mode over
    // to the target.
    EXPECT_EQ(permissions(target), c.expected) << target;
  }
}

TEST_F(AtomicFileTest, NeverReplaceLeavesWhatIsThereAndRemovesTheTemporary) {
  const fs::path target = _dir / "varnholt.db";
  std::ofstream(target) << "the old database";
  AtomicFile file(target);
  file.write("a new one");
  try {
    file.commit(Replace::never);
    // Reached only when commit() did not throw. FAIL() also leaves the test, so the checks below
    // run only after the expected error.
    FAIL() << "replaced an existing file";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::file_exists);
  }
  EXPECT_EQ(read_text(target), "the old database");
  // The AtomicFile is still in scope here, so the failed commit itself has to remove the
  // temporary, not the destructor.
  EXPECT_EQ(files_in(_dir), std::set<std::string>{"varnholt.db"});

  // With no file in the way, Replace::never commits like the default.
  AtomicFile first(_dir / "new.db");
  first.write("first");
  first.commit(Replace::never);
  EXPECT_EQ(read_text(_dir / "new.db"), "first");
}

TEST_F(AtomicFileTest, FailedCommitRemovesTheTemporaryAndKeepsTheTarget) {
  // A folder with content cannot be replaced by a file.
  const fs::path target = _dir / "in-the-way";
  fs::create_directories(target / "inner");
  AtomicFile file(target);
  file.write("data");
  EXPECT_THROW(file.commit(), fs::filesystem_error);
  EXPECT_TRUE(fs::is_directory(target / "inner"));
  EXPECT_EQ(files_in(_dir), std::set<std::string>{"in-the-way"});
}

TEST_F(AtomicFileTest, MissingFolderFails) {
  EXPECT_THROW(AtomicFile(_dir / "missing" / "x.json"), fs::filesystem_error);
  EXPECT_THROW(AtomicFile(_dir / "missing" / "x.db", _dir / "missing" / "x.db.tmp", FileAccess::owner_only),
               fs::filesystem_error);
  EXPECT_FALSE(fs::exists(_dir / "missing"));
}

TEST_F(AtomicFileTest, FixedTemporaryTakesThePlaceOfALeftover) {
  const fs::path target = _dir / "sync.db";
  const fs::path temp = _dir / "sync.db.init-tmp";
  std::ofstream(temp) << "left by a killed run";
  {
    AtomicFile dropped(target, temp, FileAccess::owner_only);
    // The constructor has to empty the leftover, or the old text would end up in the new file.
    EXPECT_EQ(read_text(temp), "");
  }
  EXPECT_FALSE(fs::exists(temp));

  std::ofstream(temp) << "left by a killed run";
  AtomicFile file(target, temp, FileAccess::owner_only);
  // A writer of its own fills the temporary by its path while it is open.
  std::ofstream(temp, std::ios::app) << "written through the path";
  // Nothing went through write(), so the commit must take the temporary as it is on disk and must
  // not put an empty buffer over it.
  file.commit(Replace::never);
  EXPECT_EQ(read_text(target), "written through the path");
  EXPECT_EQ(files_in(_dir), std::set<std::string>{"sync.db"});
}

TEST_F(AtomicFileTest, ReleasedTemporaryIsTheCallersToRenameOrRemove) {
  const fs::path target = _dir / "Notebook.enex";
  fs::path temp;
  {
    AtomicFile file(target);
    file.write("staged");
    // After release() the destructor no longer removes the temporary, so the file outlives this
    // scope under the returned path.
    temp = file.release();
  }
  EXPECT_EQ(read_text(temp), "staged");
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(AtomicFileTest, LongestNamesStillGetATemporaryFile) {
  // The name has 250 + 5 = 255 bytes, the usual limit for one name on Linux file systems. A
  // temporary named by adding a suffix to it would be too long to create.
  const fs::path target = _dir / (std::string(250, 'n') + ".enex");
  write_file_atomically(target, "data");
  EXPECT_EQ(read_text(target), "data");
}

TEST_F(AtomicFileTest, TemporariesCarryTheProcessId) {
  AtomicFile file(_dir / "x.enex");
  const auto names = files_in(_dir);
  // Stops the test on an empty listing, since names.begin() is dereferenced below.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names.begin()->starts_with(".varnholt-" + std::to_string(::getpid()) + "-")) << *names.begin();
  EXPECT_TRUE(names.begin()->ends_with(".tmp"));
  EXPECT_EQ(file.temp_path(), _dir / *names.begin());
}

TEST_F(AtomicFileTest, LeftoversOfEndedRunsAreRemoved) {
  // Carries this process's own id, so it belongs to a living run and must be kept.
  const std::string running = ".varnholt-" + std::to_string(::getpid()) + "-00ab.tmp";
  const std::string ended = ".varnholt-2147483600-00ab.tmp";  // no such process
  const std::string old_style = ".varnholt-0123456789abcdef.tmp";
  // Four nested levels get the same five files. Depth 3 covers the top folder, a and a/b, which
  // leaves c as the first level that must stay untouched.
  for (const fs::path& dir : {_dir, _dir / "a", _dir / "a" / "b", _dir / "a" / "b" / "c"}) {
    fs::create_directories(dir);
    for (const auto& name : {running, ended, old_style, std::string("notes.tmp"), std::string(".varnholt-x")}) {
      std::ofstream(dir / name) << "x";
    }
  }
  // A folder can bear a temporary's name too, and it has to go even though it has content.
  fs::create_directories(_dir / "a" / (".varnholt-2147483601-1.tmp") / "inner");
  remove_stale_temporaries(_dir, 3);
  for (const fs::path& dir : {_dir, _dir / "a", _dir / "a" / "b"}) {
    EXPECT_EQ(files_in(dir).count(ended), 0u) << dir;
    EXPECT_EQ(files_in(dir).count(old_style), 0u) << dir;
    EXPECT_EQ(files_in(dir).count(running), 1u) << dir;
    EXPECT_EQ(files_in(dir).count("notes.tmp"), 1u) << dir;
    EXPECT_EQ(files_in(dir).count(".varnholt-x"), 1u) << dir;
  }
  EXPECT_EQ(files_in(_dir / "a" / "b" / "c").count(ended), 1u);  // below the depth asked for
  EXPECT_FALSE(fs::exists(_dir / "a" / ".varnholt-2147483601-1.tmp"));
  // A root that does not exist must be accepted without an exception.
  remove_stale_temporaries(_dir / "missing", 3);
}

}  // namespace
}  // namespace varnholt
