#pragma once
// Tasks and reminders: records stored as compressed JSON under their id and the id of
// what they belong to (a task to its note, a reminder to its task). One implementation,
// JsonRecordStore, serves both kinds.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "varnholt/model/evernote_types.h"
#include "varnholt/storage/database.h"

namespace varnholt {

// The records of one kind (Task or Reminder).
template <typename Record>
class JsonRecordStore {
 public:
  // Called once per record, in order; may throw to end the sequence early.
  using Receiver = std::function<void(Record&&)>;

  // `database` must outlive the store.
  explicit JsonRecordStore(Database& database) : _database(database) {}

  // Each record in its own transaction.
  void add_all(const std::vector<Record>& records);
  void add(const Record& record);
  // The records that belong to `owner_id` in row order; corrupt ones are reported and
  // left out.
  void iter(std::string_view owner_id, const Receiver& receive);
  void expunge(const std::vector<std::string>& ids);

 private:
  Database& _database;
};

extern template class JsonRecordStore<Task>;
extern template class JsonRecordStore<Reminder>;

using TaskReceiver = JsonRecordStore<Task>::Receiver;
using ReminderReceiver = JsonRecordStore<Reminder>::Receiver;

// Tasks, each belonging to a note.
class TasksStorage {
 public:
  // `database` must outlive the store.
  explicit TasksStorage(Database& database) : _tasks(database) {}

  // Each task in its own transaction.
  void add_tasks(const std::vector<Task>& tasks) { _tasks.add_all(tasks); }
  void add_task(const Task& task) { _tasks.add(task); }
  // The note's tasks in row order; corrupt ones are reported and left out.
  void iter_tasks(std::string_view note_guid, const TaskReceiver& receive) { _tasks.iter(note_guid, receive); }
  void expunge_tasks(const std::vector<std::string>& ids) { _tasks.expunge(ids); }

 private:
  JsonRecordStore<Task> _tasks;
};

// Reminders, each belonging to a task.
class RemindersStorage {
 public:
  // `database` must outlive the store.
  explicit RemindersStorage(Database& database) : _reminders(database) {}

  // Each reminder in its own transaction.
  void add_reminders(const std::vector<Reminder>& reminders) { _reminders.add_all(reminders); }
  void add_reminder(const Reminder& reminder) { _reminders.add(reminder); }
  // The task's reminders in row order; corrupt ones are reported and left out.
  void iter_reminders(std::string_view task_guid, const ReminderReceiver& receive) {
    _reminders.iter(task_guid, receive);
  }
  void expunge_reminders(const std::vector<std::string>& ids) { _reminders.expunge(ids); }

 private:
  JsonRecordStore<Reminder> _reminders;
};

}  // namespace varnholt
