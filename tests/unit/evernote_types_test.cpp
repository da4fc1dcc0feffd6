/*
 * Pins down the JSON form of tasks and reminders, both the exact text that to_json writes and what
 * from_json accepts. Writing tests compare whole strings, so key order, spacing and the treatment
 * of absent values are all part of the contract. Reading tests cover round trips, free key order
 * and the inputs that must end in RecordJsonError.
 */
#include "varnholt/model/evernote_types.h"

#include <gtest/gtest.h>

#include <string>

namespace varnholt {
namespace {

TEST(TaskJson, WritesKeysInOrderLeavesAbsentOnesOutAndAlwaysListsReminders) {
  Task task{.taskId = "t1"};
  task.parentId = "note-1";
  // Zero here and false below are set values, not absent ones, so both must appear in the text.
  task.parentType = 0;
  task.label = "Buy milk";
  task.dueDate = 1700000000000;
  task.inNote = true;
  task.flag = false;
  task.sortWeight = "A";
  EXPECT_EQ(task.to_json(),
            R"({"taskId": "t1", "parentId": "note-1", "parentType": 0, "label": "Buy milk", )"
            R"("dueDate": 1700000000000, "inNote": true, "flag": false, "sortWeight": "A", "reminders": []})");
}

// The same reminder has two forms: inside a task an unset key keeps its place in the order as
// null, while on its own the key is dropped.
TEST(TaskJson, ReminderElementsCarryEveryKeyWithNulls) {
  Task task{.taskId = "t1"};
  Reminder reminder{.reminderId = "r1"};
  reminder.sourceId = "t1";
  reminder.sourceType = 15;
  reminder.reminderDate = 1700000000000;
  task.reminders = {reminder};
  EXPECT_EQ(task.to_json(),
            R"({"taskId": "t1", "reminders": [{"reminderId": "r1", "sourceId": "t1", "sourceType": 15, )"
            R"("noteLevelID": null, "reminderDate": 1700000000000, "reminderDateUIOption": null, )"
            R"("timeZone": null, "dueDateOffset": null, "status": null, "ownerId": null, "created": null, )"
            R"("updated": null}]})");
  // A reminder stored on its own leaves absent values out.
  EXPECT_EQ(reminder.to_json(),
            R"({"reminderId": "r1", "sourceId": "t1", "sourceType": 15, "reminderDate": 1700000000000})");
}

TEST(TaskJson, EscapesEveryNonAsciiCharacter) {
  // Non-ASCII text becomes UTF-16 escapes. U+1F600 lies above U+FFFF, so it needs a surrogate
  // pair: 0x1F600 - 0x10000 = 0xF600, whose upper ten bits 0x3D give d83d and lower ten bits 0x200
  // give de00. The last case shows that DEL (0x7f) is escaped too, although it is ASCII.
  const std::pair<std::string, std::string> cases[] = {
      {"caf\xc3\xa9", R"("caf\u00e9")"},
      {"\xe2\x9c\x93 done", R"("\u2713 done")"},
      {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
      {"quote \" back \\ slash", R"("quote \" back \\ slash")"},
      {"line\nfeed\ttab\r", R"("line\nfeed\ttab\r")"},
      {std::string("nul\x01") + "\x7f", R"("nul\u0001\u007f")"},
  };
  for (const auto& [label, json] : cases) {
    Task task{.taskId = "t"};
    task.label = label;
    EXPECT_EQ(task.to_json(), R"({"taskId": "t", "label": )" + json + R"(, "reminders": []})") << label;
    // Reading must join a surrogate pair back into one four-byte UTF-8 character.
    EXPECT_EQ(Task::from_json(task.to_json()).label, label);
  }
}

TEST(TaskJson, RoundTripsEveryField) {
  // Every field is set, so one that the writer or reader forgets breaks the equality. The integers
  // 0 to 13 are all different, which exposes two swapped keys. Designated initializers must follow
  // declaration order, so a new field goes in at its declared place.
  Task task{.taskId = "t1",
            .parentId = "n",
            .parentType = 0,
            .noteLevelID = "nl",
            .taskGroupNoteLevelID = "g",
            .label = "L",
            .description = "D \xc3\xbc",
            .dueDate = 1,
            .dueDateUIOption = "date_only",
            .timeZone = "Europe/Berlin",
            .status = "open",
            .statusUpdated = 2,
            .inNote = true,
            .flag = true,
            .taskFlag = 3,
            .priority = 4,
            .idClock = 5,
            .sortWeight = "W",
            .creator = 6,
            .lastEditor = 7,
            .ownerId = 8,
            .created = 9,
            .updated = 10,
            .assigneeEmail = "a@b",
            .assigneeIdentityId = 11,
            .assigneeUserId = 12,
            .assignedByUserId = 13,
            .recurrence = "R",
            .repeatAfterCompletion = false,
            .reminders = {}};
  Reminder reminder{.reminderId = "r",
                    .sourceId = "t1",
                    .sourceType = 15,
                    .noteLevelID = "x",
                    .reminderDate = 1,
                    .reminderDateUIOption = "o",
                    .timeZone = "UTC",
                    .dueDateOffset = -5,
                    .status = "active",
                    .ownerId = 2,
                    .created = 3,
                    .updated = 4};
  // The second reminder has only its id: its other keys are written as null inside the task and
  // must come back as absent.
  task.reminders = {reminder, Reminder{.reminderId = "r2"}};
  EXPECT_EQ(Task::from_json(task.to_json()), task);
  EXPECT_EQ(Reminder::from_json(reminder.to_json()), reminder);
}

TEST(TaskJson, ReadsAnyKeyOrderAndTreatsNullAsAbsent) {
  const Task task = Task::from_json(R"({"label": "x", "description": null, "taskId": "t9"})");
  EXPECT_EQ(task.taskId, "t9");
  EXPECT_EQ(task.label, "x");
  EXPECT_FALSE(task.description);
  EXPECT_TRUE(task.reminders.empty());
  EXPECT_EQ(Reminder::from_json(R"({"status": "done", "reminderId": "r"})").status, "done");
}

TEST(TaskJson, RefusesUnreadableTexts) {
  // In order: an unknown key, a missing id, an array instead of an object, a truncated object, the
  // first two errors again inside a nested reminder, a string where a boolean belongs, and empty
  // text.
  const char* bad_tasks[] = {
      R"({"taskId": "t", "unknownKey": 1})",
      R"({"label": "no id"})",
      R"(["taskId", "t"])",
      R"({"taskId": "t", )",
      R"({"taskId": "t", "reminders": [{"reminderId": "r", "extra": 1}]})",
      R"({"taskId": "t", "reminders": [{"sourceId": "t"}]})",
      R"({"taskId": "t", "inNote": "yes"})",
      "",
  };
  for (const char* text : bad_tasks) EXPECT_THROW(Task::from_json(text), RecordJsonError) << text;
  // The brackets balance but nest 100,000 deep. The reader has to answer with its ordinary error
  // instead of exhausting the stack.
  const std::string deep = R"({"taskId": "t", "label": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_THROW(Task::from_json(deep), RecordJsonError);
  EXPECT_THROW(Reminder::from_json(R"({"sourceId": "t"})"), RecordJsonError);
  // taskId is a valid key for a task but an unknown one for a reminder.
  EXPECT_THROW(Reminder::from_json(R"({"reminderId": "r", "taskId": "t"})"), RecordJsonError);
}

}  // namespace
}  // namespace varnholt
