#pragma once
// The task and reminder event stream of the service's newer API: its integer
// vocabulary, the stream request, the handling of its events and the parsing of one
// batch of changes into task and reminder records.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "varnholt/model/evernote_types.h"
#include "varnholt/service/sse_client.h"

namespace varnholt {

enum class EvernoteSyncOperationType {
  ACCESS_FANOUT = 0,
  CREATE = 1,
  UPDATE = 2,
  DELETE = 3,
  EXPUNGE = 4,
  MIGRATE = 5,
  WITH_ENTITY_CREATE = 6,
  FORCE_FANOUT = 7,
  NOTIFY = 8,
};

enum class EvernoteSyncInstanceType { AGENT = 0, ENTITY = 1, MEMBERSHIP = 2, ASSOCIATION = 3 };

enum class EvernoteAgentType { PUBLIC = 0, IDENTITY = 1, USER = 2, BUSINESS = 3, PROFILE = 4 };

enum class EvernoteEntityType {
  NOTE = 0,
  NOTEBOOK = 1,
  WORKSPACE = 2,
  ATTACHMENT = 3,
  TAG = 4,
  SAVED_SEARCH = 5,
  PREFERENCES = 6,
  RECIPIENT_SETTINGS = 7,
  NOTE_TAGS = 8,
  NOTE_ATTACHMENTS = 9,
  ACCESS_INFO = 10,
  MUTATION_TRACKER = 11,
  BOARD = 12,
  WIDGET = 13,
  NOTE_CONTENT_INFO = 14,
  TASK = 15,
  REMINDER = 16,
  TASK_USER_SETTINGS = 17,
  WIDGET_CONTENT_CONFLICT = 18,
  SCHEDULED_NOTIFICATION = 19,
  GAMIFICATION_SUMMARY = 20,
  GAMIFICATION_MILESTONE = 21,
  GAMIFICATION_GOAL = 22,
  CALENDAR_SETTINGS = 23,
  CALENDAR_ACCOUNT = 24,
  USER_CALENDAR_SETTINGS = 25,
  CALENDAR_EVENT = 26,
  GAMIFICATION_LEVEL = 27,
  TASK_OUTLIER = 28,
  PROMOTION = 29,
  SCORES = 30,
  COMMENT = 31,
  COMMENT_THREAD = 32,
  WORKSPACE_PINNED_CONTENT_LIST = 33,
  WORKSPACE_USER_INTERFACE_PROPERTIES = 34,
  USER_CONTENT_METADATA = 35,
  EXAMPLE_PARENT = 998,
  EXAMPLE = 999,
};

// The value when `value` is an integer of the enumeration, else absent.
std::optional<EvernoteSyncOperationType> to_sync_operation_type(const nlohmann::json& value);
std::optional<EvernoteSyncInstanceType> to_sync_instance_type(const nlohmann::json& value);
std::optional<EvernoteAgentType> to_agent_type(const nlohmann::json& value);
std::optional<EvernoteEntityType> to_entity_type(const nlohmann::json& value);

// One parsed batch of the stream.
struct SyncChunkV2 {
  std::int64_t last_timestamp = 0;  // the largest `updated` of the batch's items
  std::vector<Task> tasks;
  std::vector<Reminder> reminders;
  std::vector<std::string> expunged_tasks;
  std::vector<std::string> expunged_reminders;
};

using SyncChunkV2Receiver = std::function<void(SyncChunkV2&&)>;
// Produces the stream's events, in order, into the receiver it is given.
using SyncEventSource = std::function<void(const SseEventReceiver&)>;

// The stream's one host, for every backend.
inline constexpr const char* SYNC_EVENTS_HOST = "api.evernote.com";
inline constexpr const char* SYNC_EVENTS_PATH = "/sync/v1/download";
inline constexpr long SYNC_EVENTS_TIMEOUT_SECONDS = 30;
// An account token without access to the newer API.
inline constexpr const char* TASKS_PERMISSION_MESSAGE =
    "This auth token does not have permission to use the new Evernote API. Please refer to readme file "
    "(Tasks section) for more information: README.md#tasks";

// Parses the items of one "sync" event into a batch, skipping malformed or foreign items.
SyncChunkV2 parse_sync_event_data(const nlohmann::json& items);

// Reads events from `events` and hands each non-empty "sync" batch to `receive`, until a
// "close" event or the end of the stream.
void handle_sync_events(const SyncEventSource& events, const SyncChunkV2Receiver& receive);

// A new random (version 4) UUID, lower-case and hyphenated.
std::string new_connection_id();

// The stream's URL without query, with VARNHOLT_SERVICE_URL applied.
std::string sync_events_endpoint();

// "<endpoint>?lastConnection=<n>&connectionId=<id>&entityFilter=[15,16]", the filter
// left unencoded as the service expects.
std::string sync_events_url(std::string_view endpoint, std::int64_t last_connection, std::string_view connection_id);

// The stream request of a token: URL with a fresh connection id, and the headers.
SseRequest sync_events_request(const std::string& endpoint, std::int64_t last_connection, const std::string& user_agent,
                               const std::string& jwt_token, std::optional<std::string> cafile);

}  // namespace varnholt
