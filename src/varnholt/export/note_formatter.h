#pragma once
// The ENEX `note` element of one stored note with its tasks and their reminders.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "varnholt/model/evernote_types.h"

namespace evernote::edam {
class Note;
class Resource;
}  // namespace evernote::edam

namespace varnholt {

class NoteFormatter {
 public:
  // `add_guid` adds the note's `guid` element, `add_metadata` its `note-custom-metadata`.
  explicit NoteFormatter(bool add_guid = false, bool add_metadata = false);

  // The text of the note element: "  <note>" ... "</note>" and a line feed. `note_tasks`
  // are written in the order given, each with its reminders.
  std::string format_note(const evernote::edam::Note& note, const std::string& notebook_name,
                          const std::vector<Task>& note_tasks);
  // Appends the same text to `out`; the resource bodies are encoded straight into it.
  void append_note(std::string& out, const evernote::edam::Note& note, const std::string& notebook_name,
                   const std::vector<Task>& note_tasks);

 private:
  struct Element;
  // A raw text: a finished content block, or resource bytes still to be base64-encoded
  // (valid during the call that recorded them).
  using RawText = std::variant<std::string, std::string_view>;

  Element build_note(const evernote::edam::Note& note, const std::string& notebook_name,
                     const std::vector<Task>& note_tasks);
  Element build_resource(const evernote::edam::Resource& resource);
  // Records `text` and gives the token that stands for it in the laid-out tree.
  std::string add_raw_text(RawText text);

  bool _add_guid;
  bool _add_metadata;
  // The raw texts of the note being formatted, by token; cleared by every call.
  std::map<std::string, RawText> _raw_texts;
};

}  // namespace varnholt
