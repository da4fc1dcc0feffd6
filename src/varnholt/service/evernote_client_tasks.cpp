/*
 * Turns the JSON events of the task and reminder stream into batches of records, and builds the
 * request that opens the stream. handle_sync_events() takes one event at a time; the array of a
 * "sync" event goes item by item into a BatchBuilder, which gathers records and deletions by id
 * until finish() flattens them into a SyncChunkV2. An item of unknown kind or with an unfit record
 * is left out and the rest of the batch goes on. Loosely typed values are adjusted before the
 * record parsers see them. No builder outlives its event, so nothing carries over between batches.
 */
#include "varnholt/service/evernote_client_tasks.h"

#include <fmt/format.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "varnholt/common/json_parse.h"
#include "varnholt/common/log_util.h"
#include "varnholt/common/uuid.h"
#include "varnholt/service/evernote_client_util.h"
#include "varnholt/service/network_errors.h"

namespace varnholt {

using nlohmann::json;

namespace {

const Logger& logger() { return get_logger("evernote_client_tasks"); }

// Casts only numbers inside one of the given ranges, so an unlisted code never becomes an enum
// value. With {0, 35, 998, 999}, 16 and 998 pass while 36 and 500 give nullopt. The count of
// bounds must be even, because the loop steps by two and reads the bound after each lower one.
template <typename Enum>
std::optional<Enum> to_enum(const json& value, std::initializer_list<int> ranges) {
  // Also turns away the null that member() yields for an absent key, so callers can pass its
  // result straight in.
  if (!value.is_number_integer()) return std::nullopt;
  const auto number = value.get<std::int64_t>();
  // `ranges` holds pairs of inclusive bounds.
  for (auto it = ranges.begin(); it != ranges.end(); it += 2) {
    if (number >= *it && number <= *(it + 1)) return static_cast<Enum>(number);
  }
  return std::nullopt;
}

// The member `key` of `object`, or null when `object` is no object or lacks it.
const json& member(const json& object, const char* key) {
  // Static because a reference to it is returned: it must outlive the call. Lookups can therefore
  // be chained without checks, since a missing level gives null and the next lookup on that gives
  // null again.
  static const json null_value;
  if (!object.is_object()) return null_value;
  const auto found = object.find(key);
  return found == object.end() ? null_value : *found;
}

// Returns void so that add_item() can log and leave in one return statement. The level is tested
// first to spare the cost of dumping the item when nothing would be written.
void log_inconsistency(const char* what, const json& item) {
  if (!logger().is_debug()) return;
  logger().debug(fmt::format("Sync data inconsistency - {}", what));
  logger().debug(item.dump());
}

// Copies the instance keys named in `keys` into `record` under the names given.
void copy_fields(const json& instance, json& record,
                 std::initializer_list<std::pair<const char*, const char*>> keys) {
  for (const auto& [source, target] : keys) {
    // Absent and null sources are treated alike: the key stays out of the record instead of being
    // stored as null.
    const json& value = member(instance, source);
    if (!value.is_null()) record[target] = value;
  }
}

// The record's fields in the kinds the stored record takes. The stream is loose about
// kinds (a flag sent as true where a number is kept, or the reverse): such a value is
// converted between boolean and number, and a value that fits in no way is dropped
// rather than losing the whole record.
json fit_record_fields(const json& record, const char* id_key, const std::function<void(const std::string&)>& parse) {
  // Parses a trial record of just the id and this one key, so a failure can be pinned on the key.
  // This works only while the parser accepts a record that has no other fields, and `record` must
  // already contain `id_key`.
  auto fits = [&](const std::string& key, const json& value) {
    try {
      parse(json{{id_key, record[id_key]}, {key, value}}.dump());
      return true;
    } catch (const RecordJsonError&) {
      return false;
    }
  };
  // The value is tried as sent before any conversion, so one that already fits is never altered.
  // The id is copied untested, as a record without it would be useless.
  json fitted = json::object();
  for (const auto& [key, value] : record.items()) {
    if (key == id_key || fits(key, value)) {
      fitted[key] = value;
    } else if (value.is_boolean() && fits(key, value.get<bool>() ? 1 : 0)) {
      // A flag sent as true becomes 1 where the record keeps a number, and false becomes 0.
      fitted[key] = value.get<bool>() ? 1 : 0;
    } else if (value.is_number_integer() && fits(key, value.get<std::int64_t>() != 0)) {
      // The reverse case: 0 becomes false and any other integer true, so 3 is stored as true.
      fitted[key] = value.get<std::int64_t>() != 0;
    } else if (logger().is_debug()) {
      logger().debug(fmt::format("Sync data inconsistency - field {} dropped: {}", key, value.dump()));
    }
  }
  return fitted;
}

// Names pass through unchanged except assigneeUserID and assignedByUserID, which the record spells
// with "Id". A new field of the stream is ignored until it is listed here.
Task build_task(const json& instance, const std::string& id, const std::string& parent_id, const json& parent_type) {
  json record = {{"taskId", id}, {"parentId", parent_id}, {"parentType", parent_type}};
  copy_fields(instance, record,
              {{"noteLevelID", "noteLevelID"}, {"taskGroupNoteLevelID", "taskGroupNoteLevelID"},
               {"label", "label"}, {"description", "description"}, {"dueDate", "dueDate"},
               {"dueDateUIOption", "dueDateUIOption"}, {"timeZone", "timeZone"}, {"status", "status"},
               {"statusUpdated", "statusUpdated"}, {"inNote", "inNote"}, {"flag", "flag"},
               {"taskFlag", "taskFlag"}, {"priority", "priority"}, {"idClock", "idClock"},
               {"sortWeight", "sortWeight"}, {"creator", "creator"}, {"lastEditor", "lastEditor"},
               {"ownerId", "ownerId"}, {"created", "created"}, {"updated", "updated"},
               {"assigneeEmail", "assigneeEmail"}, {"recurrence", "recurrence"},
               {"repeatAfterCompletion", "repeatAfterCompletion"}, {"assigneeUserID", "assigneeUserId"},
               {"assignedByUserID", "assignedByUserId"}});
  // The parser runs on trial for the single fields and then once on the fitted whole. A
  // RecordJsonError from that last run reaches add_item(), which drops the item.
  return Task::from_json(fit_record_fields(record, "taskId", [](const std::string& text) { Task::from_json(text); })
                             .dump());
}

// Works like build_task(), but the parent goes in as sourceId and sourceType, the names the
// reminder record uses.
Reminder build_reminder(const json& instance, const std::string& id, const std::string& parent_id,
                        const json& parent_type) {
  json record = {{"reminderId", id}, {"sourceId", parent_id}, {"sourceType", parent_type}};
  copy_fields(instance, record,
              {{"noteLevelID", "noteLevelID"}, {"reminderDate", "reminderDate"},
               {"reminderDateUIOption", "reminderDateUIOption"}, {"timeZone", "timeZone"},
               {"dueDateOffset", "dueDateOffset"}, {"status", "status"}, {"ownerId", "ownerId"},
               {"created", "created"}, {"updated", "updated"}});
  return Reminder::from_json(
      fit_record_fields(record, "reminderId", [](const std::string& text) { Reminder::from_json(text); }).dump());
}

// The batch under construction; later items replace earlier ones of the same id.
struct BatchBuilder {
  // Ordered containers keyed by id: each list of the finished batch is sorted by id without
  // duplicates, and the order of arrival is lost.
  std::map<std::string, Task> tasks;
  std::map<std::string, Reminder> reminders;
  std::set<std::string> expunged_tasks;
  std::set<std::string> expunged_reminders;

  void add_item(const json& item);
  SyncChunkV2 finish(std::int64_t last_timestamp) &&;
};

// Checks run from the outside in: operation, instance type, entity reference, parent. Each failed
// check returns before the containers are touched, so an item is either taken whole or leaves the
// batch as it was.
void BatchBuilder::add_item(const json& item) {
  const auto operation = to_sync_operation_type(member(item, "operation"));
  if (!operation) return log_inconsistency("unknown operation type", item);
  // A known operation that changes nothing in the batch, hence no inconsistency line as for an
  // unknown code.
  if (*operation == EvernoteSyncOperationType::NOTIFY) return;

  const json& instance = member(item, "instance");
  const auto instance_type = to_sync_instance_type(member(instance, "type"));
  if (!instance_type) return log_inconsistency("unknown instance type", item);
  // Agents, memberships and associations are valid but not stored, so they too pass without a log
  // line.
  if (*instance_type != EvernoteSyncInstanceType::ENTITY) return;

  const json& ref = member(instance, "ref");
  const json& id = member(ref, "id");
  const auto entity_type = to_entity_type(member(ref, "type"));
  if (!id.is_string() || !entity_type) return log_inconsistency("unknown entity type", item);

  const json& parent = member(instance, "parentEntity");
  const json& parent_id = member(parent, "id");
  const json& parent_type_value = member(parent, "type");
  const auto parent_type = to_entity_type(parent_type_value);
  if (!parent_id.is_string() || !parent_type) return log_inconsistency("entity without parent", item);

  const auto guid = id.get<std::string>();
  const bool is_deletion =
      *operation == EvernoteSyncOperationType::DELETE || *operation == EvernoteSyncOperationType::EXPUNGE;
  // Removes what earlier items of this batch stored, so creating and then expunging one task
  // leaves only its id in expunged_tasks. No record is built, so the other fields of the instance
  // do not matter. DELETE and EXPUNGE have the same effect here.
  if (is_deletion) {
    if (*entity_type == EvernoteEntityType::TASK) {
      tasks.erase(guid);
      expunged_tasks.insert(guid);
    } else if (*entity_type == EvernoteEntityType::REMINDER) {
      reminders.erase(guid);
      expunged_reminders.insert(guid);
    }
    return;
  }
  try {
    // All remaining operations, CREATE and UPDATE among them, store the full record; fields are
    // not merged with an earlier one.
    if (*entity_type == EvernoteEntityType::TASK) {
      if (*parent_type != EvernoteEntityType::NOTE) return log_inconsistency("task outside of note", item);
      // The record is built before insert_or_assign() runs, so when building throws, an earlier
      // record of the same id stays in place.
      tasks.insert_or_assign(guid, build_task(instance, guid, parent_id.get<std::string>(), parent_type_value));
    } else if (*entity_type == EvernoteEntityType::REMINDER) {
      if (*parent_type != EvernoteEntityType::TASK) return log_inconsistency("reminder outside of task", item);
      reminders.insert_or_assign(guid,
                                 build_reminder(instance, guid, parent_id.get<std::string>(), parent_type_value));
    }
  } catch (const RecordJsonError&) {
    // Only record errors are absorbed here; other exceptions leave add_item() and end the batch.
    log_inconsistency("malformed record", item);
  }
}

// Callable only on an rvalue because it moves the records out of the maps; the builder is spent
// afterwards.
SyncChunkV2 BatchBuilder::finish(std::int64_t last_timestamp) && {
  SyncChunkV2 chunk;
  chunk.last_timestamp = last_timestamp;
  for (auto& [id, task] : tasks) chunk.tasks.push_back(std::move(task));
  for (auto& [id, reminder] : reminders) chunk.reminders.push_back(std::move(reminder));
  chunk.expunged_tasks.assign(expunged_tasks.begin(), expunged_tasks.end());
  chunk.expunged_reminders.assign(expunged_reminders.begin(), expunged_reminders.end());
  return chunk;
}

// A missing member arrives as null and is logged as "null".
std::string value_text(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

}  // namespace

// The bounds here and below repeat the first and last values of the enumerations in the header. A
// value added there stays unknown until its bound is moved as well.
std::optional<EvernoteSyncOperationType> to_sync_operation_type(const json& value) {
  return to_enum<EvernoteSyncOperationType>(value, {0, 8});
}
std::optional<EvernoteSyncInstanceType> to_sync_instance_type(const json& value) {
  return to_enum<EvernoteSyncInstanceType>(value, {0, 3});
}
std::optional<EvernoteAgentType> to_agent_type(const json& value) { return to_enum<EvernoteAgentType>(value, {0, 4}); }
std::optional<EvernoteEntityType> to_entity_type(const json& value) {
  // Two runs of values, 0 to 35 and 998 to 999; the gap between them is rejected.
  return to_enum<EvernoteEntityType>(value, {0, 35, 998, 999});
}

SyncChunkV2 parse_sync_event_data(const json& items) {
  BatchBuilder batch;
  std::int64_t last_timestamp = 0;
  for (const json& item : items) {
    batch.add_item(item);
    const json& updated = member(item, "updated");
    // Applies to items that add_item() left out as well, so the batch's timestamp moves past them.
    // Values of 100, 250 and 180 give 250; with no numeric `updated` at all the result is 0.
    if (updated.is_number()) last_timestamp = std::max(last_timestamp, updated.get<std::int64_t>());
  }
  return std::move(batch).finish(last_timestamp);
}

void handle_sync_events(const SyncEventSource& events, const SyncChunkV2Receiver& receive) {
  // The lambda's result steers the source: true asks for the next event, false stops reading.
  events([&](SseEvent&& event) {
    json data = parse_json(event.data);
    // parse_json() reports bad input as a discarded value, so one undecodable event costs a
    // warning and the stream goes on.
    if (data.is_discarded()) {
      logger().warning("Failed to decode sync chunk data");
      return true;
    }
    if (event.type == "sync") {
      const std::size_t count = data.is_array() ? data.size() : 0;
      logger().debug(fmt::format("Sync event. Updates count: {}", count));
      // Data that is no array counts as 0 and is not handed over. An array whose items were all
      // left out still is, with empty lists and its last_timestamp.
      if (count > 0) receive(parse_sync_event_data(data));
    } else if (event.type == "connection") {
      logger().debug("Sync started. Connection ID: " + value_text(member(data, "connectionId")));
    } else if (event.type == "complete") {
      logger().debug("Sync completed. Documents processed: " + value_text(member(data, "documentCount")));
    } else if (event.type == "close") {
      logger().debug("Sync connection closed");
      return false;
    } else {
      logger().warning("Unknown sync event type: " + event.type);
    }
    return true;
  });
}

std::string new_connection_id() { return new_uuid4(); }

std::string sync_events_endpoint() {
  return apply_service_url_override(fmt::format("https://{}{}", SYNC_EVENTS_HOST, SYNC_EVENTS_PATH));
}

// The parts are inserted as they are, so `endpoint` must not have a query of its own.
std::string sync_events_url(std::string_view endpoint, std::int64_t last_connection, std::string_view connection_id) {
  return fmt::format("{}?lastConnection={}&connectionId={}&entityFilter=[{},{}]", endpoint,
                     last_connection, connection_id, static_cast<int>(EvernoteEntityType::TASK),
                     static_cast<int>(EvernoteEntityType::REMINDER));
}

// The connection id is generated per call, so a reconnect should build a new request instead of
// reusing an old one.
SseRequest sync_events_request(const std::string& endpoint, std::int64_t last_connection, const std::string& user_agent,
                               const std::string& jwt_token, std::optional<std::string> cafile) {
  SseRequest request;
  request.url = sync_events_url(endpoint, last_connection, new_connection_id());
  request.headers = {{"User-Agent", user_agent},
                     {"x-feature-version", "4"},
                     {"x-conduit-version", "2.40.2"},
                     {"Authorization", "Bearer " + jwt_token}};
  request.cafile = std::move(cafile);
  request.timeout_seconds = SYNC_EVENTS_TIMEOUT_SECONDS;
  return request;
}

}  // namespace varnholt
