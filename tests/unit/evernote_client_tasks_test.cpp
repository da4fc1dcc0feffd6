/*
 * Checks how the sync download is requested and how its event stream becomes SyncChunkV2 values.
 * Nothing here opens a connection: item() builds the JSON of one update, and canned() plays a list
 * of events in place of the network. The parser tests feed arrays of items straight to
 * parse_sync_event_data, while the handler tests wrap such arrays as the data of "sync" events, so
 * they also cover logging and the end of the stream. The last test looks at the URL, headers and
 * endpoint alone.
 */
#include "varnholt/service/evernote_client_tasks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "../support/log_capture.h"

namespace varnholt {
namespace {

using nlohmann::json;
using testing::LogCapture;

// Builds one update as the stream delivers it. A null parent or an empty updated leaves the key
// out entirely, which is how tests get incomplete items.
json item(int operation, int entity_type, const std::string& id, json parent, json fields = json::object(),
          std::optional<std::int64_t> updated = 1) {
  // The caller's fields go in first, so type, ref and parentEntity set afterwards win over fields
  // with the same names.
  json instance = fields;
  instance["type"] = 1;
  instance["ref"] = {{"id", id}, {"type", entity_type}};
  if (!parent.is_null()) instance["parentEntity"] = parent;
  json result = {{"operation", operation}, {"instance", instance}};
  if (updated) result["updated"] = *updated;
  return result;
}
// Entity type 0 is a note and 15 a task; tasks are expected under the first parent and reminders
// under the second.
const json NOTE_PARENT = {{"id", "note-1"}, {"type", 0}};
const json TASK_PARENT = {{"id", "task-1"}, {"type", 15}};

TEST(SyncEnumerations, IntegerValuesAndOutOfRange) {
  EXPECT_EQ(to_sync_operation_type(8), EvernoteSyncOperationType::NOTIFY);
  EXPECT_EQ(to_sync_operation_type(0), EvernoteSyncOperationType::ACCESS_FANOUT);
  EXPECT_FALSE(to_sync_operation_type(9));
  EXPECT_FALSE(to_sync_operation_type(42));
  // The argument is a JSON value, so a string holding a digit is refused just like null; it isn't
  // converted.
  EXPECT_FALSE(to_sync_operation_type("1"));
  EXPECT_FALSE(to_sync_operation_type(json()));
  EXPECT_EQ(to_sync_instance_type(3), EvernoteSyncInstanceType::ASSOCIATION);
  EXPECT_FALSE(to_sync_instance_type(4));
  EXPECT_EQ(to_agent_type(4), EvernoteAgentType::PROFILE);
  EXPECT_FALSE(to_agent_type(-1));
  EXPECT_EQ(to_entity_type(15), EvernoteEntityType::TASK);
  EXPECT_EQ(to_entity_type(35), EvernoteEntityType::USER_CONTENT_METADATA);
  EXPECT_EQ(to_entity_type(998), EvernoteEntityType::EXAMPLE_PARENT);
  EXPECT_EQ(to_entity_type(999), EvernoteEntityType::EXAMPLE);
  // Valid entity types have gaps: 35 and 998 are known while 36 and 500 are not, so comparing with
  // the lowest and highest value wouldn't be enough.
  EXPECT_FALSE(to_entity_type(36));
  EXPECT_FALSE(to_entity_type(500));
}

TEST(ParseSyncEventData, MapsTaskAndReminderFields) {
  // The user id keys end in "ID" here but the struct members end in "Id", so the mapping can't
  // reuse the names as they are. The unknown key must be ignored without failing the item.
  const json task_fields = {{"label", "Buy milk"}, {"description", "2 l"}, {"dueDate", 1700000000000},
                            {"status", "open"},    {"inNote", true},      {"flag", false},
                            {"priority", 3},       {"sortWeight", "A"},   {"assigneeUserID", 77},
                            {"assignedByUserID", 88}, {"updated", 50},     {"unknownKey", "x"}};
  const json reminder_fields = {{"reminderDate", 1700000100000}, {"timeZone", "Europe/Oslo"}, {"updated", 60}};
  const json items = json::array({item(1, 15, "task-1", NOTE_PARENT, task_fields, 50),
                                  item(2, 16, "rem-1", TASK_PARENT, reminder_fields, 60)});
  const SyncChunkV2 chunk = parse_sync_event_data(items);
  ASSERT_EQ(chunk.tasks.size(), 1u);
  const Task& task = chunk.tasks[0];
  // Ids come from outside the payload fields: the task's own from ref, the parent's from
  // parentEntity.
  EXPECT_EQ(task.taskId, "task-1");
  EXPECT_EQ(task.parentId, "note-1");
  EXPECT_EQ(task.parentType, 0);
  EXPECT_EQ(task.label, "Buy milk");
  EXPECT_EQ(task.description, "2 l");
  EXPECT_EQ(task.dueDate, 1700000000000);
  EXPECT_EQ(task.inNote, true);
  EXPECT_EQ(task.flag, false);
  EXPECT_EQ(task.priority, 3);
  EXPECT_EQ(task.sortWeight, "A");
  EXPECT_EQ(task.assigneeUserId, 77);
  EXPECT_EQ(task.assignedByUserId, 88);
  // Keys absent from the JSON leave their members empty instead of giving them a default.
  EXPECT_FALSE(task.assigneeIdentityId);
  EXPECT_FALSE(task.timeZone);
  // The reminder below belongs to this task but isn't nested in it. It stays in the chunk's own
  // list and points back through sourceId and sourceType.
  EXPECT_TRUE(task.reminders.empty());
  ASSERT_EQ(chunk.reminders.size(), 1u);
  const Reminder& reminder = chunk.reminders[0];
  EXPECT_EQ(reminder.reminderId, "rem-1");
  EXPECT_EQ(reminder.sourceId, "task-1");
  EXPECT_EQ(reminder.sourceType, 15);
  EXPECT_EQ(reminder.reminderDate, 1700000100000);
  EXPECT_EQ(reminder.timeZone, "Europe/Oslo");
  EXPECT_EQ(chunk.last_timestamp, 60);
  EXPECT_TRUE(chunk.expunged_tasks.empty());
}

TEST(ParseSyncEventData, LooseValueKindsAreFittedNotFatal) {
  // Values of a neighbouring kind are converted: false becomes 0 for a number and 1 becomes true
  // for a flag. An object can't become text, so label stays empty, and the rest of the task
  // survives.
  const json fields = {{"taskFlag", false}, {"inNote", 1}, {"label", {{"nested", true}}}, {"priority", 2}};
  const SyncChunkV2 chunk = parse_sync_event_data(json::array({item(1, 15, "t", NOTE_PARENT, fields)}));
  ASSERT_EQ(chunk.tasks.size(), 1u);
  EXPECT_EQ(chunk.tasks[0].taskFlag, 0);
  EXPECT_EQ(chunk.tasks[0].inNote, true);
  EXPECT_FALSE(chunk.tasks[0].label);
  EXPECT_EQ(chunk.tasks[0].priority, 2);
}

// Each case is an item that must leave no trace in any of the four result lists. The table
// separates malformed items, which are logged, from well-formed ones of a kind that isn't
// collected, which are not.
TEST(ParseSyncEventData, SkipRules) {
  struct Case {
    const char* name;
    json item;
    const char* debug_line;  // nullptr: skipped silently
  };
  json no_operation = item(1, 15, "t", NOTE_PARENT);
  no_operation.erase("operation");
  json no_instance_type = item(1, 15, "t", NOTE_PARENT);
  no_instance_type["instance"].erase("type");
  json agent_instance = item(1, 15, "t", NOTE_PARENT);
  agent_instance["instance"]["type"] = 0;
  json no_ref_id = item(1, 15, "t", NOTE_PARENT);
  no_ref_id["instance"]["ref"].erase("id");
  // Operation 42 is unknown and gets logged, whereas operation 8 is a known value and is passed
  // over silently. A missing ref id is reported with the same words as an unknown entity type, and
  // a deletion needs a parent just as a creation does.
  const Case cases[] = {
      {"operation 42", item(42, 15, "t", NOTE_PARENT), "Sync data inconsistency - unknown operation type"},
      {"no operation", no_operation, "Sync data inconsistency - unknown operation type"},
      {"notify", item(8, 15, "t", NOTE_PARENT), nullptr},
      {"no instance type", no_instance_type, "Sync data inconsistency - unknown instance type"},
      {"agent instance", agent_instance, nullptr},
      {"unknown entity type", item(1, 77, "t", NOTE_PARENT), "Sync data inconsistency - unknown entity type"},
      {"no ref id", no_ref_id, "Sync data inconsistency - unknown entity type"},
      {"no parent", item(1, 15, "t", json()), "Sync data inconsistency - entity without parent"},
      {"delete without parent", item(3, 16, "r", json()), "Sync data inconsistency - entity without parent"},
      {"task in notebook", item(1, 15, "t", {{"id", "nb"}, {"type", 1}}),
       "Sync data inconsistency - task outside of note"},
      {"reminder in note", item(1, 16, "r", NOTE_PARENT), "Sync data inconsistency - reminder outside of task"},
      {"note entity", item(1, 0, "n", {{"id", "nb"}, {"type", 1}}), nullptr},
  };
  for (const auto& c : cases) {
    // Created inside the loop so that each case sees its own records and the count of two below
    // holds.
    LogCapture logs(LogLevel::DEBUG);
    const SyncChunkV2 chunk = parse_sync_event_data(json::array({c.item}));
    EXPECT_TRUE(chunk.tasks.empty() && chunk.reminders.empty()) << c.name;
    EXPECT_TRUE(chunk.expunged_tasks.empty() && chunk.expunged_reminders.empty()) << c.name;
    if (c.debug_line) {
      const auto messages = logs.all_messages();
      // A logged skip consists of the reason followed by the whole item.
      ASSERT_EQ(messages.size(), 2u) << c.name;
      EXPECT_EQ(messages[0], c.debug_line) << c.name;
      // Parsing the text back compares content, so key order and spacing in the log don't matter.
      EXPECT_EQ(json::parse(messages[1]), c.item) << c.name;
    } else {
      EXPECT_TRUE(logs.records().empty()) << c.name;
    }
  }
}

TEST(ParseSyncEventData, DeletionsAndReplacementsWithinBatch) {
  // Operations 3 and 4 both delete. A deletion takes an earlier task of the same id out of the
  // batch, a later creation puts it back, and a further update replaces it, so "v2" is the label
  // that remains.
  const json items = json::array({
      item(1, 15, "created-then-deleted", NOTE_PARENT),
      item(4, 15, "created-then-deleted", NOTE_PARENT),
      item(3, 15, "deleted-then-created", NOTE_PARENT),
      item(1, 15, "deleted-then-created", NOTE_PARENT, {{"label", "v1"}}),
      item(2, 15, "deleted-then-created", NOTE_PARENT, {{"label", "v2"}}),
      item(3, 16, "rem-gone", TASK_PARENT),
      item(3, 0, "note-deleted", {{"id", "nb"}, {"type", 1}}),
  });
  const SyncChunkV2 chunk = parse_sync_event_data(items);
  ASSERT_EQ(chunk.tasks.size(), 1u);
  EXPECT_EQ(chunk.tasks[0].taskId, "deleted-then-created");
  EXPECT_EQ(chunk.tasks[0].label, "v2");
  // The recreated task is in both lists, so a consumer that applied deletions after additions
  // would lose it. Comparing as sets leaves the order of the ids open.
  EXPECT_EQ(std::set<std::string>(chunk.expunged_tasks.begin(), chunk.expunged_tasks.end()),
            (std::set<std::string>{"created-then-deleted", "deleted-then-created"}));
  // The deleted note shows up in neither list of expunged ids.
  EXPECT_EQ(chunk.expunged_reminders, std::vector<std::string>{"rem-gone"});
}

TEST(ParseSyncEventData, LastTimestampCountsSkippedItems) {
  // The item with timestamp 9 has an unknown operation and gives no task, yet it moves the
  // timestamp on; otherwise the next sync would ask for it again. The third item has no timestamp
  // and must not reset the result.
  const json items = json::array({item(1, 15, "a", NOTE_PARENT, json::object(), 5),
                                  item(42, 15, "b", NOTE_PARENT, json::object(), 9),
                                  item(1, 15, "c", NOTE_PARENT, json::object(), std::nullopt)});
  EXPECT_EQ(parse_sync_event_data(items).last_timestamp, 9);
  // An empty batch gives 0, so a caller can't take that value for a new position.
  EXPECT_EQ(parse_sync_event_data(json::array()).last_timestamp, 0);
}

// Stands in for the network reader and, like it, stops once the receiver returns false. Each event
// is copied before being moved into the receiver, so the stored list stays intact.
SyncEventSource canned(std::vector<SseEvent> events) {
  return [events](const SseEventReceiver& receive) {
    for (auto event : events) {
      if (!receive(std::move(event))) return;
    }
  };
}

TEST(HandleSyncEvents, EventTypes) {
  LogCapture logs(LogLevel::DEBUG);
  const std::string batch = json::array({item(1, 15, "t1", NOTE_PARENT, json::object(), 7)}).dump();
  std::vector<SyncChunkV2> chunks;
  // Four sync events yield one chunk: the empty array is logged but not handed on, the undecodable
  // one is warned about, and the last comes after "close", which ends the stream. An unknown event
  // type gives a warning and reading continues.
  handle_sync_events(canned({{"connection", R"({"connectionId": "abc"})"},
                             {"sync", "[]"},
                             {"sync", "not json"},
                             {"sync", batch},
                             {"heartbeat", "{}"},
                             {"complete", R"({"documentCount": 12})"},
                             {"close", "{}"},
                             {"sync", batch}}),
                     [&](SyncChunkV2&& chunk) { chunks.push_back(std::move(chunk)); });
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].last_timestamp, 7);
  EXPECT_TRUE(logs.has(LogLevel::DEBUG, "Sync started. Connection ID: abc"));
  EXPECT_TRUE(logs.has(LogLevel::DEBUG, "Sync event. Updates count: 0"));
  EXPECT_TRUE(logs.has(LogLevel::DEBUG, "Sync event. Updates count: 1"));
  EXPECT_TRUE(logs.has(LogLevel::WARNING, "Failed to decode sync chunk data"));
  EXPECT_TRUE(logs.has(LogLevel::WARNING, "Unknown sync event type: heartbeat"));
  EXPECT_TRUE(logs.has(LogLevel::DEBUG, "Sync completed. Documents processed: 12"));
  EXPECT_TRUE(logs.has(LogLevel::DEBUG, "Sync connection closed"));
}

TEST(HandleSyncEvents, UndecodableOrTooDeepEventsDoNotEndTheStream) {
  LogCapture logs(LogLevel::INFO);
  const std::string batch = json::array({item(1, 15, "t1", NOTE_PARENT)}).dump();
  int received = 0;
  // An array nested 100000 levels deep is valid JSON, but recursive handling could exhaust the
  // stack. It must end as a decoding warning.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // A "close" event whose data can't be decoded doesn't close the stream, unlike the one with "{}"
  // in the test above, so the batch at the end still arrives.
  handle_sync_events(canned({{"close", "<html>"}, {"sync", deep}, {"sync", batch}}),
                     [&](SyncChunkV2&&) { ++received; });
  EXPECT_EQ(received, 1);
  EXPECT_TRUE(logs.has(LogLevel::WARNING, "Failed to decode sync chunk data"));
}

TEST(SyncEventsRequest, UrlHeadersAndFreshConnectionId) {
  // Fixes the version digit at 4 and the variant digit at 8, 9, a or b, as random UUIDs have them.
  const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const SseRequest first = sync_events_request("https://api.evernote.com/sync/v1/download", 0, "agent/1", "jwt-x", std::nullopt);
  // Same arguments as the first request, so a difference between the two URLs can come from the
  // connection id alone.
  const SseRequest second = sync_events_request("https://api.evernote.com/sync/v1/download", 0, "agent/1", "jwt-x", std::nullopt);
  const std::regex url("https://api\\.evernote\\.com/sync/v1/download\\?lastConnection=0&connectionId=(.{36})"
                       "&entityFilter=\\[15,16\\]");
  std::smatch first_match, second_match;
  ASSERT_TRUE(std::regex_match(first.url, first_match, url)) << first.url;
  ASSERT_TRUE(std::regex_match(second.url, second_match, url)) << second.url;
  EXPECT_TRUE(std::regex_match(first_match[1].str(), uuid4));
  EXPECT_NE(first_match[1].str(), second_match[1].str());
  // The headers are compared as a vector, so their order is checked too.
  EXPECT_EQ(first.headers, (std::vector<std::pair<std::string, std::string>>{{"User-Agent", "agent/1"},
                                                                              {"x-feature-version", "4"},
                                                                              {"x-conduit-version", "2.40.2"},
                                                                              {"Authorization", "Bearer jwt-x"}}));
  EXPECT_EQ(first.timeout_seconds, 30);
  setenv("VARNHOLT_SERVICE_URL", "http://127.0.0.1:8765", 1);
  // The endpoint is worked out on each call and not cached: it follows the variable when set and
  // returns to the public host once it is removed.
  EXPECT_EQ(sync_events_endpoint(), "http://127.0.0.1:8765/sync/v1/download");
  unsetenv("VARNHOLT_SERVICE_URL");
  EXPECT_EQ(sync_events_endpoint(), "https://api.evernote.com/sync/v1/download");
  // The brackets and comma of the filter go out as they are, without percent-encoding.
  EXPECT_EQ(sync_events_url("http://h:1/sync/v1/download", 1234567, "id"),
            "http://h:1/sync/v1/download?lastConnection=1234567&connectionId=id&entityFilter=[15,16]");
}

}  // namespace
}  // namespace varnholt
