#pragma once
// The local database, part by part:
//   database.h           an open file: its one connection, transactions, integrity check
//   schema.h             tables and indexes, the stored version and the upgrade ladder
//   database_file.h      creating a new file, whole or not at all, owner-only
//   config_store.h       ConfigStorage: settings
//   notebook_store.h     NoteBookStorage: notebooks and linked notebooks
//   note_store.h         NoteStorage: the download queue and the compressed notes
//   note_history.h       NoteHistory: kept versions of changed and deleted notes
//   note_bodies.h        attachment bodies kept apart from the versions, by MD5
//   json_record_store.h  TasksStorage, RemindersStorage: tasks and reminders as JSON
//   storage_log.h        the report of a record that cannot be decoded
// and SqliteStorage, the access object the program opens: one database and one of each
// store on it. A storage and its stores are used only by the thread that opened them.

#include <filesystem>
#include <memory>
#include <string>

#include "varnholt/storage/config_store.h"
#include "varnholt/storage/database.h"
#include "varnholt/storage/database_file.h"
#include "varnholt/storage/json_record_store.h"
#include "varnholt/storage/note_history.h"
#include "varnholt/storage/note_store.h"
#include "varnholt/storage/notebook_store.h"
#include "varnholt/storage/schema.h"
#include "varnholt/storage/sqlite_db.h"
#include "varnholt/storage/storage_log.h"

namespace varnholt {

// Owns one database and its stores, which live as long as the storage (a move keeps
// them where they are).
class SqliteStorage {
 public:
  // Opens an existing file. Throws DatabaseFileMissingError when nothing is there and
  // DatabaseNotAFileError when it is not a regular file; never creates a file.
  explicit SqliteStorage(const std::filesystem::path& path);
  // Works on a connection that is already open.
  explicit SqliteStorage(std::shared_ptr<SqliteConnection> connection);
  // Opens an existing file like the path constructor, but for reading only: every
  // write fails, so nothing can change the file.
  static SqliteStorage open_read_only(const std::filesystem::path& path);
  ~SqliteStorage();
  SqliteStorage(SqliteStorage&&) noexcept;
  SqliteStorage& operator=(SqliteStorage&&) noexcept;

  ConfigStorage& config();
  NoteStorage& notes();
  NoteBookStorage& notebooks();
  TasksStorage& tasks();
  RemindersStorage& reminders();
  NoteHistory& history();

  // See Database::integrity_check.
  std::string integrity_check();
  // See check_schema_version.
  void check_version();
  // See read_schema_version.
  int stored_version();
  // See upgrade_schema.
  void upgrade_db(int version);
  // See Database::begin_batch: covers the writes of every store of this storage.
  SqliteTransaction begin_batch();

  const std::shared_ptr<SqliteConnection>& connection() const;

 private:
  struct Parts;
  explicit SqliteStorage(std::unique_ptr<Parts> parts);

  std::unique_ptr<Parts> _parts;
};

}  // namespace varnholt
