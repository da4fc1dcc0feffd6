#include "varnholt/app/database_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../support/log_capture.h"
#include "../support/storage_fixtures.h"
#include "varnholt/common/config.h"

namespace varnholt {
namespace {

using testing::LogCapture;
using testing::TempDir;

std::string terminated_message(const std::function<void()>& action) {
  try {
    action();
  } catch (const ProgramTerminatedError& e) {
    return e.what();
  }
  return "<no ProgramTerminatedError>";
}

TEST(GetStorage, LogsTheFileNameAndOpensTheDatabase) {
  TempDir dir;
  const auto path = dir / "my.db";
  testing::make_database(path);
  LogCapture log(LogLevel::INFO);
  SqliteStorage storage = get_storage(path);
  EXPECT_EQ(log.all_messages(), std::vector<std::string>{"Reading database my.db..."});
  EXPECT_EQ(storage.config().get_config_value("DB_VERSION"), std::to_string(config::CURRENT_DB_VERSION));
}

TEST(GetStorage, MissingFileOrDirectoryEndsTheCommand) {
  TempDir dir;
  const auto missing = dir / "missing.db";
  EXPECT_EQ(terminated_message([&] { get_storage(missing); }),
            "Database file " + missing.string() + " does not exist. Initialize database first!");
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_EQ(terminated_message([&] { get_storage(dir.path()); }),
            "Database file " + dir.path().string() + " is not a regular file.");
}

TEST(RaiseOnOldDatabaseVersion, ResyncBecomesTheUserMessage) {
  TempDir dir;
  const auto path = dir / "old.db";
  testing::run_sql(path, "CREATE TABLE config(name TEXT PRIMARY KEY, value TEXT);");
  SqliteStorage storage(path);
  EXPECT_EQ(terminated_message([&] { raise_on_old_database_version(storage); }),
            "The database version has been updated. Full resync is required.");
  EXPECT_NO_THROW(raise_on_old_database_version(storage));
}

TEST(RaiseOnOldDatabaseVersion, NewerDatabaseIsRefusedUnchanged) {
  TempDir dir;
  const auto path = dir / "newer.db";
  const int newer = config::CURRENT_DB_VERSION + 1;
  testing::make_database(path).config().set_config_value("DB_VERSION", std::to_string(newer));
  SqliteStorage storage(path);
  EXPECT_EQ(terminated_message([&] { raise_on_old_database_version(storage); }),
            "The database was created by a newer version of Varnholt (database version " + std::to_string(newer) +
                ", this version knows up to " + std::to_string(config::CURRENT_DB_VERSION) +
                "). Update Varnholt to use it.");
  EXPECT_EQ(storage.config().get_config_value("DB_VERSION"), std::to_string(newer));
}

TEST(LockDatabase, SecondHolderWaitsWithAWarningThenEndsTheCommand) {
  TempDir dir;
  const auto path = dir / "varnholt.db";
  {
    LogCapture log(LogLevel::DEBUG);
    DatabaseLock held = lock_database(path);
    EXPECT_TRUE(log.records().empty());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(terminated_message([&] { lock_database(path, std::chrono::seconds(1)); }),
              "Database " + path.string() +
                  " is still in use by another sync. Run this command again when that sync has ended.");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_EQ(log.all_messages(),
              std::vector<std::string>{
                  "Database varnholt.db is in use by another sync, waiting up to 1 seconds for it to end..."});
    EXPECT_EQ(log.count(LogLevel::WARNING, log.all_messages().at(0)), 1u);
  }
  EXPECT_NO_THROW(lock_database(path, std::chrono::seconds(0)));
}

TEST(GetStorageForReading, OpensReadOnlyAndNeverDropsNotes) {
  TempDir dir;
  const auto current = dir / "current.db";
  testing::make_database(current);
  SqliteStorage reading = get_storage_for_reading(current);
  EXPECT_NO_THROW(raise_on_old_database_for_reading(reading, current));
  EXPECT_THROW(reading.config().set_config_value("x", "y"), DatabaseError);

  // Version 0: refused, nothing changed.
  const auto v0 = dir / "v0.db";
  testing::run_sql(v0,
                   testing::V0_TABLES_SQL +
                   "INSERT INTO notebooks VALUES ('nb', 'Old', NULL);");
  SqliteStorage old = get_storage_for_reading(v0);
  EXPECT_EQ(terminated_message([&] { raise_on_old_database_for_reading(old, v0); }),
            "Database file " + v0.string() +
                " comes from an old version whose notes cannot be read. Run 'varnholt sync' to rebuild it (all "
                "notes are downloaded again).");
  std::vector<std::string> names;
  SqliteStorage(v0).notebooks().iter_notebooks([&](evernote::edam::Notebook&& nb) { names.push_back(nb.name); });
  EXPECT_EQ(names, std::vector<std::string>{"Old"});

  // Version 5: upgraded in place, since that only adds tables.
  const auto v5 = dir / "v5.db";
  testing::run_sql(v5,
                   testing::V5_TABLES_SQL +
                   "INSERT INTO config VALUES ('DB_VERSION', '5');");
  SqliteStorage upgraded = get_storage_for_reading(v5);
  raise_on_old_database_for_reading(upgraded, v5);
  EXPECT_EQ(upgraded.stored_version(), config::CURRENT_DB_VERSION);
}

TEST(GetStorage, FilesThatAreNoDatabaseOfThisProgramEndTheCommand) {
  TempDir dir;
  const auto empty = dir / "empty.db";
  std::ofstream(empty).close();
  const auto text = dir / "notes.txt";
  std::ofstream(text) << "plain text, " << std::string(2048, 'x');
  const auto foreign = dir / "foreign.db";
  testing::run_sql(foreign, "CREATE TABLE t(x);");
  // Reading this view never ends: it is refused before anything reads it.
  const auto endless = dir / "endless.db";
  testing::run_sql(endless,
                   "CREATE TABLE config(name TEXT PRIMARY KEY, value TEXT);"
                   "INSERT INTO config VALUES ('DB_VERSION', '7');"
                   "CREATE VIEW notebooks AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) "
                   "SELECT n AS guid FROM r;");
  for (const auto& open : {std::function<void(const std::filesystem::path&)>([](const auto& p) { get_storage(p); }),
                           std::function<void(const std::filesystem::path&)>(
                               [](const auto& p) { get_storage_for_reading(p); })}) {
    EXPECT_EQ(terminated_message([&] { open(empty); }),
              "Database file " + empty.string() + " is empty. Initialize database first with 'varnholt init-db --force'!");
    EXPECT_EQ(terminated_message([&] { open(text); }),
              "Database file " + text.string() + " is not a Varnholt database (file is not a database).");
    EXPECT_EQ(terminated_message([&] { open(foreign); }),
              "Database file " + foreign.string() + " is not a Varnholt database (no such table: config).");
    EXPECT_EQ(terminated_message([&] { open(endless); }),
              "Database file " + endless.string() + " is not a Varnholt database ('notebooks' is a view, not a table).");
  }
}

TEST(PrepareDatabaseFolder, MakesAMissingFolderOrSaysWhyItCannot) {
  TempDir dir;
  const auto nested = dir / "a" / "b" / "notes.db";
  prepare_database_folder(nested);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a" / "b"));
  EXPECT_FALSE(std::filesystem::exists(nested));
  std::ofstream(dir / "file") << "x";
  EXPECT_EQ(terminated_message([&] { prepare_database_folder(dir / "file" / "sub" / "notes.db"); }),
            "Cannot create the database folder " + (dir / "file" / "sub").string() + ": Not a directory.");
  EXPECT_NO_THROW(prepare_database_folder("relative.db"));
}

TEST(RaiseOnExistingDatabase, AnythingAtThePathCounts) {
  TempDir dir;
  EXPECT_NO_THROW(raise_on_existing_database(dir / "free.db"));
  std::ofstream(dir / "file.db") << "x";
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling.db");
  for (const auto& path : {dir / "file.db", dir.path(), dir / "dangling.db"}) {
    EXPECT_EQ(terminated_message([&] { raise_on_existing_database(path); }),
              "Database already exists. Use --force option to overwrite existing database file.")
        << path;
  }
}

TEST(InitializeStorage, CreatesOrRefusesOrReplaces) {
  TempDir dir;
  const auto path = dir / "varnholt.db";
  {
    LogCapture log(LogLevel::INFO);
    SqliteStorage storage = initialize_storage(path, false);
    EXPECT_EQ(log.all_messages(),
              (std::vector<std::string>{"Initializing database varnholt.db...", "Reading database varnholt.db..."}));
    storage.config().set_config_value("user", "first");
  }
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);

  EXPECT_EQ(terminated_message([&] { initialize_storage(path, false); }),
            "Database already exists. Use --force option to overwrite existing database file.");
  EXPECT_EQ(SqliteStorage(path).config().get_config_value("user"), "first");

  // A journal left beside the old file must not be rolled into the new one.
  std::ofstream(path.string() + "-journal") << "stale journal";
  SqliteStorage fresh = initialize_storage(path, true);
  EXPECT_THROW(fresh.config().get_config_value("user"), ConfigKeyMissingError);
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-journal"));

  // The settings come with the new file.
  SqliteStorage with_settings = initialize_storage(path, true, {{"user", "second"}, {"USN", "0"}});
  EXPECT_EQ(with_settings.config().get_config_value("user"), "second");
  EXPECT_EQ(with_settings.config().get_config_value("USN"), "0");
}

}  // namespace
}  // namespace varnholt
