/*
 * Wraps libsqlite3 handles in owners that report failures as DatabaseError. A connection hands out
 * statements from a cache keyed by their SQL text; the caller binds, steps, and reads columns by
 * the names noted when the statement was prepared. Transaction guards count themselves on the
 * connection: the outermost opens a transaction, those made inside it open savepoints. That count
 * and SQLite's autocommit state together tell a guard what it can still commit or roll back. A
 * blob can also be read in pieces through a handle of its own.
 */
#include "varnholt/storage/sqlite_db.h"

#include <algorithm>

namespace varnholt {
namespace {

constexpr int BUSY_TIMEOUT_MS = 10000;

[[noreturn]] void raise(sqlite3* db, int code) {
  throw DatabaseError(db ? sqlite3_errmsg(db) : sqlite3_errstr(code), code);
}

void check(sqlite3* db, int code) {
  if (code != SQLITE_OK) raise(db, code);
}

}  // namespace

// --- SqliteStatement -----------------------------------------------------------------

SqliteStatement::SqliteStatement(sqlite3* db, std::string_view sql) : _db(db) {
  // A failed prepare leaves _stmt null, so nothing leaks although the destructor does not run
  // after this throw.
  check(_db, sqlite3_prepare_v2(_db, sql.data(), static_cast<int>(sql.size()), &_stmt, nullptr));
  const int count = sqlite3_column_count(_stmt);
  for (int i = 0; i < count; ++i) _column_names.emplace_back(sqlite3_column_name(_stmt, i));
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(_stmt); }

SqliteStatement& SqliteStatement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's view may end before step().
  check(_db, sqlite3_bind_text64(_stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::int64_t value) {
  check(_db, sqlite3_bind_int64(_stmt, index, value));
  return *this;
}

SqliteStatement& SqliteStatement::bind_optional(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

SqliteStatement& SqliteStatement::bind_blob(int index, std::string_view bytes) {
  check(_db, sqlite3_bind_blob64(_stmt, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
  return *this;
}

SqliteStatement& SqliteStatement::bind_null(int index) {
  check(_db, sqlite3_bind_null(_stmt, index));
  return *this;
}

bool SqliteStatement::step() {
  const int code = sqlite3_step(_stmt);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  fail(code);
}

void SqliteStatement::execute() {
  while (step()) {
  }
}

void SqliteStatement::reset() {
  sqlite3_reset(_stmt);
  // Resetting alone keeps the old bindings; clearing them makes a parameter left unbound NULL
  // instead of its value from the previous use.
  sqlite3_clear_bindings(_stmt);
}

void SqliteStatement::fail(int code) const {
  // Leaves the statement reusable; the error of sqlite3_step is reported by reset too.
  sqlite3_reset(_stmt);
  raise(_db, code);
}

int SqliteStatement::column_index(std::string_view column) const {
  for (std::size_t i = 0; i < _column_names.size(); ++i) {
    if (_column_names[i] == column) return static_cast<int>(i);
  }
  throw DatabaseError("No column " + std::string(column) + " in the result", SQLITE_ERROR);
}

bool SqliteStatement::is_null(std::string_view column) const {
  return sqlite3_column_type(_stmt, column_index(column)) == SQLITE_NULL;
}

std::string SqliteStatement::text(std::string_view column) const {
  // A NULL comes back as an empty string here; optional_text keeps the two apart.
  return std::string(blob(column));
}

std::optional<std::string> SqliteStatement::optional_text(std::string_view column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

std::int64_t SqliteStatement::integer(std::string_view column) const {
  return sqlite3_column_int64(_stmt, column_index(column));
}

std::string_view SqliteStatement::blob(std::string_view column) const {
  const int index = column_index(column);
  // The pointer is fetched before the size because this call may convert the value, and the size
  // must be that of the converted bytes. Both NULL and a zero-length BLOB give a null pointer.
  const void* data = sqlite3_column_blob(_stmt, index);
  const int size = sqlite3_column_bytes(_stmt, index);
  if (data == nullptr) return {};
  return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
}

// --- SqliteConnection ----------------------------------------------------------------

std::shared_ptr<SqliteConnection> SqliteConnection::open_existing(const std::filesystem::path& path, bool read_only) {
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE a missing file is an error instead of a new empty file.
  const int code =
      sqlite3_open_v2(path.c_str(), &db, read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE, nullptr);
  if (code != SQLITE_OK) {
    // The text belongs to the handle, which usually exists even after a failed open, so it is
    // copied before the close.
    const std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    sqlite3_close(db);
    throw DatabaseError(message, code);
  }
  sqlite3_extended_result_codes(db, 1);
  // Another process (a second sync, the desktop) may hold the file briefly.
  sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
  return std::make_shared<SqliteConnection>(db);
}

SqliteConnection::~SqliteConnection() {
  // sqlite3_close refuses with SQLITE_BUSY while statements remain unfinalised, so the cache goes
  // first.
  _statements.clear();
  sqlite3_close(_db);
}

SqliteStatement& SqliteConnection::prepare(std::string_view sql) {
  auto it = _statements.find(sql);
  if (it == _statements.end()) {
    // The statement is prepared before the insertion, so SQL that fails to compile leaves no cache
    // entry.
    it = _statements.emplace(std::string(sql), std::make_unique<SqliteStatement>(_db, sql)).first;
  }
  it->second->reset();
  return *it->second;
}

void SqliteConnection::execute_script(std::string_view sql) {
  const std::string script(sql);
  char* error = nullptr;
  const int code = sqlite3_exec(_db, script.c_str(), nullptr, nullptr, &error);
  if (code != SQLITE_OK) {
    const std::string message = error ? error : sqlite3_errstr(code);
    sqlite3_free(error);
    throw DatabaseError(message, code);
  }
}

// --- SqliteTransaction ---------------------------------------------------------------

namespace {

// Nesting is strictly last-in first-out, so every level can use the same savepoint name.
constexpr const char* SAVEPOINT = "SAVEPOINT nested";
constexpr const char* RELEASE = "RELEASE nested";

[[noreturn]] void raise_lost_transaction() {
  throw DatabaseError("the transaction was rolled back by an earlier failure", SQLITE_ABORT);
}

}  // namespace

SqliteTransaction::SqliteTransaction(SqliteConnection& connection)
    : _connection(connection), _depth(connection._open_transactions) {
  if (is_nested()) {
    if (!transaction_active()) raise_lost_transaction();
    _connection.prepare(SAVEPOINT).execute();
  } else {
    _connection.prepare("BEGIN").execute();
  }
  // Counted only once the statement has succeeded: a constructor that throws gets no destructor
  // call to take the count back.
  ++_connection._open_transactions;
}

SqliteTransaction::~SqliteTransaction() {
  --_connection._open_transactions;
  // A failed statement may already have ended the whole transaction; then there is
  // nothing left to roll back.
  if (_done || !transaction_active()) return;
  // ROLLBACK TO undoes the work but leaves the savepoint open; without the RELEASE, an enclosing
  // guard's own RELEASE would hit this leftover, as the names are equal. Errors are ignored
  // because a destructor must not throw.
  sqlite3_exec(_connection.handle(), is_nested() ? "ROLLBACK TO nested; RELEASE nested" : "ROLLBACK", nullptr,
               nullptr, nullptr);
}

bool SqliteTransaction::transaction_active() const { return sqlite3_get_autocommit(_connection.handle()) == 0; }

void SqliteTransaction::commit() {
  if (!transaction_active()) raise_lost_transaction();
  // If this throws, _done stays false and the destructor rolls back.
  _connection.prepare(is_nested() ? RELEASE : "COMMIT").execute();
  _done = true;
}

// --- SqliteBlobReader ----------------------------------------------------------------

SqliteBlobReader::SqliteBlobReader(SqliteConnection& connection, const char* table, const char* column,
                                   std::int64_t row_id)
    : _db(connection.handle()) {
  check(_db, sqlite3_blob_open(_db, "main", table, column, row_id, 0, &_blob));
  _size = static_cast<std::size_t>(sqlite3_blob_bytes(_blob));
}

SqliteBlobReader::~SqliteBlobReader() { sqlite3_blob_close(_blob); }

std::string_view SqliteBlobReader::read(std::size_t limit) {
  // _offset never passes _size, so the subtraction cannot wrap: a 10-byte value read with limit 4
  // gives 4, 4, 2 and then 0 bytes.
  const std::size_t count = std::min(limit, _size - _offset);
  _buffer.resize(count);
  if (count > 0) {
    check(_db, sqlite3_blob_read(_blob, _buffer.data(), static_cast<int>(count), static_cast<int>(_offset)));
  }
  _offset += count;
  // A view of the reused buffer, valid until the next read.
  return _buffer;
}

}  // namespace varnholt
