#include "varnholt/storage/database_file.h"

#include <string_view>
#include <system_error>

#include "varnholt/common/atomic_file.h"
#include "varnholt/storage/config_store.h"
#include "varnholt/storage/database.h"
#include "varnholt/storage/schema.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;

fs::path with_suffix(const fs::path& path, std::string_view suffix) { return fs::path(path.string() += suffix); }

void remove_journal_files(const fs::path& database_path) {
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    std::error_code ec;
    fs::remove(with_suffix(database_path, suffix), ec);
  }
}

// The journal files SQLite may leave beside a temporary database: those of a killed run
// go first, and none stays behind a failure.
class TemporaryJournals {
 public:
  explicit TemporaryJournals(fs::path database_path) : _database_path(std::move(database_path)) {
    remove_journal_files(_database_path);
  }
  ~TemporaryJournals() { remove_journal_files(_database_path); }
  TemporaryJournals(const TemporaryJournals&) = delete;
  TemporaryJournals& operator=(const TemporaryJournals&) = delete;

 private:
  fs::path _database_path;
};

// Lets SQLite finish what a killed writer left in an existing database (roll back a hot
// journal, fold a WAL back in), so that its journal files can be removed without harm
// should the replacement stop before the rename. A file that is no database stays as it is.
void settle_database(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(path, ec))) return;
  try {
    SqliteConnection::open_existing(path)->execute_script("SELECT count(*) FROM sqlite_master;");
  } catch (const DatabaseError&) {
    // Not a database (or not readable as one): there is nothing to settle.
  }
}

void write_database(const fs::path& path, const std::vector<ConfigSetting>& settings) {
  Database database(SqliteConnection::open_existing(path));
  ConfigStorage config(database);
  database.in_transaction([&] {
    database.connection().execute_script(DB_SCHEMA);
    for (const auto& [name, value] : settings) config.set_config_value(name, value);
  });
}

void build_in_place(const fs::path& path, const std::vector<ConfigSetting>& settings, bool replace) {
  // A fixed name: a killed run's leftover is replaced here instead of piling up.
  const fs::path temp_path = with_suffix(path, ".init-tmp");
  TemporaryJournals journals(temp_path);
  AtomicFile file(path, temp_path, FileAccess::owner_only);
  write_database(temp_path, settings);
  if (replace) {
    // A journal left beside the old file would be played into the new one on its first
    // open; it goes only once it no longer holds anything the old file needs.
    settle_database(path);
    remove_journal_files(path);
  }
  file.commit(replace ? Replace::existing : Replace::never);
}

}  // namespace

void initialize_db(const fs::path& path) { create_database(path, {}, false); }

void create_database(const fs::path& path, const std::vector<ConfigSetting>& settings, bool replace) {
  std::error_code ec;
  if (!replace && fs::exists(fs::symlink_status(path, ec))) throw DatabaseFileExistsError();
  try {
    build_in_place(path, settings, replace);
  } catch (const fs::filesystem_error& e) {
    if (e.code() == std::errc::file_exists) throw DatabaseFileExistsError();
    throw VarnholtError("Cannot create database file " + path.string() + ": " + e.code().message());
  }
}

}  // namespace varnholt
