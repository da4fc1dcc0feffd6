/*
 * Builds the log names of notes and notebooks, adding a suffix only where the state calls for it.
 */
#include "varnholt/model/note_log_text.h"

#include <fmt/format.h>

#include "Types_types.h"

namespace varnholt {

std::string log_format_note(const evernote::edam::Note& note) {
  std::string text = fmt::format("'{}' [{}], notebook_id [{}]", note.title, note.guid, note.notebookGuid);
  // An unset active flag counts as deleted, just like a false one.
  if (!note.__isset.active || !note.active) text += ", DELETED";
  return text;
}

std::string log_format_notebook(const evernote::edam::Notebook& notebook) {
  std::string text = fmt::format("'{}' [{}]", notebook.name, notebook.guid);
  if (notebook.__isset.stack && !notebook.stack.empty()) text += fmt::format(", stack '{}'", notebook.stack);
  return text;
}

}  // namespace varnholt
