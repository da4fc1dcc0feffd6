// Common mistakes end with one clear CRITICAL line that quiet mode still shows, status 1,
// and never an "Unknown exception" with C++ type names: files that are no database, a
// malformed token, folders that cannot be made, an unreachable or misbehaving service,
// a locked database. A --log file that cannot be opened is a usage error.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../support/storage_fixtures.h"
#include "fake_service_process.h"
#include "run_command.h"

namespace varnholt {
namespace {

using fake::FakeServiceProcess;
using fake::FaultKind;
using fake::make_fault;
using testing::CommandOptions;
using testing::CommandResult;
using testing::TempDir;
using testing::log_lines;
using testing::run_varnholt;
using Args = std::vector<std::string>;
using Lines = std::vector<std::string>;

// A database with one downloaded note.
std::filesystem::path sample_database(const TempDir& dir) {
  const auto path = dir / "notes.db";
  // The storage ends with this function, before a command or an ExclusiveLock opens the same file.
  SqliteStorage storage = testing::make_database(path);
  storage.notebooks().add_notebooks({testing::make_notebook("nb1", "Inbox")});
  storage.notes().add_note(testing::make_note("a", "A note", "nb1"));
  return path;
}

// Holds an exclusive lock on a database file, as another program in a transaction does.
class ExclusiveLock {
 public:
  // Opens a connection of its own. BEGIN EXCLUSIVE asks for the lock at once, where a plain BEGIN
  // would wait for the first access.
  explicit ExclusiveLock(const std::filesystem::path& path) {
    sqlite3_open(path.c_str(), &_db);
    sqlite3_exec(_db, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr);
  }
  ~ExclusiveLock() {
    // Nothing was written, so the rollback leaves the file as it was for the next run.
    sqlite3_exec(_db, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(_db);
  }
  // A copy would close the same handle a second time.
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

 private:
  sqlite3* _db = nullptr;
};

// GoogleTest builds a new fixture for each test, so folder, service and database are not shared
// between tests.
class CommonMistakesTest : public ::testing::Test {
 protected:
  CommonMistakesTest() {
    // A regular file in the place of a folder makes any path below it fail with "Not a directory",
    // whatever rights the user running the tests has.
    std::ofstream(dir / "a_file") << "not a folder";
    std::ofstream(dir / "notes.txt") << "These are not the notes you are looking for.\n" << std::string(4096, 'x');
    // Opening the stream is enough to create a file of zero bytes. SQLite itself accepts such a
    // file as an empty database, so this mistake has a message of its own, different from that for
    // a text file.
    std::ofstream(dir / "empty.db");
    database = sample_database(dir);
  }

  // A database made by init-db, with its settings.
  std::string account_database() {
    const std::string path = (dir / "account.db").string();
    const CommandResult init = varnholt({"init-db", "-d", path, "--token", service.token()}, service.url());
    // ASSERT_EQ cannot be used here, because it returns without a value and this function returns
    // a string.
    EXPECT_EQ(init.exit_status, 0) << init.stderr_text;
    return path;
  }

  CommandResult varnholt(const Args& args, const std::string& service_url) {
    CommandOptions options;
    options.set_env = {{"VARNHOLT_SERVICE_URL", service_url}, {"VARNHOLT_ALLOW_NON_TTY_AUTH", "1"}};
    // A proxy set in the tester's environment could otherwise take the requests meant for the
    // local service and change the network errors that the tests compare.
    options.unset_env = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"};
    options.timeout = std::chrono::minutes(2);
    return run_varnholt(args, options);
  }

  // Declared first and so destroyed last, after the service.
  TempDir dir;
  FakeServiceProcess service;
  std::filesystem::path database;
};

// Rows of the table give the first three fields and leave off the rest where the defaults will do.
struct Mistake {
  const char* name;
  Args args;
  // The whole CRITICAL line (after "CRITICAL: "), or its start when `prefix_only`.
  std::string critical;
  // For messages whose tail the test does not pin down, such as the details of a network error.
  bool prefix_only = false;
  // Run before the command (faults to inject, locks to take); may return what must
  // live while the command runs.
  std::function<std::shared_ptr<void>(FakeServiceProcess&)> before = nullptr;
  // The service URL the program is pointed at; empty: the fake service.
  std::string service_url = "";
};

TEST_F(CommonMistakesTest, EachMistakeEndsWithOneClearCriticalLine) {
  const std::string text = (dir / "notes.txt").string();
  const std::string empty = (dir / "empty.db").string();
  const std::string db = database.string();
  const std::string under_file = (dir / "a_file" / "sub").string();
  // The port is known only at run time, so the expected messages that contain the address are put
  // together here.
  const std::string host = "127.0.0.1:" + std::to_string(service.port());
  // Building the table already runs init-db once, through account_database(), so this must happen
  // before the loop injects any fault.
  const std::vector<Mistake> mistakes = {
      {"text file as database", {"manage", "list", "-d", text},
       "Database file " + text + " is not a Varnholt database (file is not a database)."},
      {"text file to sync", {"sync", "-d", text},
       "Database file " + text + " is not a Varnholt database (file is not a database)."},
      {"empty file", {"sync", "-d", empty},
       "Database file " + empty + " is empty. Initialize database first with 'varnholt init-db --force'!"},
      {"empty file listed", {"manage", "check", "-d", empty},
       "Database file " + empty + " is empty. Initialize database first with 'varnholt init-db --force'!"},
      {"token of the wrong form", {"init-db", "-d", (dir / "new.db").string(), "--token", "not-a-token"},
       "Invalid token format", true},
      {"one-run token of the wrong form", {"sync", "-d", account_database(), "--token", "S=s1:U=zz"},
       "Invalid token format", true},
      {"database folder", {"init-db", "-d", under_file + "/new.db"},
       "Cannot create the database folder " + under_file + ": Not a directory."},
      {"output folder", {"export", "-d", db, under_file + "/out"},
       "Cannot create the output folder " + under_file + "/out: Not a directory."},
      {"unreachable host", {"manage", "ping", "--network-retry-count", "1"}, "Network error: Cannot reach 127.0.0.1:1",
       true, nullptr, "http://127.0.0.1:1"},
      {"html page", {"manage", "ping", "--network-retry-count", "1"},
       "Network error: Invalid reply from http://" + host +
           "/edam/user: an HTML page (HTTP 200) instead of a service reply",
       false,
       [](FakeServiceProcess& s) {
         // The count of -1 keeps the fault active for each call until clear_faults(), so a retry
         // would meet it too.
         s.inject_fault(make_fault(FaultKind::html_page, "checkVersion", -1));
         // Nothing has to stay alive here: the fault is held by the service, not by the returned
         // pointer.
         return nullptr;
       }},
      {"http error", {"manage", "ping", "--network-retry-count", "1"},
       "Network error: HTTP status 503 from http://" + host + "/edam/user", true,
       [](FakeServiceProcess& s) {
         s.inject_fault(make_fault(FaultKind::http_error, "checkVersion", -1));
         return nullptr;
       }},
      {"garbage reply", {"manage", "ping", "--network-retry-count", "1"},
       "Network error: Invalid reply from http://" + host + "/edam/user", true,
       [](FakeServiceProcess& s) {
         // Where the parsing of random bytes fails depends on the bytes, so only the start of the
         // message is compared.
         s.inject_fault(make_fault(FaultKind::random_bytes, "checkVersion", -1));
         return nullptr;
       }},
      {"locked database", {"manage", "list", "-d", db},
       "The database is locked by another program (database is locked). Wait until it has finished or close it, "
       "then try again.",
       false, [this](FakeServiceProcess&) { return std::make_shared<ExclusiveLock>(database); }},
  };
  for (const Mistake& m : mistakes) {
    for (const bool quiet : {false, true}) {
      SCOPED_TRACE(std::string(m.name) + (quiet ? " (quiet)" : ""));
      // Faults injected with -1 do not run out, so those of the previous run must go before this
      // one starts.
      service.clear_faults();
      service.clear_requests();
      // Keeps the lock, if there is one, until the end of this pass. Without the variable, the
      // returned pointer would be destroyed at once and the database unlocked before the command
      // ran.
      const std::shared_ptr<void> held = m.before ? m.before(service) : nullptr;
      Args args = m.args;
      // -q belongs to the program and not to the command, so it goes before the command's name.
      if (quiet) args.insert(args.begin(), "-q");
      const CommandResult result = varnholt(args, m.service_url.empty() ? service.url() : m.service_url);
      EXPECT_EQ(result.exit_status, 1) << result.stderr_text;
      const Lines lines = log_lines(result.stderr_text);
      // back() needs at least one line. A failure here ends the whole test, so later mistakes are
      // not tried.
      ASSERT_FALSE(lines.empty()) << result.stderr_text;
      // log_lines turns a redirected record into "LEVEL: message", so the expected text has no
      // timestamp.
      const std::string expected = "CRITICAL: " + m.critical;
      if (m.prefix_only) {
        // The CRITICAL line must be the last one; without -q, other records may come before it.
        EXPECT_TRUE(lines.back().starts_with(expected)) << lines.back();
      } else {
        EXPECT_EQ(lines.back(), expected);
      }
      if (quiet) {
        EXPECT_EQ(lines.size(), 1u) << result.stderr_text;
      }
      EXPECT_EQ(result.stderr_text.find("Unknown exception"), std::string::npos) << result.stderr_text;
      // Catches qualified C++ names such as "std::runtime_error". The addresses in the messages
      // contain only single colons.
      EXPECT_EQ(result.stderr_text.find("::"), std::string::npos) << result.stderr_text;
    }
  }
}

// The folder of a new database is checked before any login starts.
TEST_F(CommonMistakesTest, DatabaseFolderIsCheckedBeforeTheLogin) {
  // No token is given, so init-db would have to log in. That the service saw no request shows that
  // the folder was checked first.
  const CommandResult result = varnholt({"init-db", "-d", (dir / "a_file" / "new.db").string()}, service.url());
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_TRUE(service.requests().empty());
  // A missing folder is made.
  const auto nested = dir / "backups" / "2026" / "notes.db";
  const CommandResult made = varnholt({"init-db", "-d", nested.string(), "--token", service.token()}, service.url());
  EXPECT_EQ(made.exit_status, 0) << made.stderr_text;
  EXPECT_TRUE(std::filesystem::is_regular_file(nested));
}

TEST_F(CommonMistakesTest, LogFileThatCannotBeOpenedIsAUsageError) {
  const std::string db = database.string();
  // Two ways to have no usable folder: one that is missing, and a regular file in its place. Both
  // are reported as "does not exist".
  for (const std::string& log : {(dir / "missing" / "run.log").string(), (dir / "a_file" / "run.log").string()}) {
    const CommandResult result = run_varnholt({"--log", log, "manage", "list", "-d", db});
    // Status 2 is the usage error; a command that ran and failed ends with 1.
    EXPECT_EQ(result.exit_status, 2) << result.stderr_text;
    EXPECT_NE(result.stderr_text.find("--log"), std::string::npos) << result.stderr_text;
    EXPECT_NE(result.stderr_text.find("does not exist"), std::string::npos) << result.stderr_text;
    // The command logs this when it starts its work, so its absence shows that it never began.
    EXPECT_EQ(result.stderr_text.find("Listing notebooks"), std::string::npos);
  }
  // A new file in an existing folder is fine.
  const auto log = dir / "run.log";
  // The same command succeeds once the path is good, so the failures above come from the log path
  // alone.
  const CommandResult fine = run_varnholt({"--log", log.string(), "manage", "list", "-d", db});
  EXPECT_EQ(fine.exit_status, 0) << fine.stderr_text;
  EXPECT_TRUE(std::filesystem::exists(log));
}

}  // namespace
}  // namespace varnholt
