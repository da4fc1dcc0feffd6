#pragma once
// Test helper: sample notes and notebooks, and databases built from them through the
// storage API (or raw SQL for old schema versions); TempDir comes with it.

#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "Types_types.h"
#include "varnholt/common/config.h"
#include "temp_dir.h"
#include "varnholt/storage/note_storage.h"

namespace varnholt::testing {

inline evernote::edam::Notebook make_notebook(const std::string& guid, const std::string& name) {
  evernote::edam::Notebook nb;
  nb.__set_guid(guid);
  nb.__set_name(name);
  return nb;
}

// A downloaded note with content; `active` false puts it into the trash.
inline evernote::edam::Note make_note(const std::string& guid, const std::string& title,
                                      const std::string& notebook_guid, bool active = true) {
  evernote::edam::Note note;
  note.__set_guid(guid);
  note.__set_title(title);
  note.__set_notebookGuid(notebook_guid);
  note.__set_active(active);
  note.__set_content("<en-note>" + title + "</en-note>");
  note.__set_created(1700000000000);
  note.__set_updated(1700000001000);
  return note;
}

// The tables of a version-0 database (before versioning), for tests of old files.
inline const std::string V0_TABLES_SQL =
    "CREATE TABLE notebooks(guid TEXT PRIMARY KEY, name TEXT, stack TEXT);"
    "CREATE TABLE notes(guid TEXT PRIMARY KEY, title TEXT, notebook_guid TEXT, is_active BOOLEAN, raw_note BLOB);"
    "CREATE TABLE config(name TEXT PRIMARY KEY, value TEXT);";

// The tables of a version-5 database: version 0 plus the linked notebooks.
inline const std::string V5_TABLES_SQL =
    V0_TABLES_SQL + "CREATE TABLE notebooks_linked(guid TEXT PRIMARY KEY, notebook_guid TEXT, usn INT DEFAULT 0);";

// Runs SQL directly on a database file, outside the storage API.
inline void run_sql(const std::filesystem::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open " + path.string());
  char* error = nullptr;
  const int code = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  if (code != SQLITE_OK) throw std::runtime_error("SQL failed: " + message);
}

// A current-version database with its settings, as init-db leaves it.
inline SqliteStorage make_database(const std::filesystem::path& path) {
  initialize_db(path);
  SqliteStorage storage(path);
  storage.config().set_config_value("DB_VERSION", std::to_string(config::CURRENT_DB_VERSION));
  storage.config().set_config_value("USN", "0");
  storage.config().set_config_value("last_connection_tasks", "0");
  return storage;
}

// Replaces a note's record with bytes that are no xz stream.
inline void corrupt_note(const std::filesystem::path& path, const std::string& guid) {
  run_sql(path, "UPDATE notes SET raw_note = X'00112233445566' WHERE guid = '" + guid + "'");
}

}  // namespace varnholt::testing

namespace varnholt::testing {

// Makes SQLite's integrity check fail: an index whose stored entries no longer match
// its definition.
inline void break_integrity(const std::filesystem::path& path) {
  run_sql(path,
          "CREATE TABLE damaged(a, b); CREATE INDEX damaged_a ON damaged(a); INSERT INTO damaged VALUES (1, 2), (3, 4);"
          "PRAGMA writable_schema = ON;"
          "UPDATE sqlite_master SET sql = 'CREATE INDEX damaged_a ON damaged(b)' WHERE name = 'damaged_a';");
}

}  // namespace varnholt::testing
