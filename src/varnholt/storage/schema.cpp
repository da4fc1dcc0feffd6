#include "varnholt/storage/schema.h"

#include <charconv>
#include <initializer_list>
#include <string_view>

#include <fmt/format.h>
#include <sqlite3.h>

#include "varnholt/common/ascii_util.h"
#include "varnholt/common/config.h"
#include "varnholt/storage/config_store.h"
#include "varnholt/storage/storage_log.h"

namespace varnholt {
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
// The history: kept versions of notes (records without attachment bodies), the bodies
// once per MD5 (`body` NULL while it is lent from the current record of note
// `note_guid`) with the versions that refer to them, and deleted notebooks.
constexpr const char* TABLES_HISTORY =
    "CREATE TABLE IF NOT EXISTS note_history(id INTEGER PRIMARY KEY, guid TEXT NOT NULL, title TEXT, usn INTEGER, "
    "created INTEGER, updated INTEGER, deleted INTEGER, is_active BOOLEAN, notebook_guid TEXT, notebook_name TEXT, "
    "notebook_stack TEXT, reason TEXT NOT NULL, left_at INTEGER NOT NULL, raw_note BLOB NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS history_bodies(hash TEXT PRIMARY KEY, size INTEGER NOT NULL, "
    "compressed BOOLEAN NOT NULL, body BLOB, note_guid TEXT);\n"
    "CREATE TABLE IF NOT EXISTS note_history_bodies(version_id INTEGER NOT NULL, hash TEXT NOT NULL, "
    "PRIMARY KEY(version_id, hash)) WITHOUT ROWID;\n"
    "CREATE TABLE IF NOT EXISTS notebook_history(id INTEGER PRIMARY KEY, guid TEXT NOT NULL, name TEXT, stack TEXT, "
    "reason TEXT NOT NULL, left_at INTEGER NOT NULL);\n";
constexpr const char* INDEXES_HISTORY =
    "CREATE INDEX IF NOT EXISTS idx_note_history ON note_history(guid, id);\n"
    "CREATE INDEX IF NOT EXISTS idx_note_history_bodies ON note_history_bodies(hash);\n"
    "CREATE INDEX IF NOT EXISTS idx_history_bodies_lent ON history_bodies(note_guid) WHERE note_guid IS NOT NULL;\n"
    "CREATE INDEX IF NOT EXISTS idx_notebook_history ON notebook_history(guid);\n";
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

// The statements as one script.
std::string script(std::initializer_list<std::string_view> statements) {
  std::string text;
  for (std::string_view statement : statements) text += statement;
  return text;
}

int parse_version(const std::string& text) {
  const std::string_view digits = trim_ascii_space(text);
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
  connection.execute_script(script(
      {"UPDATE notes SET pending_usn = 0 WHERE raw_note IS NULL AND pending_usn IS NULL;\n", INDEX_NOTES_PENDING}));
}

}  // namespace

const std::string DB_SCHEMA = script({TABLE_NOTEBOOKS, TABLE_NOTEBOOKS_LINKED, TABLE_NOTES, TABLE_TASKS,
                                     TABLE_REMINDERS, TABLE_CONFIG, INDEX_NOTES, INDEX_NOTES_TITLE,
                                     INDEX_NOTEBOOKS_LINKED, INDEX_NOTES_RAW_NULL, INDEX_TASKS, INDEX_REMINDERS,
                                     INDEX_NOTES_PENDING, TABLES_HISTORY, INDEXES_HISTORY});

void check_tables_are_tables(Database& database) {
  // A view or virtual table in a table's place could run anything, for ever.
  SqliteStatement& query = database.connection().prepare(
      "SELECT name, type FROM sqlite_master WHERE type <> 'table' AND name IN "
      "('config', 'notebooks', 'notebooks_linked', 'notes', 'tasks', 'reminders', 'note_history', 'history_bodies', "
      "'note_history_bodies', 'notebook_history') ORDER BY name");
  const bool found = query.step();
  const std::string name = found ? query.text("name") : "", type = found ? query.text("type") : "";
  query.reset();
  if (found) throw DatabaseError(fmt::format("'{}' is a {}, not a table", name, type), SQLITE_NOTADB);
}

int read_schema_version(Database& database) {
  check_tables_are_tables(database);
  try {
    return parse_version(ConfigStorage(database).get_config_value("DB_VERSION"));
  } catch (const ConfigKeyMissingError&) {
    return 0;
  }
}

void check_schema_version(Database& database) {
  const int version = read_schema_version(database);
  if (version == config::CURRENT_DB_VERSION) return;
  if (version > config::CURRENT_DB_VERSION) throw DatabaseTooNewError(version);
  storage_logger().info("Upgrading database version from " + std::to_string(version) + " to " +
                        std::to_string(config::CURRENT_DB_VERSION) + "...");
  upgrade_schema(database, version);
}

void upgrade_schema(Database& database, int version) {
  // Relabelling a newer schema would let this program write what it does not understand.
  if (version > config::CURRENT_DB_VERSION) throw DatabaseTooNewError(version);
  SqliteConnection& db = database.connection();
  ConfigStorage settings(database);
  const auto step = [&](const std::string& script) {
    database.in_transaction([&] { db.execute_script(script); });
  };
  bool resync_required = false;
  if (version == 0) {
    // The linked notebooks' own update counts go back to 0 as well: kept, they would make
    // the full resync skip every note of the linked notebooks.
    step(script({"DROP TABLE IF EXISTS notebooks;\nDROP TABLE IF EXISTS notes;\n", DB_SCHEMA,
                 "UPDATE notebooks_linked SET usn = 0;\n"}));
    resync_required = true;
  }
  if (version < 3) step(INDEX_NOTES_TITLE);
  if (version < 4) step(script({TABLE_NOTEBOOKS_LINKED, INDEX_NOTEBOOKS_LINKED}));
  if (version < 5) step(INDEX_NOTES_RAW_NULL);
  if (version < 6) {
    settings.set_config_value("last_connection_tasks", "0");
    step(script({TABLE_TASKS, TABLE_REMINDERS, INDEX_TASKS, INDEX_REMINDERS}));
  }
  if (version < 7) database.in_transaction([&] { add_note_version_columns(db); });
  if (version < 8) {
    // A backup keeps what the service deletes unless told otherwise.
    step(script({TABLES_HISTORY, INDEXES_HISTORY, "INSERT OR IGNORE INTO config(name, value) VALUES ('note_history', 'on');\n"}));
  }
  settings.set_config_value("DB_VERSION", std::to_string(config::CURRENT_DB_VERSION));
  if (resync_required) {
    settings.set_config_value("USN", "0");
    throw DatabaseResyncRequiredError();
  }
}

}  // namespace varnholt
