/*
 * Turns one decoded note, its resources and its tasks into the text of a note element, in two
 * phases. First a tree of Elements is built in which the content block and the resource bodies are
 * stood for by UUID tokens, with the raw texts kept aside in _raw_texts. Then the tree is laid out
 * as an indented skeleton, and append_note copies that to the output, swapping each token for its
 * raw text. Elements without a value are added like the others and dropped by layout. Since
 * _raw_texts belongs to the object, two threads must not format with the same NoteFormatter at
 * once.
 */
#include "varnholt/export/note_formatter.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "Types_types.h"
#include "varnholt/common/uuid.h"
#include "varnholt/export/note_formatter_util.h"

namespace varnholt {

namespace edam = evernote::edam;

// One element of the tree: `text` is already escaped (or a raw-text token), `attributes`
// already rendered as ` name="value"` pairs.
struct NoteFormatter::Element {
  // Not explicit, so that a braced list such as {"mime", text} converts to an Element in a call of
  // add.
  Element(std::string name_, std::string text_ = "", std::string attributes_ = "")
      : name(std::move(name_)), text(std::move(text_)), attributes(std::move(attributes_)) {}

  std::string name;
  std::string text;
  std::string attributes;
  std::vector<Element> children;

  // The reference points into the `children` vector and holds until the next add on the same
  // parent, which may move the elements. Callers therefore fill a child completely before they add
  // its next sibling.
  Element& add(Element child) { return children.emplace_back(std::move(child)); }
};

namespace {

// Tokens are the 36-character text of a version 4 UUID.
constexpr std::size_t TOKEN_LENGTH = 36;

// Thrift structs hold a default value in an unset field, so the isset flag decides, not the value.
// An unset field ends up as empty text, and its element is dropped.
template <typename T>
std::optional<T> field(bool isset, const T& value) {
  return isset ? std::optional<T>(value) : std::nullopt;
}

std::string text_value(const std::optional<std::string>& value) { return value ? xml_escape(*value) : ""; }

// Empty only when the timestamp is absent: a stored 0 is still written, as 19700101T000000Z.
std::string time_value(const std::optional<std::int64_t>& value) { return fmt_time(value).value_or(""); }

template <typename Int>
std::string int_value(const std::optional<Int>& value) {
  return value ? std::to_string(*value) : "";
}

std::string double_value(const std::optional<double>& value) { return value ? fmt_double(*value) : ""; }

// Three outcomes: a false that was set is written as "false", while an absent value gives empty
// text and so no element.
std::string bool_value(const std::optional<bool>& value) {
  if (!value) return "";
  return *value ? "true" : "false";
}

// ["a", "b"] with JSON string escaping, then XML-escaped; empty for an absent or empty list.
std::string json_array_value(bool isset, const std::vector<std::string>& items) {
  if (!isset || items.empty()) return "";
  std::string json = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) json += ", ";
    json.append(1, '"').append(json_escape(items[i])).append(1, '"');
  }
  // XML escaping comes last, over the whole array, so a reader undoes it first and then parses
  // JSON. The quotes around the items survive because xml_escape leaves quotes alone.
  return xml_escape(json + "]");
}

// Escaped like the inside of a JSON string but without the surrounding quotes, then for XML.
std::string recurrence_value(const std::optional<std::string>& value) {
  return value ? xml_escape(json_escape(*value)) : "";
}

// Lays out one element: elements with neither children nor text leave no line at all,
// which is what removing every self-closing line gives.
template <typename Tree>
void layout(const Tree& element, std::size_t level, std::string& out) {
  // Looks at whether children exist, not at whether they print: a parent whose children are all
  // empty still leaves its opening and closing lines. That is why an unset attributes struct must
  // add no children at all.
  if (element.children.empty() && element.text.empty()) return;
  const std::string indent(2 * level, ' ');
  out += indent;
  out += '<';
  out += element.name;
  out += element.attributes;
  out += '>';
  if (element.children.empty()) {
    // Written without indentation, since spaces here would become part of the value. The content
    // and base64 blocks bring their own line feeds and the indent of their closing tag.
    out += element.text;
  } else {
    out += '\n';
    for (const auto& child : element.children) layout(child, level + 1, out);
    out += indent;
  }
  out += "</";
  out += element.name;
  out += ">\n";
}

}  // namespace

NoteFormatter::NoteFormatter(bool add_guid, bool add_metadata) : _add_guid(add_guid), _add_metadata(add_metadata) {}

std::string NoteFormatter::format_note(const edam::Note& note, const std::string& notebook_name,
                                       const std::vector<Task>& note_tasks) {
  std::string out;
  append_note(out, note, notebook_name, note_tasks);
  return out;
}

void NoteFormatter::append_note(std::string& out, const edam::Note& note, const std::string& notebook_name,
                                const std::vector<Task>& note_tasks) {
  // An earlier call left by an exception skips the clear at the end, and its entries may hold
  // views into a note that is gone.
  _raw_texts.clear();
  std::string skeleton;
  // Level 1 indents the note by two spaces. The tree is gone after this statement; the raw texts
  // live on in the map.
  layout(build_note(note, notebook_name, note_tasks), 1, skeleton);

  // Put each raw text in place of its token, in the order the tokens appear.
  std::vector<std::pair<std::size_t, const RawText*>> places;
  // The map is ordered by token, which is random, so the order of the texts in the note has to be
  // found from the skeleton.
  for (const auto& [token, text] : _raw_texts) {
    const auto pos = skeleton.find(token);
    if (pos != std::string::npos) places.emplace_back(pos, &text);
  }
  std::sort(places.begin(), places.end());
  std::size_t copied = 0;
  for (const auto& [pos, text] : places) {
    // With a token at 100 and `copied` at 0, this copies characters 0 to 99; after the raw text,
    // `copied` becomes 136 and the token itself is passed over.
    out.append(skeleton, copied, pos - copied);
    if (const auto* block = std::get_if<std::string>(text)) {
      out += *block;
    } else {
      // Encodes from the note's own bytes straight into `out`, so no separate base64 string is
      // held in memory.
      append_binary_block(out, std::get<std::string_view>(*text));
    }
    copied = pos + TOKEN_LENGTH;
  }
  // The rest after the last token, or the whole skeleton when the note has no raw text.
  out.append(skeleton, copied);
  _raw_texts.clear();
}

// The order of the add calls is the order of the elements in the file. Building also fills
// _raw_texts through add_raw_text, so the map must be cleared before and read after.
NoteFormatter::Element NoteFormatter::build_note(const edam::Note& note, const std::string& notebook_name,
                                                 const std::vector<Task>& note_tasks) {
  Element root{"note"};
  root.add({"title", text_value(field(note.__isset.title, note.title))});
  root.add({"created", time_value(field(note.__isset.created, note.created))});
  root.add({"updated", time_value(field(note.__isset.updated, note.updated))});
  if (note.__isset.tagNames) {
    for (const auto& tag : note.tagNames) root.add({"tag", xml_escape(tag)});
  }

  // Filled before the next root.add, which could invalidate this reference.
  Element& attributes = root.add({"note-attributes"});
  if (note.__isset.attributes) {
    const edam::NoteAttributes& a = note.attributes;
    const auto& set = a.__isset;
    attributes.add({"subject-date", time_value(field(set.subjectDate, a.subjectDate))});
    attributes.add({"latitude", double_value(field(set.latitude, a.latitude))});
    attributes.add({"longitude", double_value(field(set.longitude, a.longitude))});
    attributes.add({"altitude", double_value(field(set.altitude, a.altitude))});
    attributes.add({"author", text_value(field(set.author, a.author))});
    attributes.add({"source", text_value(field(set.source, a.source))});
    attributes.add({"source-url", text_value(field(set.sourceURL, a.sourceURL))});
    attributes.add({"source-application", text_value(field(set.sourceApplication, a.sourceApplication))});
    attributes.add({"reminder-order", int_value(field(set.reminderOrder, a.reminderOrder))});
    attributes.add({"reminder-time", time_value(field(set.reminderTime, a.reminderTime))});
    attributes.add({"reminder-done-time", time_value(field(set.reminderDoneTime, a.reminderDoneTime))});
    attributes.add({"place-name", text_value(field(set.placeName, a.placeName))});
    attributes.add({"content-class", text_value(field(set.contentClass, a.contentClass))});
  }

  const auto content = fmt_content(field(note.__isset.content, note.content));
  // Content that is set but empty still gives a block with its CDATA frame, so the element stays;
  // only unset content drops it.
  root.add({"content", content ? add_raw_text(*content) : ""});
  if (note.__isset.resources) {
    // Must stay a loop by reference: build_resource records a view of the body, which would dangle
    // if `resource` were a copy.
    for (const auto& resource : note.resources) root.add(build_resource(resource));
  }

  for (const Task& task : note_tasks) {
    // Each task, with its reminders nested inside, is finished before the next one is added to
    // root.
    Element& element = root.add({"task"});
    element.add({"title", text_value(task.label)});
    element.add({"created", time_value(task.created)});
    element.add({"updated", time_value(task.updated)});
    element.add({"taskStatus", text_value(task.status)});
    element.add({"taskFlag", bool_value(task.flag)});
    element.add({"sortWeight", text_value(task.sortWeight)});
    element.add({"noteLevelID", text_value(task.noteLevelID)});
    element.add({"taskGroupNoteLevelID", text_value(task.taskGroupNoteLevelID)});
    element.add({"dueDate", time_value(task.dueDate)});
    element.add({"dueDateUIOption", text_value(task.dueDateUIOption)});
    element.add({"timeZone", text_value(task.timeZone)});
    element.add({"recurrence", recurrence_value(task.recurrence)});
    element.add({"repeatAfterCompletion", bool_value(task.repeatAfterCompletion)});
    element.add({"statusUpdated", time_value(task.statusUpdated)});
    element.add({"creator", int_value(task.creator)});
    element.add({"lastEditor", int_value(task.lastEditor)});
    for (const Reminder& reminder : task.reminders) {
      Element& r = element.add({"reminder"});
      r.add({"created", time_value(reminder.created)});
      r.add({"updated", time_value(reminder.updated)});
      r.add({"noteLevelID", text_value(reminder.noteLevelID)});
      r.add({"reminderDate", time_value(reminder.reminderDate)});
      r.add({"reminderDateUIOption", text_value(reminder.reminderDateUIOption)});
      r.add({"timeZone", text_value(reminder.timeZone)});
      r.add({"dueDateOffset", int_value(reminder.dueDateOffset)});
      r.add({"reminderStatus", text_value(reminder.status)});
    }
  }

  if (_add_guid) root.add({"guid", text_value(field(note.__isset.guid, note.guid))});
  if (_add_metadata) {
    Element& metadata = root.add({"note-custom-metadata"});
    // Written whatever _add_guid says; with both options on, the guid appears twice, once under
    // the note and once here.
    metadata.add({"guid", text_value(field(note.__isset.guid, note.guid))});
    metadata.add({"notebook-guid", text_value(field(note.__isset.notebookGuid, note.notebookGuid))});
    metadata.add({"notebook-name", xml_escape(notebook_name)});
    metadata.add({"tag-guids", json_array_value(note.__isset.tagGuids, note.tagGuids)});
    metadata.add({"tag-names", json_array_value(note.__isset.tagNames, note.tagNames)});
    metadata.add({"is-active", bool_value(field(note.__isset.active, note.active))});
  }
  return root;
}

NoteFormatter::Element NoteFormatter::build_resource(const edam::Resource& resource) {
  Element element{"resource"};
  // A resource without data (or without a body) is written without its data element.
  const bool has_body = resource.__isset.data && resource.data.__isset.body;
  // A body that is present but empty still gets a token, so its data element is written with a
  // blank block. The attribute text starts with a space because layout puts it right behind the
  // name.
  element.add({"data", has_body ? add_raw_text(std::string_view(resource.data.body)) : "",
               " encoding=\"base64\""});
  element.add({"mime", text_value(field(resource.__isset.mime, resource.mime))});
  element.add({"width", int_value(field(resource.__isset.width, resource.width))});
  element.add({"height", int_value(field(resource.__isset.height, resource.height))});
  element.add({"duration", int_value(field(resource.__isset.duration, resource.duration))});
  // Stays without children when the resource has no attributes, and is then left out.
  Element& attributes = element.add({"resource-attributes"});
  if (resource.__isset.attributes) {
    const edam::ResourceAttributes& a = resource.attributes;
    const auto& set = a.__isset;
    attributes.add({"source-url", text_value(field(set.sourceURL, a.sourceURL))});
    attributes.add({"timestamp", time_value(field(set.timestamp, a.timestamp))});
    attributes.add({"latitude", double_value(field(set.latitude, a.latitude))});
    attributes.add({"longitude", double_value(field(set.longitude, a.longitude))});
    attributes.add({"altitude", double_value(field(set.altitude, a.altitude))});
    attributes.add({"camera-make", text_value(field(set.cameraMake, a.cameraMake))});
    attributes.add({"camera-model", text_value(field(set.cameraModel, a.cameraModel))});
    attributes.add({"reco-type", text_value(field(set.recoType, a.recoType))});
    attributes.add({"file-name", text_value(field(set.fileName, a.fileName))});
    attributes.add({"attachment", bool_value(field(set.attachment, a.attachment))});
  }
  return element;
}

// The token serves as map key and as element text. It consists of hex digits and hyphens, so it
// needs no XML escaping and reaches the skeleton unchanged.
std::string NoteFormatter::add_raw_text(RawText text) {
  std::string token = new_uuid4();
  _raw_texts.emplace(token, std::move(text));
  return token;
}

}  // namespace varnholt
