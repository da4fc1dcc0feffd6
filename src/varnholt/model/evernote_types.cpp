/*
 * Turns task and reminder records into JSON text and back. One visitor list per record drives both
 * directions, so a field added to a struct is stored and accepted only once it is in that list
 * too. Writing appends to a string member by member. Reading parses the text, looks up each key in
 * the list, and turns the JSON library's exceptions into RecordJsonError.
 */
#include "varnholt/model/evernote_types.h"

#include <functional>
#include <nlohmann/json.hpp>

#include "varnholt/common/json_parse.h"
#include "varnholt/common/json_text.h"

namespace varnholt {
namespace {

using Json = nlohmann::json;

// Every field of a reminder, in key order, handed to `visit(name, field)`.
template <typename R, typename Visit>
void visit_reminder_fields(R& r, Visit&& visit) {
  visit("reminderId", r.reminderId);
  visit("sourceId", r.sourceId);
  visit("sourceType", r.sourceType);
  visit("noteLevelID", r.noteLevelID);
  visit("reminderDate", r.reminderDate);
  visit("reminderDateUIOption", r.reminderDateUIOption);
  visit("timeZone", r.timeZone);
  visit("dueDateOffset", r.dueDateOffset);
  visit("status", r.status);
  visit("ownerId", r.ownerId);
  visit("created", r.created);
  visit("updated", r.updated);
}

// Every field of a task but `reminders`, in key order.
template <typename T, typename Visit>
void visit_task_fields(T& t, Visit&& visit) {
  // `reminders` stays out because write_value and assign handle no list; Task::to_json and
  // Task::from_json treat it on their own.
  visit("taskId", t.taskId);
  visit("parentId", t.parentId);
  visit("parentType", t.parentType);
  visit("noteLevelID", t.noteLevelID);
  visit("taskGroupNoteLevelID", t.taskGroupNoteLevelID);
  visit("label", t.label);
  visit("description", t.description);
  visit("dueDate", t.dueDate);
  visit("dueDateUIOption", t.dueDateUIOption);
  visit("timeZone", t.timeZone);
  visit("status", t.status);
  visit("statusUpdated", t.statusUpdated);
  visit("inNote", t.inNote);
  visit("flag", t.flag);
  visit("taskFlag", t.taskFlag);
  visit("priority", t.priority);
  visit("idClock", t.idClock);
  visit("sortWeight", t.sortWeight);
  visit("creator", t.creator);
  visit("lastEditor", t.lastEditor);
  visit("ownerId", t.ownerId);
  visit("created", t.created);
  visit("updated", t.updated);
  visit("assigneeEmail", t.assigneeEmail);
  visit("assigneeIdentityId", t.assigneeIdentityId);
  visit("assigneeUserId", t.assigneeUserId);
  visit("assignedByUserId", t.assignedByUserId);
  visit("recurrence", t.recurrence);
  visit("repeatAfterCompletion", t.repeatAfterCompletion);
}

// --- writing: fixed bytes, ASCII only, ", " and ": " separators ------------------------

void write_value(std::string& out, std::string_view text) {
  out += '"';
  append_json_escaped(out, text, JsonEscape::ascii_only);
  out += '"';
}

void write_value(std::string& out, const std::string& text) { write_value(out, std::string_view(text)); }
void write_value(std::string& out, std::int64_t number) { out += std::to_string(number); }
// A string literal would land here, as pointer to bool beats the conversion to std::string_view;
// pass text as a string or string_view.
void write_value(std::string& out, bool flag) { out += flag ? "true" : "false"; }

// The plain overloads must stay above this template: for std::string, numbers and bool, the inner
// call finds only what is declared before it.
template <typename V>
void write_value(std::string& out, const std::optional<V>& value) {
  if (value) {
    write_value(out, *value);
  } else {
    out += "null";
  }
}

// Collects "key": value members and closes them into an object.
class ObjectWriter {
 public:
  template <typename V>
  void member(std::string_view key, const V& value) {
    // A size of 1 means only the opening brace is there, so the first member gets no comma: {"a":
    // 1 and then {"a": 1, "b": true.
    _out += _out.size() == 1 ? "" : ", ";
    write_value(_out, key);
    _out += ": ";
    write_value(_out, value);
  }
  // A member only when the value is present.
  template <typename V>
  void present_member(std::string_view key, const V& value) {
    // The id is a plain string without has_value, so it is always written; an absent optional
    // returns before any comma is added.
    if constexpr (requires { value.has_value(); }) {
      if (!value) return;
    }
    member(key, value);
  }
  // `json` goes in unescaped, so it must already be one complete JSON value.
  void raw_member(std::string_view key, std::string_view json) {
    _out += _out.size() == 1 ? "" : ", ";
    write_value(_out, key);
    _out += ": ";
    _out += json;
  }
  std::string close() { return _out + "}"; }

 private:
  std::string _out = "{";
};

// Keeps absent fields as null, as in {"reminderId": "r1", "sourceId": null, ...}, where
// Reminder::to_json drops them.
std::string reminder_with_nulls(const Reminder& reminder) {
  ObjectWriter object;
  visit_reminder_fields(reminder, [&](std::string_view key, const auto& value) { object.member(key, value); });
  return object.close();
}

// --- reading: any key order, unknown keys refused -------------------------------------

template <typename V>
void assign(V& field, const Json& value) {
  // get throws on a wrong kind, null for the id included; parse_record turns that into
  // RecordJsonError.
  field = value.get<V>();
}

// More specialised than the overload above, so optional fields come here; null and a missing key
// both end as an absent value.
template <typename V>
void assign(std::optional<V>& field, const Json& value) {
  if (value.is_null()) {
    field.reset();
  } else {
    field = value.get<V>();
  }
}

// Reads the members of `object` into the fields that `visit_fields` names; the id
// field (the first one) must be there.
template <typename R, typename VisitFields>
void read_fields(R& record, const Json& object, std::string_view id_key, VisitFields&& visit_fields,
                 const std::function<bool(const std::string&, const Json&)>& extra = nullptr) {
  if (!object.is_object()) throw RecordJsonError("The record is not a JSON object");
  bool has_id = false;
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    // The visitor cannot stop early, so `known` turns the visits after a hit into no-ops.
    visit_fields(record, [&](std::string_view name, auto& field) {
      if (known || name != key) return;
      assign(field, value);
      known = true;
    });
    if (known) {
      has_id = has_id || key == id_key;
    } else if (!extra || !extra(key, value)) {
      // `extra` is asked only about keys outside the field list; its false, or no `extra` at all,
      // refuses the key.
      throw RecordJsonError("Unknown key '" + key + "'");
    }
  }
  if (!has_id) throw RecordJsonError("The record has no " + std::string(id_key));
}

Reminder reminder_from_json(const Json& object) {
  Reminder reminder;
  read_fields(reminder, object, "reminderId",
              [](auto& r, auto&& visit) { visit_reminder_fields(r, visit); });
  return reminder;
}

template <typename R, typename Parse>
R parse_record(std::string_view text, Parse&& parse) {
  try {
    // The conversion runs inside the try as well, so a wrong value type is translated like a
    // syntax error; a RecordJsonError from `parse` passes through unchanged.
    return parse(parse_json_or_throw(text));
  } catch (const Json::exception& e) {
    throw RecordJsonError(e.what());
  } catch (const JsonDepthError& e) {
    throw RecordJsonError(e.what());
  }
}

}  // namespace

std::string Reminder::to_json() const {
  ObjectWriter object;
  visit_reminder_fields(*this, [&](std::string_view key, const auto& value) { object.present_member(key, value); });
  return object.close();
}

Reminder Reminder::from_json(std::string_view text) {
  return parse_record<Reminder>(text, reminder_from_json);
}

std::string Task::to_json() const {
  ObjectWriter object;
  visit_task_fields(*this, [&](std::string_view key, const auto& value) { object.present_member(key, value); });
  std::string list = "[";
  for (const Reminder& reminder : reminders) {
    list += list.size() == 1 ? "" : ", ";
    list += reminder_with_nulls(reminder);
  }
  object.raw_member("reminders", list + "]");
  return object.close();
}

Task Task::from_json(std::string_view text) {
  return parse_record<Task>(text, [](const Json& object) {
    Task task;
    // Returning false makes read_fields refuse the key; null gives an empty list.
    const auto read_reminders = [&task](const std::string& key, const Json& value) {
      if (key != "reminders") return false;
      task.reminders.clear();
      if (value.is_null()) return true;
      if (!value.is_array()) throw RecordJsonError("reminders is not a list");
      // Each element gets the full reminder checks, so one bad element fails the whole task.
      for (const Json& element : value) task.reminders.push_back(reminder_from_json(element));
      return true;
    };
    read_fields(task, object, "taskId", [](auto& t, auto&& visit) { visit_task_fields(t, visit); },
                read_reminders);
    return task;
  });
}

}  // namespace varnholt
