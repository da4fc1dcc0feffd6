#pragma once
// One open database file: the connection that every store of a storage shares, and the
// transactions on it. Used only by the thread that opened it.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "varnholt/common/varnholt_error.h"
#include "varnholt/storage/sqlite_db.h"

namespace varnholt {

// No file at the path given to open a database: "Database file does not exist."
class DatabaseFileMissingError : public VarnholtError {
 public:
  DatabaseFileMissingError() : VarnholtError("Database file does not exist.") {}
};

// The path given to open a database is there but is not a regular file.
class DatabaseNotAFileError : public VarnholtError {
 public:
  DatabaseNotAFileError() : VarnholtError("Database path is not a regular file.") {}
};

enum class DatabaseAccess { read_write, read_only };

class Database {
 public:
  // Opens an existing file; with DatabaseAccess::read_only every write fails, so nothing
  // can change the file. Throws DatabaseFileMissingError when nothing is there and
  // DatabaseNotAFileError when it is not a regular file; never creates a file.
  explicit Database(const std::filesystem::path& path, DatabaseAccess access = DatabaseAccess::read_write);
  // Works on a connection that is already open.
  explicit Database(std::shared_ptr<SqliteConnection> connection);
  // Stores hold on to their database: it stays where it is.
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  SqliteConnection& connection() const { return *_connection; }
  const std::shared_ptr<SqliteConnection>& shared_connection() const { return _connection; }

  // Opens a batch: the writing store operations made on this database while it lives join
  // its one transaction, so that they cost one commit together. Each stays all-or-nothing
  // on its own (a savepoint): a failing one undoes only itself. commit() keeps them all;
  // dropping the batch uncommitted, or a kill, keeps none.
  SqliteTransaction begin_batch() { return SqliteTransaction(*_connection); }

  // Runs `work` as one transaction: all of it or nothing (inside an open batch, a
  // savepoint of the batch's transaction).
  template <typename Work>
  void in_transaction(Work&& work) {
    SqliteTransaction transaction(*_connection);
    work();
    transaction.commit();
  }

  // Runs one statement with `params` (texts or integers) bound in order, as one
  // transaction.
  template <typename... Params>
  void execute(std::string_view sql, const Params&... params) {
    in_transaction([&] {
      SqliteStatement& statement = _connection->prepare(sql);
      int index = 0;
      (statement.bind(++index, params), ...);
      statement.execute();
    });
  }

  // Runs `sql`, whose one parameter is bound to each key in turn, in one transaction.
  void execute_for_each(std::string_view sql, const std::vector<std::string>& keys);

  // SQLite's integrity report, "ok" when the database is sound.
  std::string integrity_check();

 private:
  std::shared_ptr<SqliteConnection> _connection;
};

}  // namespace varnholt
