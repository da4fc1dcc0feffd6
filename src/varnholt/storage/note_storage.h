#pragma once
// The local database: the schema, creating a file, the access object SqliteStorage with
// its five stores on one connection, the schema upgrade and the integrity check.
// A storage and its stores are used only by the thread that opened them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varnholt/common/varnholt_error.h"
#include "varnholt/model/evernote_types.h"
#include "varnholt/storage/note_header.h"
#include "varnholt/storage/sqlite_db.h"

namespace evernote::edam {
class LinkedNotebook;
class Note;
class Notebook;
}  // namespace evernote::edam

namespace varnholt {

// Creates the six tables and seven indexes, each "IF NOT EXISTS".
extern const std::string DB_SCHEMA;

// No file at the path given to SqliteStorage: "Database file does not exist."
class DatabaseFileMissingError : public VarnholtError {
 public:
  DatabaseFileMissingError() : VarnholtError("Database file does not exist.") {}
};

// Something is already at the path given to initialize_db.
class DatabaseFileExistsError : public VarnholtError {
 public:
  DatabaseFileExistsError() = default;
};

// The path given to SqliteStorage is there but is not a regular file.
class DatabaseNotAFileError : public VarnholtError {
 public:
  DatabaseNotAFileError() : VarnholtError("Database path is not a regular file.") {}
};

// A setting has no row: "Config ID <name> not found in database!"
class ConfigKeyMissingError : public VarnholtError {
 public:
  using VarnholtError::VarnholtError;
};

// "No local notebooks found for linked notebook <guid>"
class LinkedNotebookNotFoundError : public VarnholtError {
 public:
  using VarnholtError::VarnholtError;
};

// The upgrade had to discard the stored data; the next sync downloads everything again.
class DatabaseResyncRequiredError : public VarnholtError {
 public:
  DatabaseResyncRequiredError() = default;
};

// The stored schema version is newer than this program knows; nothing was changed.
class DatabaseTooNewError : public VarnholtError {
 public:
  explicit DatabaseTooNewError(int stored_version)
      : VarnholtError("Database version " + std::to_string(stored_version) +
                      " was created by a newer version of Varnholt"),
        version(stored_version) {}
  const int version;
};

// A note waiting for download.
struct NoteForSync {
  std::string guid;
  std::string title;
  // Absent when the note's notebook belongs to the account itself.
  std::optional<std::string> linked_notebook_guid;

  bool operator==(const NoteForSync&) const = default;
};

// A downloaded note as a listing names it: enough to read its record later.
struct StoredNoteRef {
  std::string guid;
  std::string title;
  std::int64_t row_id = 0;
  std::int64_t record_size = 0;  // bytes of the compressed record when listed

  bool operator==(const StoredNoteRef&) const = default;
};

// Reports a stored note whose record cannot be decoded ("Note '<title>' [<guid>] is
// corrupt" as a warning, with `failure` at ERROR in debug mode), as the store's
// iterations do. For callers that decode records themselves.
void report_corrupt_note(std::string_view title, std::string_view guid, const std::exception_ptr& failure);

// One setting of a new database: name and value.
using ConfigSetting = std::pair<std::string, std::string>;

// Creates a new database file (owner read/write only) with the schema and closes it.
// Throws DatabaseFileExistsError when anything exists at the path.
void initialize_db(const std::filesystem::path& path);
// Builds a complete database (the schema and `settings`, one transaction) in a temporary
// file beside `path` (owner read/write only) and only then renames it into place, so a
// kill leaves the old file or the complete new one, never neither. With `replace` an
// existing file is replaced: a hot journal it holds is rolled back first and its stale
// -journal, -wal and -shm files are removed. Without it, throws DatabaseFileExistsError
// when anything exists at the path. The temporary file of a killed run is removed.
void create_database(const std::filesystem::path& path, const std::vector<ConfigSetting>& settings, bool replace);

// Receivers of lazy sequences: called once per item, in order. A receiver may throw to
// end the sequence early.
using NoteReceiver = std::function<void(evernote::edam::Note&&)>;
// For check_notes: the decoded note, or empty for a record that cannot be decoded.
using CheckedNoteReceiver = std::function<void(std::optional<evernote::edam::Note>&&)>;
using NotebookReceiver = std::function<void(evernote::edam::Notebook&&)>;
using TaskReceiver = std::function<void(Task&&)>;
using ReminderReceiver = std::function<void(Reminder&&)>;

class ConfigStorage;
class NoteBookStorage;
class NoteStorage;
class TasksStorage;
class RemindersStorage;

// Owns one connection; its stores share it and live as long as the storage.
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
  virtual ~SqliteStorage();
  SqliteStorage(SqliteStorage&&) noexcept;
  SqliteStorage& operator=(SqliteStorage&&) noexcept;

  ConfigStorage& config();
  NoteStorage& notes();
  NoteBookStorage& notebooks();
  TasksStorage& tasks();
  RemindersStorage& reminders();

  // SQLite's integrity report, "ok" when the database is sound.
  std::string integrity_check();
  // Reads DB_VERSION (a missing row is version 0) and upgrades when it is older than the
  // current one. Throws DatabaseResyncRequiredError after an upgrade that discarded data
  // and DatabaseTooNewError, changing nothing, when it is newer.
  void check_version();
  // The stored DB_VERSION, 0 when the setting is missing; changes nothing.
  int stored_version();
  // Runs the upgrade ladder from the stored version, each step committed on its own.
  // Throws DatabaseTooNewError for a version newer than the current one.
  void upgrade_db(int version);

  // Opens a batch: the writing store operations of every store of this storage made
  // while it lives join its one transaction, so that they cost one commit together. Each
  // stays all-or-nothing on its own (a savepoint): a failing one undoes only itself.
  // commit() keeps them all; dropping the batch uncommitted, or a kill, keeps none.
  SqliteTransaction begin_batch();

  const std::shared_ptr<SqliteConnection>& connection() const { return _connection; }

 protected:
  std::shared_ptr<SqliteConnection> _connection;

 private:
  // Stores are made on first use (each store is itself a SqliteStorage).
  std::unique_ptr<ConfigStorage> _config;
  std::unique_ptr<NoteStorage> _notes;
  std::unique_ptr<NoteBookStorage> _notebooks;
  std::unique_ptr<TasksStorage> _tasks;
  std::unique_ptr<RemindersStorage> _reminders;
};

// Settings; all values are text.
class ConfigStorage : public SqliteStorage {
 public:
  using SqliteStorage::SqliteStorage;

  void set_config_value(std::string_view name, std::string_view value);
  // Throws ConfigKeyMissingError when the setting has no row.
  std::string get_config_value(std::string_view name);
};

// Notebooks and linked notebooks.
class NoteBookStorage : public SqliteStorage {
 public:
  using SqliteStorage::SqliteStorage;

  // Stores (or replaces) every notebook's guid, name and stack in one transaction.
  void add_notebooks(const std::vector<evernote::edam::Notebook>& notebooks);
  // Every notebook (guid, name, stack set) in the table's row order.
  void iter_notebooks(const NotebookReceiver& receive);
  // Downloaded active notes of the notebook.
  std::int64_t get_notebook_notes_count(std::string_view notebook_guid);
  // Deletes the notebook rows (their notes stay), one transaction.
  void expunge_notebooks(const std::vector<std::string>& guids);

  // Links a linked notebook to its notebook; its usn starts again at 0.
  void add_linked_notebook(const evernote::edam::LinkedNotebook& linked_notebook,
                           const evernote::edam::Notebook& notebook);
  // Throws LinkedNotebookNotFoundError when no notebook row belongs to the link.
  evernote::edam::Notebook get_notebook_by_linked_guid(std::string_view linked_guid);
  // 0 when the link is not stored.
  std::int64_t get_linked_notebook_usn(std::string_view linked_guid);
  // Does nothing when the link is not stored.
  void set_linked_notebook_usn(std::string_view linked_guid, std::int64_t usn);
  void expunge_linked_notebooks(const std::vector<std::string>& guids);
  // Deletes each link row together with the notebook it maps to and every note of that
  // notebook, all in one transaction (a kill leaves all of it or none).
  void expunge_linked_notebooks_with_notes(const std::vector<std::string>& guids);
};

// Notes: stubs waiting for download and complete compressed records.
class NoteStorage : public SqliteStorage {
 public:
  using SqliteStorage::SqliteStorage;

  // Puts each announced note (guid, title, notebook, updateSequenceNum) into the download
  // queue, one transaction. A stored record stays readable until its new version is
  // stored; a note whose stored record is already as new is left alone.
  void add_notes_for_sync(const std::vector<evernote::edam::Note>& notes);
  // Stores a complete note, compressing it on this thread. A note never replaces a stored
  // record with a higher updateSequenceNum; it leaves the queue once it is as new as the
  // version the sync announced. Record and queue change together, so a kill never leaves
  // a note out of the queue without its record.
  void add_note(const evernote::edam::Note& note);
  // Stores a complete note whose record was already made by encode_note (or by
  // compress_record over serialize_note), so compression can run on another thread.
  void add_note(const evernote::edam::Note& note, std::string_view compressed_record);

  // The notebook's downloaded active notes in code-point title order (stable), decoded
  // one at a time; corrupt records are reported and left out.
  void iter_notes(std::string_view notebook_guid, const NoteReceiver& receive);
  // Downloaded trashed notes in case-insensitive title order; corrupt ones left out.
  void iter_notes_trash(const NoteReceiver& receive);
  // One entry per downloaded note in row order: the note, or empty when corrupt. With
  // `mark_corrupted` a corrupt note is put back to waiting for download at once.
  void check_notes(bool mark_corrupted, const CheckedNoteReceiver& receive);
  // The notes that iter_notes and iter_notes_trash give, in the same order, with no
  // record read: for callers that read or decode the records themselves.
  std::vector<StoredNoteRef> list_notes(std::string_view notebook_guid);
  std::vector<StoredNoteRef> list_notes_trash();
  // The compressed record of a listed note; absent when it is stored no more.
  std::optional<std::string> read_note_record(const StoredNoteRef& note);
  // The header of a listed note, reading no more of its record than it needs (see
  // read_note_header); absent when it is stored no more. Throws RecordDecodeError for a
  // record that cannot be decoded; reports nothing.
  std::optional<NoteHeader> read_note_header(const StoredNoteRef& note, bool with_tags);
  // Every note waiting for download (without a record, or with a newer version
  // announced), with its linked notebook when it has one.
  std::vector<NoteForSync> get_notes_for_sync();
  void expunge_notes(const std::vector<std::string>& guids);
  void expunge_notes_by_notebook(std::string_view notebook_guid);
  // Downloaded notes that are active (or trashed, with false).
  std::int64_t get_notes_count(bool is_active = true);

 private:
  void store_note(const evernote::edam::Note& note, std::string_view compressed_record);
  // The decoded record, or empty after reporting it as corrupt.
  std::optional<evernote::edam::Note> decode_or_report(std::string_view blob, std::string_view title,
                                                       std::string_view guid);
  void mark_for_download(std::string_view title, std::string_view guid);
};

// Tasks as compressed JSON.
class TasksStorage : public SqliteStorage {
 public:
  using SqliteStorage::SqliteStorage;

  // Each task in its own transaction.
  void add_tasks(const std::vector<Task>& tasks);
  void add_task(const Task& task);
  // The note's tasks in row order; corrupt ones are reported and left out.
  void iter_tasks(std::string_view note_guid, const TaskReceiver& receive);
  void expunge_tasks(const std::vector<std::string>& ids);
};

// Reminders as compressed JSON.
class RemindersStorage : public SqliteStorage {
 public:
  using SqliteStorage::SqliteStorage;

  // Each reminder in its own transaction.
  void add_reminders(const std::vector<Reminder>& reminders);
  void add_reminder(const Reminder& reminder);
  // The task's reminders in row order; corrupt ones are reported and left out.
  void iter_reminders(std::string_view task_guid, const ReminderReceiver& receive);
  void expunge_reminders(const std::vector<std::string>& ids);
};

}  // namespace varnholt
