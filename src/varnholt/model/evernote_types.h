#pragma once
// The task and reminder records of the service's newer API, with their stored JSON form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnholt/common/varnholt_error.h"

namespace varnholt {

// A task or reminder JSON text cannot be read into its record.
class RecordJsonError : public VarnholtError {
 public:
  using VarnholtError::VarnholtError;
};

// A reminder; fields in the order of the JSON keys. Times are milliseconds since 1970 (UTC).
struct Reminder {
  std::string reminderId;
  std::optional<std::string> sourceId{};
  std::optional<std::int64_t> sourceType{};
  std::optional<std::string> noteLevelID{};
  std::optional<std::int64_t> reminderDate{};
  std::optional<std::string> reminderDateUIOption{};
  std::optional<std::string> timeZone{};
  std::optional<std::int64_t> dueDateOffset{};
  std::optional<std::string> status{};
  std::optional<std::int64_t> ownerId{};
  std::optional<std::int64_t> created{};
  std::optional<std::int64_t> updated{};

  // The stored JSON text: absent fields left out, non-ASCII characters \u-escaped.
  std::string to_json() const;
  // Throws RecordJsonError on a text that is not an object, an unknown key, a missing
  // reminderId or a value of the wrong kind.
  static Reminder from_json(std::string_view text);

  bool operator==(const Reminder&) const = default;
};

// A task; fields in the order of the JSON keys.
struct Task {
  std::string taskId;
  std::optional<std::string> parentId{};
  std::optional<std::int64_t> parentType{};
  std::optional<std::string> noteLevelID{};
  std::optional<std::string> taskGroupNoteLevelID{};
  std::optional<std::string> label{};
  std::optional<std::string> description{};
  std::optional<std::int64_t> dueDate{};
  std::optional<std::string> dueDateUIOption{};
  std::optional<std::string> timeZone{};
  std::optional<std::string> status{};
  std::optional<std::int64_t> statusUpdated{};
  std::optional<bool> inNote{};
  std::optional<bool> flag{};
  std::optional<std::int64_t> taskFlag{};
  std::optional<std::int64_t> priority{};
  std::optional<std::int64_t> idClock{};
  std::optional<std::string> sortWeight{};
  std::optional<std::int64_t> creator{};
  std::optional<std::int64_t> lastEditor{};
  std::optional<std::int64_t> ownerId{};
  std::optional<std::int64_t> created{};
  std::optional<std::int64_t> updated{};
  std::optional<std::string> assigneeEmail{};
  std::optional<std::int64_t> assigneeIdentityId{};
  std::optional<std::int64_t> assigneeUserId{};
  std::optional<std::int64_t> assignedByUserId{};
  std::optional<std::string> recurrence{};
  std::optional<bool> repeatAfterCompletion{};
  std::vector<Reminder> reminders{};

  // The stored JSON text: absent fields left out, `reminders` always written (each
  // reminder with all its keys, absent values as null).
  std::string to_json() const;
  // Throws RecordJsonError like Reminder::from_json (for a missing taskId too).
  static Task from_json(std::string_view text);

  bool operator==(const Task&) const = default;
};

}  // namespace varnholt
