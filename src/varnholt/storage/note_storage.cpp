#include "varnholt/storage/note_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "Types_types.h"
#include "varnholt/common/config.h"
#include "varnholt/common/log_util.h"
#include "varnholt/model/note_log_text.h"
#include "varnholt/storage/record_codec.h"

namespace varnholt {
namespace fs = std::filesystem;
using evernote::edam::LinkedNotebook;
using evernote::edam::Note;
using evernote::edam::Notebook;

namespace {

// Each definition serves the schema script and the upgrade step that adds it.
constexpr const char* TABLE_NOTEBOOKS =
    "CREATE TABLE IF NOT EXISTS notebooks(guid TEXT PRIMARY KEY, name TEXT, stack TEXT);\n";
constexpr const char* TABLE_NOTEBOOKS_LINKED =
    "CREATE TABLE IF NOT EXISTS notebooks_linked(guid TEXT PRIMARY KEY, notebook_guid TEXT, usn INT DEFAULT 0);\n";
// `usn` is the update sequence number of the stored record; `pending_usn` is set while a
// version announced by a sync chunk waits for download (always set when `raw_note` is NULL).
constexpr const char* TABLE_NOTES =
    "CREATE TABLE IF NOT EXISTS notes(guid TEXT PRIMARY KEY, title TEXT, notebook_guid TEXT, is_active BOOLEAN, "
    "raw_note BLOB, usn INTEGER, pending_usn INTEGER);\n";
constexpr const char* TABLE_TASKS =
    "CREATE TABLE IF NOT EXISTS tasks(guid TEXT PRIMARY KEY, note_guid TEXT, raw_task BLOB);\n";
constexpr const char* TABLE_REMINDERS =
    "CREATE TABLE IF NOT EXISTS reminders(guid TEXT PRIMARY KEY, task_guid TEXT, raw_reminder BLOB);\n";
constexpr const char* TABLE_CONFIG = "CREATE TABLE IF NOT EXISTS config(name TEXT PRIMARY KEY, value TEXT);\n";
constexpr const char* INDEX_NOTES = "CREATE INDEX IF NOT EXISTS idx_notes ON notes(notebook_guid, is_active);\n";
constexpr const char* INDEX_NOTES_TITLE =
    "CREATE INDEX IF NOT EXISTS idx_notes_title ON notes(title COLLATE NOCASE);\n";
constexpr const char* INDEX_NOTEBOOKS_LINKED =
    "CREATE INDEX IF NOT EXISTS idx_notebooks_linked ON notebooks_linked(guid, notebook_guid);\n";
constexpr const char* INDEX_NOTES_RAW_NULL =
    "CREATE INDEX IF NOT EXISTS idx_notes_raw_null ON notes(guid) WHERE raw_note IS NULL;\n";
constexpr const char* INDEX_NOTES_PENDING =
    "CREATE INDEX IF NOT EXISTS idx_notes_pending ON notes(guid) WHERE pending_usn IS NOT NULL;\n";
constexpr const char* INDEX_TASKS = "CREATE INDEX IF NOT EXISTS idx_tasks ON tasks(note_guid);\n";
constexpr const char* INDEX_REMINDERS = "CREATE INDEX IF NOT EXISTS idx_reminders ON reminders(task_guid);\n";

const Logger& logger() { return get_logger("note_storage"); }

// Runs `work` as one transaction on the connection: all of it or nothing (inside an open
// batch, a savepoint of the batch's transaction).
template <typename Work>
void in_transaction(SqliteConnection& connection, Work&& work) {
  SqliteTransaction transaction(connection);
  work();
  transaction.commit();
}

// Logs a record that cannot be decoded: the failure at ERROR in debug mode, then always
// the WARNING, both with the same text.
void report_corrupt(const std::string& text, const std::exception_ptr& failure = std::current_exception()) {
  if (logger().is_debug()) logger().error(text, failure);
  logger().warning(text);
}

std::optional<std::string> note_text(bool is_set, const std::string& value) {
  return is_set ? std::optional<std::string>(value) : std::nullopt;
}

Notebook notebook_from_row(const SqliteStatement& row) {
  Notebook notebook;
  notebook.__set_guid(row.text("guid"));
  notebook.__set_name(row.text("name"));
  if (auto stack = row.optional_text("stack")) notebook.__set_stack(*stack);
  return notebook;
}

int parse_version(const std::string& text) {
  std::string_view digits(text);
  while (!digits.empty() && std::isspace(static_cast<unsigned char>(digits.front()))) digits.remove_prefix(1);
  while (!digits.empty() && std::isspace(static_cast<unsigned char>(digits.back()))) digits.remove_suffix(1);
  int version = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    throw VarnholtError("Invalid database version '" + text + "'");
  }
  return version;
}

bool has_column(SqliteConnection& connection, std::string_view table, std::string_view column) {
  SqliteStatement& query = connection.prepare("SELECT 1 AS found FROM pragma_table_info(?) WHERE name = ?");
  const bool found = query.bind(1, table).bind(2, column).step();
  query.reset();
  return found;
}

// The upgrade to version 7: the record's update sequence number and the announced one
// waiting for download, so that a changed note keeps its record until the new one is
// stored. Every note without a record is queued. Safe to run again (an older program may
// have renumbered the database and written notes in its own way meanwhile).
void add_note_version_columns(SqliteConnection& connection) {
  for (const char* column : {"usn", "pending_usn"}) {
    if (!has_column(connection, "notes", column)) {
      connection.execute_script("ALTER TABLE notes ADD COLUMN " + std::string(column) + " INTEGER;");
    }
  }
  connection.execute_script(
      std::string("UPDATE notes SET pending_usn = 0 WHERE raw_note IS NULL AND pending_usn IS NULL;\n") +
      INDEX_NOTES_PENDING);
}

void delete_rows(SqliteConnection& connection, const char* sql, const std::vector<std::string>& keys) {
  in_transaction(connection, [&] {
    for (const std::string& key : keys) connection.prepare(sql).bind(1, key).execute();
  });
}

}  // namespace

const std::string DB_SCHEMA = std::string(TABLE_NOTEBOOKS) + TABLE_NOTEBOOKS_LINKED + TABLE_NOTES + TABLE_TASKS +
                              TABLE_REMINDERS + TABLE_CONFIG + INDEX_NOTES + INDEX_NOTES_TITLE +
                              INDEX_NOTEBOOKS_LINKED + INDEX_NOTES_RAW_NULL + INDEX_TASKS + INDEX_REMINDERS +
                              INDEX_NOTES_PENDING;

namespace {

fs::path with_suffix(const fs::path& path, std::string_view suffix) { return fs::path(path.string() += suffix); }

void remove_journal_files(const fs::path& database_path) {
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    std::error_code ec;
    fs::remove(with_suffix(database_path, suffix), ec);
  }
}

// Creates an empty file that only its owner may read or write (it will hold the account
// token). Throws DatabaseFileExistsError when anything is at the path.
void create_private_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    if (errno == EEXIST) throw DatabaseFileExistsError();
    throw VarnholtError("Cannot create database file " + path.string() + ": " + std::strerror(errno));
  }
  const bool private_mode = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
  ::close(fd);
  if (!private_mode) throw VarnholtError("Cannot restrict the permissions of " + path.string());
}

// Flushes a file (or, with O_DIRECTORY, a folder's entries) to the disk.
void sync_to_disk(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) throw VarnholtError("Cannot open " + path.string() + ": " + std::strerror(errno));
  const bool synced = ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  if (!synced) throw VarnholtError("Cannot flush " + path.string() + " to disk: " + std::strerror(error));
}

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

// Renames `from` to `to` and flushes the folder entry. Without `replace`, an entry that
// appeared at `to` meanwhile is never overwritten.
void move_into_place(const fs::path& from, const fs::path& to, bool replace) {
  if (replace) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      throw VarnholtError("Cannot rename " + from.string() + " to " + to.string() + ": " + std::strerror(errno));
    }
  } else if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    const int error = errno;
    if (error == EEXIST) throw DatabaseFileExistsError();
    if (error != EINVAL && error != ENOSYS) {
      throw VarnholtError("Cannot rename " + from.string() + " to " + to.string() + ": " + std::strerror(error));
    }
    // Some file systems cannot rename without replacing: check first, then rename.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(to, ec))) throw DatabaseFileExistsError();
    move_into_place(from, to, true);
    return;
  }
  const fs::path folder = to.parent_path().empty() ? fs::path(".") : to.parent_path();
  sync_to_disk(folder, O_DIRECTORY);
}

// Removes a temporary database (and its journal) unless the work succeeded.
class TemporaryDatabase {
 public:
  explicit TemporaryDatabase(fs::path path) : _path(std::move(path)) { remove(); }
  ~TemporaryDatabase() {
    if (!_kept) remove();
  }
  TemporaryDatabase(const TemporaryDatabase&) = delete;
  TemporaryDatabase& operator=(const TemporaryDatabase&) = delete;

  const fs::path& path() const { return _path; }
  void keep() { _kept = true; }

 private:
  void remove() {
    std::error_code ec;
    fs::remove(_path, ec);
    remove_journal_files(_path);
  }

  fs::path _path;
  bool _kept = false;
};

}  // namespace

void initialize_db(const fs::path& path) { create_database(path, {}, false); }

void create_database(const fs::path& path, const std::vector<ConfigSetting>& settings, bool replace) {
  std::error_code ec;
  if (!replace && fs::exists(fs::symlink_status(path, ec))) throw DatabaseFileExistsError();
  // A fixed name: a killed run's leftover is removed here instead of piling up.
  TemporaryDatabase temporary(with_suffix(path, ".init-tmp"));
  create_private_file(temporary.path());
  {
    const auto connection = SqliteConnection::open_existing(temporary.path());
    in_transaction(*connection, [&] {
      connection->execute_script(DB_SCHEMA);
      for (const auto& [name, value] : settings) {
        connection->prepare("REPLACE INTO config(name, value) VALUES (?, ?)").bind(1, name).bind(2, value).execute();
      }
    });
  }
  sync_to_disk(temporary.path(), 0);
  if (replace) {
    // A journal left beside the old file would be played into the new one on its first
    // open; it goes only once it no longer holds anything the old file needs.
    settle_database(path);
    remove_journal_files(path);
  }
  move_into_place(temporary.path(), path, replace);
  temporary.keep();
}

// --- SqliteStorage -------------------------------------------------------------------

namespace {

std::shared_ptr<SqliteConnection> open_database_file(const fs::path& path, bool read_only = false) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (!fs::exists(status)) throw DatabaseFileMissingError();
  if (!fs::is_regular_file(status)) throw DatabaseNotAFileError();
  return SqliteConnection::open_existing(path, read_only);
}

// The store held in `slot`, made on first use on the same connection.
template <typename Store>
Store& store(std::unique_ptr<Store>& slot, const std::shared_ptr<SqliteConnection>& connection) {
  if (!slot) slot = std::make_unique<Store>(connection);
  return *slot;
}

}  // namespace

SqliteStorage::SqliteStorage(const fs::path& path) : _connection(open_database_file(path)) {}

SqliteStorage::SqliteStorage(std::shared_ptr<SqliteConnection> connection) : _connection(std::move(connection)) {}

SqliteStorage SqliteStorage::open_read_only(const fs::path& path) { return SqliteStorage(open_database_file(path, true)); }

SqliteStorage::~SqliteStorage() = default;
SqliteStorage::SqliteStorage(SqliteStorage&&) noexcept = default;
SqliteStorage& SqliteStorage::operator=(SqliteStorage&&) noexcept = default;

SqliteTransaction SqliteStorage::begin_batch() { return SqliteTransaction(*_connection); }

ConfigStorage& SqliteStorage::config() { return store(_config, _connection); }
NoteStorage& SqliteStorage::notes() { return store(_notes, _connection); }
NoteBookStorage& SqliteStorage::notebooks() { return store(_notebooks, _connection); }
TasksStorage& SqliteStorage::tasks() { return store(_tasks, _connection); }
RemindersStorage& SqliteStorage::reminders() { return store(_reminders, _connection); }

std::string SqliteStorage::integrity_check() {
  // A failure to start the statement goes up; one while reading rows is the report.
  SqliteStatement& statement = _connection->prepare("PRAGMA integrity_check;");
  std::string report;
  try {
    while (statement.step()) {
      if (!report.empty()) report += '\n';
      report += statement.text("integrity_check");
    }
  } catch (const DatabaseError& e) {
    return e.what();
  }
  return report;
}

void SqliteStorage::check_version() {
  int version = 0;
  try {
    version = parse_version(config().get_config_value("DB_VERSION"));
  } catch (const ConfigKeyMissingError&) {
    version = 0;
  }
  if (version == config::CURRENT_DB_VERSION) return;
  if (version > config::CURRENT_DB_VERSION) throw DatabaseTooNewError(version);
  logger().info("Upgrading database version from " + std::to_string(version) + " to " +
                std::to_string(config::CURRENT_DB_VERSION) + "...");
  upgrade_db(version);
}

int SqliteStorage::stored_version() {
  try {
    return parse_version(config().get_config_value("DB_VERSION"));
  } catch (const ConfigKeyMissingError&) {
    return 0;
  }
}

void SqliteStorage::upgrade_db(int version) {
  // Relabelling a newer schema would let this program write what it does not understand.
  if (version > config::CURRENT_DB_VERSION) throw DatabaseTooNewError(version);
  SqliteConnection& db = *_connection;
  const auto step = [&db](const std::string& script) {
    in_transaction(db, [&] { db.execute_script(script); });
  };
  bool resync_required = false;
  if (version == 0) {
    step("DROP TABLE IF EXISTS notebooks;\nDROP TABLE IF EXISTS notes;\n" + DB_SCHEMA);
    resync_required = true;
  }
  if (version < 3) step(INDEX_NOTES_TITLE);
  if (version < 4) step(std::string(TABLE_NOTEBOOKS_LINKED) + INDEX_NOTEBOOKS_LINKED);
  if (version < 5) step(INDEX_NOTES_RAW_NULL);
  if (version < 6) {
    config().set_config_value("last_connection_tasks", "0");
    step(std::string(TABLE_TASKS) + TABLE_REMINDERS + INDEX_TASKS + INDEX_REMINDERS);
  }
  if (version < 7) in_transaction(db, [&] { add_note_version_columns(db); });
  config().set_config_value("DB_VERSION", std::to_string(config::CURRENT_DB_VERSION));
  if (resync_required) {
    config().set_config_value("USN", "0");
    throw DatabaseResyncRequiredError();
  }
}

// --- ConfigStorage -------------------------------------------------------------------

void ConfigStorage::set_config_value(std::string_view name, std::string_view value) {
  in_transaction(*_connection, [&] {
    _connection->prepare("REPLACE INTO config(name, value) VALUES (?, ?)").bind(1, name).bind(2, value).execute();
  });
}

std::string ConfigStorage::get_config_value(std::string_view name) {
  SqliteStatement& query = _connection->prepare("SELECT value FROM config WHERE name = ?");
  query.bind(1, name);
  if (!query.step()) throw ConfigKeyMissingError("Config ID " + std::string(name) + " not found in database!");
  std::string value = query.text("value");
  query.reset();
  return value;
}

// --- NoteBookStorage -----------------------------------------------------------------

void NoteBookStorage::add_notebooks(const std::vector<Notebook>& notebooks) {
  if (logger().is_debug()) {
    for (const Notebook& nb : notebooks) logger().debug("Adding/updating notebook " + log_format_notebook(nb));
  }
  in_transaction(*_connection, [&] {
    for (const Notebook& nb : notebooks) {
      _connection->prepare("REPLACE INTO notebooks(guid, name, stack) VALUES (?, ?, ?)")
          .bind(1, nb.guid)
          .bind(2, nb.name)
          .bind_optional(3, note_text(nb.__isset.stack, nb.stack))
          .execute();
    }
  });
}

void NoteBookStorage::iter_notebooks(const NotebookReceiver& receive) {
  // Notebooks are few: read them all so that no statement stays open in the receiver.
  std::vector<Notebook> notebooks;
  SqliteStatement& query = _connection->prepare("SELECT guid, name, stack FROM notebooks");
  while (query.step()) notebooks.push_back(notebook_from_row(query));
  for (Notebook& notebook : notebooks) receive(std::move(notebook));
}

std::int64_t NoteBookStorage::get_notebook_notes_count(std::string_view notebook_guid) {
  SqliteStatement& query = _connection->prepare(
      "SELECT COUNT(*) AS count FROM notes WHERE notebook_guid = ? AND is_active = 1 AND raw_note IS NOT NULL");
  query.bind(1, notebook_guid).step();
  const std::int64_t count = query.integer("count");
  query.reset();
  return count;
}

void NoteBookStorage::expunge_notebooks(const std::vector<std::string>& guids) {
  delete_rows(*_connection, "DELETE FROM notebooks WHERE guid = ?", guids);
}

void NoteBookStorage::add_linked_notebook(const LinkedNotebook& linked_notebook, const Notebook& notebook) {
  if (logger().is_debug()) {
    logger().debug("Adding/updating linked notebook '" + linked_notebook.shareName + "' [" + linked_notebook.guid +
                   "] -> [" + notebook.guid + "]");
  }
  in_transaction(*_connection, [&] {
    _connection->prepare("REPLACE INTO notebooks_linked(guid, notebook_guid) VALUES (?, ?)")
        .bind(1, linked_notebook.guid)
        .bind(2, notebook.guid)
        .execute();
  });
}

Notebook NoteBookStorage::get_notebook_by_linked_guid(std::string_view linked_guid) {
  SqliteStatement& query = _connection->prepare(
      "SELECT notebooks.guid AS guid, notebooks.name AS name, notebooks.stack AS stack FROM notebooks "
      "JOIN notebooks_linked ON notebooks.guid = notebooks_linked.notebook_guid WHERE notebooks_linked.guid = ?");
  query.bind(1, linked_guid);
  if (!query.step()) {
    throw LinkedNotebookNotFoundError("No local notebooks found for linked notebook " + std::string(linked_guid));
  }
  Notebook notebook = notebook_from_row(query);
  query.reset();
  return notebook;
}

std::int64_t NoteBookStorage::get_linked_notebook_usn(std::string_view linked_guid) {
  SqliteStatement& query = _connection->prepare("SELECT usn FROM notebooks_linked WHERE guid = ?");
  query.bind(1, linked_guid);
  const std::int64_t usn = query.step() ? query.integer("usn") : 0;
  query.reset();
  return usn;
}

void NoteBookStorage::set_linked_notebook_usn(std::string_view linked_guid, std::int64_t usn) {
  in_transaction(*_connection, [&] {
    _connection->prepare("UPDATE notebooks_linked SET usn = ? WHERE guid = ?").bind(1, usn).bind(2, linked_guid).execute();
  });
}

void NoteBookStorage::expunge_linked_notebooks(const std::vector<std::string>& guids) {
  delete_rows(*_connection, "DELETE FROM notebooks_linked WHERE guid = ?", guids);
}

void NoteBookStorage::expunge_linked_notebooks_with_notes(const std::vector<std::string>& guids) {
  // Keyed by the link row rather than the notebook row, so that notes whose notebook row
  // is already gone go too.
  in_transaction(*_connection, [&] {
    for (const std::string& guid : guids) {
      for (const char* sql : {"DELETE FROM notes WHERE notebook_guid IN "
                              "(SELECT notebook_guid FROM notebooks_linked WHERE guid = ?)",
                              "DELETE FROM notebooks WHERE guid IN "
                              "(SELECT notebook_guid FROM notebooks_linked WHERE guid = ?)",
                              "DELETE FROM notebooks_linked WHERE guid = ?"}) {
        _connection->prepare(sql).bind(1, guid).execute();
      }
    }
  });
}

// --- NoteStorage ---------------------------------------------------------------------

void NoteStorage::add_notes_for_sync(const std::vector<Note>& notes) {
  if (logger().is_debug()) {
    for (const Note& note : notes) logger().debug("Scheduling note for sync " + log_format_note(note));
  }
  // A stored record keeps its row (and stays readable) until the new version replaces it;
  // title and notebook follow the announcement so that the download finds the notebook's
  // access.
  in_transaction(*_connection, [&] {
    for (const Note& note : notes) {
      _connection
          ->prepare(
              "INSERT INTO notes(guid, title, notebook_guid, pending_usn) VALUES (?, ?, ?, ?) "
              "ON CONFLICT(guid) DO UPDATE SET title = excluded.title, notebook_guid = excluded.notebook_guid, "
              "pending_usn = MAX(COALESCE(notes.pending_usn, 0), excluded.pending_usn) "
              "WHERE notes.raw_note IS NULL OR notes.usn IS NULL OR notes.usn < excluded.pending_usn")
          .bind(1, note.guid)
          .bind_optional(2, note_text(note.__isset.title, note.title))
          .bind_optional(3, note_text(note.__isset.notebookGuid, note.notebookGuid))
          .bind(4, std::int64_t{note.updateSequenceNum})
          .execute();
    }
  });
}

void NoteStorage::add_note(const Note& note) {
  if (logger().is_debug()) logger().debug("Adding/updating note " + log_format_note(note));
  store_note(note, encode_note(note));
}

void NoteStorage::add_note(const Note& note, std::string_view compressed_record) {
  if (logger().is_debug()) logger().debug("Adding/updating note " + log_format_note(note));
  store_note(note, compressed_record);
}

void NoteStorage::store_note(const Note& note, std::string_view compressed_record) {
  // A late reply carrying an older version never replaces a newer record. The note stays
  // queued while a version newer than this one is announced.
  bool stored = false;
  in_transaction(*_connection, [&] {
    SqliteStatement& upsert = _connection->prepare(
        "INSERT INTO notes(guid, title, notebook_guid, is_active, raw_note, usn, pending_usn) "
        "VALUES (?, ?, ?, ?, ?, ?, NULL) "
        "ON CONFLICT(guid) DO UPDATE SET title = excluded.title, notebook_guid = excluded.notebook_guid, "
        "is_active = excluded.is_active, raw_note = excluded.raw_note, usn = excluded.usn, "
        "pending_usn = CASE WHEN notes.pending_usn > excluded.usn THEN notes.pending_usn END "
        "WHERE notes.raw_note IS NULL OR notes.usn IS NULL OR excluded.usn IS NULL OR notes.usn <= excluded.usn");
    upsert.bind(1, note.guid)
        .bind_optional(2, note_text(note.__isset.title, note.title))
        .bind_optional(3, note_text(note.__isset.notebookGuid, note.notebookGuid))
        .bind(4, std::int64_t{note.__isset.active && note.active ? 1 : 0})
        .bind_blob(5, compressed_record);
    if (note.__isset.updateSequenceNum) upsert.bind(6, std::int64_t{note.updateSequenceNum});
    upsert.execute();
    stored = sqlite3_changes(_connection->handle()) > 0;
  });
  if (!stored) {
    logger().warning("Note " + log_format_note(note) + " was not stored: a newer version of it is stored already");
  } else if (logger().is_debug()) {
    logger().debug("Added note [" + note.guid + "]");
  }
}

void report_corrupt_note(std::string_view title, std::string_view guid, const std::exception_ptr& failure) {
  report_corrupt("Note '" + std::string(title) + "' [" + std::string(guid) + "] is corrupt", failure);
}

std::optional<Note> NoteStorage::decode_or_report(std::string_view blob, std::string_view title,
                                                 std::string_view guid) {
  try {
    return decode_note(blob);
  } catch (const std::exception&) {
    report_corrupt_note(title, guid, std::current_exception());
    return std::nullopt;
  }
}

namespace {

constexpr std::size_t HEADER_PIECE_BYTES = 16 * 1024;

// Hands on the downloaded notes of `notes` in that order, one decoded record at a time;
// no statement stays open while the receiver runs.
template <typename Decode>
void fetch_notes(SqliteConnection& connection, const std::vector<StoredNoteRef>& notes, Decode&& decode,
                 const NoteReceiver& receive) {
  for (const StoredNoteRef& ref : notes) {
    SqliteStatement& query =
        connection.prepare("SELECT title, guid, raw_note FROM notes WHERE guid = ? AND raw_note IS NOT NULL");
    if (!query.bind(1, ref.guid).step()) continue;
    std::optional<Note> note = decode(query.blob("raw_note"), query.text("title"), query.text("guid"));
    query.reset();
    if (note) receive(std::move(*note));
  }
}

std::vector<StoredNoteRef> note_refs(SqliteStatement& query) {
  std::vector<StoredNoteRef> notes;
  while (query.step()) {
    notes.push_back({query.text("guid"), query.text("title"), query.integer("row_id"), query.integer("record_size")});
  }
  query.reset();
  return notes;
}

}  // namespace

std::vector<StoredNoteRef> NoteStorage::list_notes(std::string_view notebook_guid) {
  // Sorting in memory spares SQLite a temporary sort table over the notes.
  SqliteStatement& query = _connection->prepare(
      "SELECT rowid AS row_id, guid, title, length(raw_note) AS record_size FROM notes "
      "WHERE notebook_guid = ? AND is_active = 1 AND raw_note IS NOT NULL");
  query.bind(1, notebook_guid);
  std::vector<StoredNoteRef> notes = note_refs(query);
  // Byte order of UTF-8 is code-point order.
  std::stable_sort(notes.begin(), notes.end(), [](const auto& a, const auto& b) { return a.title < b.title; });
  return notes;
}

std::vector<StoredNoteRef> NoteStorage::list_notes_trash() {
  return note_refs(_connection->prepare(
      "SELECT rowid AS row_id, guid, title, length(raw_note) AS record_size FROM notes "
      "WHERE is_active = 0 AND raw_note IS NOT NULL ORDER BY title COLLATE NOCASE"));
}

std::optional<std::string> NoteStorage::read_note_record(const StoredNoteRef& note) {
  SqliteStatement& query = _connection->prepare("SELECT raw_note FROM notes WHERE guid = ? AND raw_note IS NOT NULL");
  if (!query.bind(1, note.guid).step()) return std::nullopt;
  std::string record(query.blob("raw_note"));
  query.reset();
  return record;
}

std::optional<NoteHeader> NoteStorage::read_note_header(const StoredNoteRef& note, bool with_tags) {
  try {
    SqliteBlobReader blob(*_connection, "notes", "raw_note", note.row_id);
    NoteHeader header = varnholt::read_note_header([&] { return blob.read(HEADER_PIECE_BYTES); }, with_tags);
    // The row may hold another note by now (rewritten since the listing).
    if (header.guid == note.guid) return header;
  } catch (const DatabaseError&) {
    // The row is gone, or its value is no blob.
  }
  const auto record = read_note_record(note);
  if (!record) return std::nullopt;
  return varnholt::read_note_header(*record, with_tags);
}

void NoteStorage::iter_notes(std::string_view notebook_guid, const NoteReceiver& receive) {
  fetch_notes(*_connection, list_notes(notebook_guid),
              [this](auto blob, auto title, auto guid) { return decode_or_report(blob, title, guid); }, receive);
}

void NoteStorage::iter_notes_trash(const NoteReceiver& receive) {
  fetch_notes(*_connection, list_notes_trash(),
              [this](auto blob, auto title, auto guid) { return decode_or_report(blob, title, guid); }, receive);
}

void NoteStorage::check_notes(bool mark_corrupted, const CheckedNoteReceiver& receive) {
  // One row per step, keyed by row id, so that marking a note (which changes the table)
  // never disturbs an open scan.
  std::int64_t last_row = -1;
  while (true) {
    SqliteStatement& query = _connection->prepare(
        "SELECT rowid AS row_id, title, guid, raw_note FROM notes WHERE raw_note IS NOT NULL AND rowid > ? "
        "ORDER BY rowid LIMIT 1");
    if (!query.bind(1, last_row).step()) break;
    last_row = query.integer("row_id");
    const std::string title = query.text("title");
    const std::string guid = query.text("guid");
    std::optional<Note> note = decode_or_report(query.blob("raw_note"), title, guid);
    query.reset();
    if (!note && mark_corrupted) mark_for_download(title, guid);
    receive(std::move(note));
  }
}

void NoteStorage::mark_for_download(std::string_view title, std::string_view guid) {
  logger().info("Marking '" + std::string(title) + "' [" + std::string(guid) + "] note for re-download");
  in_transaction(*_connection, [&] {
    _connection
        ->prepare(
            "UPDATE notes SET raw_note = NULL, is_active = NULL, usn = NULL, pending_usn = COALESCE(pending_usn, 0) "
            "WHERE guid = ?")
        .bind(1, guid)
        .execute();
  });
}

std::vector<NoteForSync> NoteStorage::get_notes_for_sync() {
  std::vector<NoteForSync> notes;
  SqliteStatement& query = _connection->prepare(
      "SELECT notes.guid AS guid, notes.title AS title, notebooks_linked.guid AS linked_notebook_guid FROM notes "
      "LEFT OUTER JOIN notebooks_linked ON notebooks_linked.notebook_guid = notes.notebook_guid "
      "WHERE notes.pending_usn IS NOT NULL");
  while (query.step()) {
    notes.push_back({query.text("guid"), query.text("title"), query.optional_text("linked_notebook_guid")});
  }
  return notes;
}

void NoteStorage::expunge_notes(const std::vector<std::string>& guids) {
  delete_rows(*_connection, "DELETE FROM notes WHERE guid = ?", guids);
}

void NoteStorage::expunge_notes_by_notebook(std::string_view notebook_guid) {
  in_transaction(*_connection, [&] {
    _connection->prepare("DELETE FROM notes WHERE notebook_guid = ?").bind(1, notebook_guid).execute();
  });
}

std::int64_t NoteStorage::get_notes_count(bool is_active) {
  SqliteStatement& query =
      _connection->prepare("SELECT COUNT(*) AS count FROM notes WHERE is_active = ? AND raw_note IS NOT NULL");
  query.bind(1, std::int64_t{is_active ? 1 : 0}).step();
  const std::int64_t count = query.integer("count");
  query.reset();
  return count;
}

// --- TasksStorage and RemindersStorage -------------------------------------------------

namespace {

// The decoded records of one query's rows, in row order; corrupt ones are reported as
// "<kind> [<id>] is corrupt" and left out.
template <typename Record>
std::vector<Record> read_records(SqliteStatement& query, const char* kind, const char* blob_column) {
  std::vector<Record> records;
  while (query.step()) {
    const std::string id = query.text("guid");
    try {
      records.push_back(Record::from_json(decompress_record(query.blob(blob_column))));
    } catch (const std::exception&) {
      report_corrupt(std::string(kind) + " [" + id + "] is corrupt");
    }
  }
  return records;
}

std::string or_none(const std::optional<std::string>& text) { return text.value_or("None"); }

}  // namespace

void TasksStorage::add_tasks(const std::vector<Task>& tasks) {
  for (const Task& task : tasks) add_task(task);
}

void TasksStorage::add_task(const Task& task) {
  logger().debug("Adding/updating task [" + task.taskId + "] note_id [" + or_none(task.parentId) + "]");
  const std::string record = compress_record(task.to_json());
  in_transaction(*_connection, [&] {
    _connection->prepare("REPLACE INTO tasks(guid, note_guid, raw_task) VALUES (?, ?, ?)")
        .bind(1, task.taskId)
        .bind_optional(2, task.parentId)
        .bind_blob(3, record)
        .execute();
  });
}

void TasksStorage::iter_tasks(std::string_view note_guid, const TaskReceiver& receive) {
  SqliteStatement& query = _connection->prepare("SELECT guid, raw_task FROM tasks WHERE note_guid = ?");
  query.bind(1, note_guid);
  std::vector<Task> tasks = read_records<Task>(query, "Task", "raw_task");
  for (Task& task : tasks) receive(std::move(task));
}

void TasksStorage::expunge_tasks(const std::vector<std::string>& ids) {
  delete_rows(*_connection, "DELETE FROM tasks WHERE guid = ?", ids);
}

void RemindersStorage::add_reminders(const std::vector<Reminder>& reminders) {
  for (const Reminder& reminder : reminders) add_reminder(reminder);
}

void RemindersStorage::add_reminder(const Reminder& reminder) {
  logger().debug("Adding/updating reminder [" + reminder.reminderId + "] task_id [" + or_none(reminder.sourceId) +
                 "]");
  const std::string record = compress_record(reminder.to_json());
  in_transaction(*_connection, [&] {
    _connection->prepare("REPLACE INTO reminders(guid, task_guid, raw_reminder) VALUES (?, ?, ?)")
        .bind(1, reminder.reminderId)
        .bind_optional(2, reminder.sourceId)
        .bind_blob(3, record)
        .execute();
  });
}

void RemindersStorage::iter_reminders(std::string_view task_guid, const ReminderReceiver& receive) {
  SqliteStatement& query = _connection->prepare("SELECT guid, raw_reminder FROM reminders WHERE task_guid = ?");
  query.bind(1, task_guid);
  std::vector<Reminder> reminders = read_records<Reminder>(query, "Reminder", "raw_reminder");
  for (Reminder& reminder : reminders) receive(std::move(reminder));
}

void RemindersStorage::expunge_reminders(const std::vector<std::string>& ids) {
  delete_rows(*_connection, "DELETE FROM reminders WHERE guid = ?", ids);
}

}  // namespace varnholt
