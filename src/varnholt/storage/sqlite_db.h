#pragma once
// Small RAII owners over libsqlite3: a connection with a cache of prepared statements,
// a statement that binds parameters and reads columns by name, and a transaction guard
// that nests.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnholt/common/varnholt_error.h"

namespace varnholt {

// A failure reported by SQLite; the message is SQLite's own.
class DatabaseError : public VarnholtError {
 public:
  DatabaseError(const std::string& message, int code) : VarnholtError(message), _code(code) {}
  // The SQLite result code.
  int code() const { return _code; }

 private:
  int _code;
};

class SqliteConnection;

// One prepared statement. Parameters are bound by 1-based position; columns are read by
// name after step() has returned true. Owned by its connection's cache when prepared
// through SqliteConnection::prepare.
class SqliteStatement {
 public:
  SqliteStatement(sqlite3* db, std::string_view sql);
  ~SqliteStatement();
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  SqliteStatement& bind(int index, std::string_view text);
  SqliteStatement& bind(int index, std::int64_t value);
  // NULL when the text is absent.
  SqliteStatement& bind_optional(int index, const std::optional<std::string>& text);
  SqliteStatement& bind_blob(int index, std::string_view bytes);
  SqliteStatement& bind_null(int index);

  // Advances to the next row: true while a row is available, false when done.
  bool step();
  // Runs a statement that yields no rows.
  void execute();
  // Makes the statement ready for new parameters; called by prepare before each use.
  void reset();

  bool is_null(std::string_view column) const;
  std::string text(std::string_view column) const;
  std::optional<std::string> optional_text(std::string_view column) const;
  std::int64_t integer(std::string_view column) const;
  // The bytes of a BLOB (or TEXT) column; valid until the next step or reset.
  std::string_view blob(std::string_view column) const;

 private:
  int column_index(std::string_view column) const;
  [[noreturn]] void fail(int code) const;

  sqlite3* _db;
  sqlite3_stmt* _stmt = nullptr;
  std::vector<std::string> _column_names;
};

// An open database connection; closes it on destruction.
class SqliteConnection {
 public:
  // Opens an existing file for reading and writing (or, with `read_only`, for reading
  // only: every write then fails); never creates one.
  static std::shared_ptr<SqliteConnection> open_existing(const std::filesystem::path& path, bool read_only = false);

  explicit SqliteConnection(sqlite3* db) : _db(db) {}
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  // A cached statement for this SQL text, reset and with its parameters cleared. The same
  // SQL text must not be in use twice at once (finish one scan before reusing it).
  SqliteStatement& prepare(std::string_view sql);
  // Runs a script of statements without parameters.
  void execute_script(std::string_view sql);
  sqlite3* handle() const { return _db; }

 private:
  friend class SqliteTransaction;

  sqlite3* _db;
  std::map<std::string, std::unique_ptr<SqliteStatement>, std::less<>> _statements;
  // Transaction guards alive on this connection: the outermost owns the transaction, the
  // others are savepoints inside it.
  int _open_transactions = 0;
};

// One BLOB value read piece by piece (SQLite's incremental blob I/O), so that a prefix
// costs only the pages it covers. Reads only; used on its connection's thread.
class SqliteBlobReader {
 public:
  // The value of `column` in the row `row_id` of `table`. Throws DatabaseError when the
  // row is missing or the value is neither a BLOB nor a text.
  SqliteBlobReader(SqliteConnection& connection, const char* table, const char* column, std::int64_t row_id);
  ~SqliteBlobReader();
  SqliteBlobReader(const SqliteBlobReader&) = delete;
  SqliteBlobReader& operator=(const SqliteBlobReader&) = delete;

  std::size_t size() const { return _size; }
  // The next bytes of the value, at most `limit` of them; empty at its end.
  std::string_view read(std::size_t limit);

 private:
  sqlite3* _db;
  sqlite3_blob* _blob = nullptr;
  std::size_t _size = 0;
  std::size_t _offset = 0;
  std::string _buffer;
};

// BEGIN on construction; commit() makes the work permanent, and destruction without
// commit rolls it back. Made while another guard of the connection is alive, it is a
// savepoint inside that transaction instead: commit() keeps its work for the enclosing
// transaction to commit, and destruction without commit undoes only its own work.
// Guards of one connection must end in the reverse order of their making.
class SqliteTransaction {
 public:
  // Throws DatabaseError when an enclosing transaction is no longer active (SQLite rolls
  // a whole transaction back after some failures), so no work runs outside it unnoticed.
  explicit SqliteTransaction(SqliteConnection& connection);
  ~SqliteTransaction();
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;

  // Throws DatabaseError when the transaction was rolled back meanwhile; nothing of it is kept then.
  void commit();

 private:
  bool is_nested() const { return _depth > 0; }
  // SQLite still holds the transaction this guard belongs to.
  bool transaction_active() const;

  SqliteConnection& _connection;
  // How many guards of the connection enclose this one.
  const int _depth;
  bool _done = false;
};

}  // namespace varnholt
