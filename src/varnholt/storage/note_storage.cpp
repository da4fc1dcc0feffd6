/*
 * Builds one database with all its stores in a single heap object and hands out references to
 * them. The public constructors and open_read_only differ only in the arguments they pass on to
 * Database; each ends in the private constructor, which takes over the finished Parts. The other
 * methods forward to a store, the database or the schema functions.
 */
#include "varnholt/storage/note_storage.h"

#include <utility>

namespace varnholt {

// The database and the stores that refer to it, in one place that a move leaves alone.
struct SqliteStorage::Parts {
  template <typename... DatabaseArgs>
  explicit Parts(DatabaseArgs&&... args)
      : database(std::forward<DatabaseArgs>(args)...),
        config(database),
        notes(database),
        notebooks(database),
        tasks(database),
        reminders(database),
        history(database) {}

  // Must stay the first member: members are built in declaration order and destroyed in reverse,
  // so the stores find a finished database and are gone before it closes.
  Database database;
  ConfigStorage config;
  NoteStorage notes;
  NoteBookStorage notebooks;
  TasksStorage tasks;
  RemindersStorage reminders;
  NoteHistory history;
};

SqliteStorage::SqliteStorage(std::unique_ptr<Parts> parts) : _parts(std::move(parts)) {}

SqliteStorage::SqliteStorage(const std::filesystem::path& path) : SqliteStorage(std::make_unique<Parts>(path)) {}

SqliteStorage::SqliteStorage(std::shared_ptr<SqliteConnection> connection)
    : SqliteStorage(std::make_unique<Parts>(std::move(connection))) {}

SqliteStorage SqliteStorage::open_read_only(const std::filesystem::path& path) {
  return SqliteStorage(std::make_unique<Parts>(path, DatabaseAccess::read_only));
}

// Defaulted here and not in the header because deleting Parts needs its complete type.
SqliteStorage::~SqliteStorage() = default;
// Only the pointer moves, so references to stores stay valid. The storage moved from holds null,
// and its accessors must not be called.
SqliteStorage::SqliteStorage(SqliteStorage&&) noexcept = default;
// Destroys the parts held before, which ends every reference taken from them.
SqliteStorage& SqliteStorage::operator=(SqliteStorage&&) noexcept = default;

ConfigStorage& SqliteStorage::config() { return _parts->config; }
NoteStorage& SqliteStorage::notes() { return _parts->notes; }
NoteBookStorage& SqliteStorage::notebooks() { return _parts->notebooks; }
TasksStorage& SqliteStorage::tasks() { return _parts->tasks; }
RemindersStorage& SqliteStorage::reminders() { return _parts->reminders; }
NoteHistory& SqliteStorage::history() { return _parts->history; }

std::string SqliteStorage::integrity_check() { return _parts->database.integrity_check(); }
void SqliteStorage::check_version() { check_schema_version(_parts->database); }
int SqliteStorage::stored_version() { return read_schema_version(_parts->database); }
void SqliteStorage::upgrade_db(int version) { upgrade_schema(_parts->database, version); }
SqliteTransaction SqliteStorage::begin_batch() { return _parts->database.begin_batch(); }

const std::shared_ptr<SqliteConnection>& SqliteStorage::connection() const {
  return _parts->database.shared_connection();
}

}  // namespace varnholt
