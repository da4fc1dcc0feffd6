// The commands that only read a database (manage list, manage check without
// --mark-corrupted, export) work on a file the user may only read, and change nothing
// in it; a database that only a destructive upgrade could bring up to date is refused.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../support/storage_fixtures.h"
#include "run_command.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;
using testing::CommandResult;
using testing::TempDir;
using testing::log_lines;
using testing::make_database;
using testing::make_note;
using testing::make_notebook;
using Args = std::vector<std::string>;
using Lines = std::vector<std::string>;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs varnholt as a user who may only read the database: root may write any file, so
// the tests running as root run the program as "nobody".
CommandResult run_as_reader(const Args& args) {
  Args argv;
  if (geteuid() == 0) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  argv.push_back(VARNHOLT_BIN);
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::run_command(argv);
}

class ReadOnlyDatabaseTest : public ::testing::Test {
 protected:
  ReadOnlyDatabaseTest() {
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  }

  // Makes the file readable by everyone and writable by nobody.
  static void make_read_only(const fs::path& path) {
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  }

  // The output folder of an export, writable by the reader.
  fs::path output_folder() {
    const fs::path out = dir / "out";
    fs::create_directory(out);
    fs::permissions(out, fs::perms::all);
    return out;
  }

  TempDir dir;
};

TEST_F(ReadOnlyDatabaseTest, ReadingCommandsWorkAndChangeNothing) {
  const fs::path path = dir / "backup.db";
  {
    SqliteStorage storage = make_database(path);
    storage.notebooks().add_notebooks({make_notebook("nb", "Inbox")});
    storage.notes().add_note(make_note("a", "First", "nb"));
    storage.notes().add_note(make_note("b", "Trashed", "nb", false));
  }
  make_read_only(path);
  const std::string before = read_file(path);
  const auto modified = fs::last_write_time(path);
  const fs::path out = output_folder();

  const std::vector<Args> commands = {
      {"manage", "list", "--all", "-d", path.string()},
      {"manage", "check", "-d", path.string()},
      {"export", "-d", path.string(), "--include-trash", out.string()},
  };
  for (const Args& args : commands) {
    const CommandResult result = run_as_reader(args);
    EXPECT_EQ(result.exit_status, 0) << args[1] << ": " << result.stderr_text;
    EXPECT_FALSE(fs::exists(path.string() + "-journal")) << args[1];
  }
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(fs::last_write_time(path), modified);
  std::size_t written = 0;
  for (const auto& entry : fs::recursive_directory_iterator(out)) written += entry.path().extension() == ".enex";
  EXPECT_GT(written, 0u);
}

// The commands that write a database end with status 1 and one line that names the file
// and the command, before any login or network use; the file stays as it was. A file the
// user may only read is no usage error (status 2).
TEST_F(ReadOnlyDatabaseTest, WritingCommandsOnAReadOnlyFileFailWithAClearLine) {
  const fs::path path = dir / "corrupt.db";
  {
    SqliteStorage storage = make_database(path);
    storage.config().set_config_value("auth_token", "S=s1:U=1:E=1:C=1:P=1:A=x:V=2:H=0");
    storage.config().set_config_value("user", "alice");
    storage.config().set_config_value("backend", "evernote");
    storage.notes().add_note(make_note("a", "Sound", "nb"));
    storage.notes().add_note(make_note("b", "Broken", "nb"));
  }
  testing::corrupt_note(path, "b");
  make_read_only(path);
  const std::string before = read_file(path);
  const struct {
    Args args;
    std::string command;
  } cases[] = {
      {{"manage", "check", "--mark-corrupted", "-d", path.string()}, "varnholt manage check --mark-corrupted"},
      {{"sync", "-d", path.string()}, "varnholt sync"},
      {{"reauth", "-d", path.string(), "--token", "S=s1:U=1:E=1:C=1:P=1:A=x:V=2:H=0"}, "varnholt reauth"},
      {{"init-db", "--force", "-d", path.string(), "--token", "S=s1:U=1:E=1:C=1:P=1:A=x:V=2:H=0"},
       "varnholt init-db --force"},
  };
  for (const auto& c : cases) {
    const CommandResult result = run_as_reader(c.args);
    EXPECT_EQ(result.exit_status, 1) << c.command << ": " << result.stderr_text;
    const Lines lines = log_lines(result.stderr_text);
    ASSERT_FALSE(lines.empty()) << c.command;
    EXPECT_EQ(lines.back(), "CRITICAL: Database file " + path.string() +
                                " cannot be written (Permission denied); '" + c.command +
                                "' has to change it. Check the permissions (export, manage list and manage check "
                                "work on a file you can only read).")
        << c.command;
    EXPECT_EQ(read_file(path), before) << c.command;
  }
}

// A version-0 database is refused by export as by the listing: its notes stay.
TEST_F(ReadOnlyDatabaseTest, ExportRefusesAVersionZeroDatabase) {
  const fs::path path = dir / "v0.db";
  testing::run_sql(path,
                   testing::V0_TABLES_SQL +
                   "INSERT INTO notebooks VALUES ('nb', 'Old', NULL);"
                   "INSERT INTO notes VALUES ('n', 'Old note', 'nb', 1, x'00');"
                   "INSERT INTO config VALUES ('USN', '500');");
  make_read_only(path);
  const std::string before = read_file(path);
  const CommandResult result = run_as_reader({"export", "-d", path.string(), output_folder().string()});
  EXPECT_EQ(result.exit_status, 1);
  const Lines lines = log_lines(result.stderr_text);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "CRITICAL: Database file " + path.string() +
                              " comes from an old version whose notes cannot be read. Run 'varnholt sync' to "
                              "rebuild it (all notes are downloaded again).");
  EXPECT_EQ(read_file(path), before);
}

}  // namespace
}  // namespace varnholt
