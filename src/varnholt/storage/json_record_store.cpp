#include "varnholt/storage/json_record_store.h"

#include <optional>
#include <utility>

#include "varnholt/storage/record_codec.h"
#include "varnholt/storage/storage_log.h"

namespace varnholt {
namespace {

// Where the records of a kind are stored and how the log names them.
struct RecordTable {
  const char* kind;       // in the report of a corrupt record
  const char* log_added;  // the debug record of an addition: <log_added><id><log_owner><owner id>]
  const char* log_owner;
  const char* insert_sql;  // binds id, owner id and record
  const char* select_sql;  // the records of one owner id, as guid and record
  const char* delete_sql;  // binds the id
};

template <typename Record>
extern const RecordTable TABLE;

template <>
constexpr RecordTable TABLE<Task>{"Task", "Adding/updating task [", "] note_id [",
                                  "REPLACE INTO tasks(guid, note_guid, raw_task) VALUES (?, ?, ?)",
                                  "SELECT guid, raw_task AS record FROM tasks WHERE note_guid = ?",
                                  "DELETE FROM tasks WHERE guid = ?"};
template <>
constexpr RecordTable TABLE<Reminder>{"Reminder", "Adding/updating reminder [", "] task_id [",
                                      "REPLACE INTO reminders(guid, task_guid, raw_reminder) VALUES (?, ?, ?)",
                                      "SELECT guid, raw_reminder AS record FROM reminders WHERE task_guid = ?",
                                      "DELETE FROM reminders WHERE guid = ?"};

const std::string& id_of(const Task& task) { return task.taskId; }
const std::string& id_of(const Reminder& reminder) { return reminder.reminderId; }
const std::optional<std::string>& owner_of(const Task& task) { return task.parentId; }
const std::optional<std::string>& owner_of(const Reminder& reminder) { return reminder.sourceId; }

}  // namespace

template <typename Record>
void JsonRecordStore<Record>::add_all(const std::vector<Record>& records) {
  for (const Record& record : records) add(record);
}

template <typename Record>
void JsonRecordStore<Record>::add(const Record& record) {
  const RecordTable& table = TABLE<Record>;
  storage_logger().debug(table.log_added + id_of(record) + table.log_owner + owner_of(record).value_or("None") + "]");
  const std::string compressed = compress_record(record.to_json());
  _database.in_transaction([&] {
    _database.connection()
        .prepare(table.insert_sql)
        .bind(1, id_of(record))
        .bind_optional(2, owner_of(record))
        .bind_blob(3, compressed)
        .execute();
  });
}

template <typename Record>
void JsonRecordStore<Record>::iter(std::string_view owner_id, const Receiver& receive) {
  // Read them all first, so that no statement stays open while the receiver runs.
  std::vector<Record> records;
  SqliteStatement& query = _database.connection().prepare(TABLE<Record>.select_sql);
  query.bind(1, owner_id);
  while (query.step()) {
    const std::string id = query.text("guid");
    try {
      records.push_back(Record::from_json(decompress_record(query.blob("record"))));
    } catch (const std::exception&) {
      report_corrupt_record(std::string(TABLE<Record>.kind) + " [" + id + "] is corrupt");
    }
  }
  for (Record& record : records) receive(std::move(record));
}

template <typename Record>
void JsonRecordStore<Record>::expunge(const std::vector<std::string>& ids) {
  _database.execute_for_each(TABLE<Record>.delete_sql, ids);
}

template class JsonRecordStore<Task>;
template class JsonRecordStore<Reminder>;

}  // namespace varnholt
