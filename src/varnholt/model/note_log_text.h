#pragma once
// How log lines name a note and a notebook.

#include <string>

namespace evernote::edam {
class Note;
class Notebook;
}  // namespace evernote::edam

namespace varnholt {

// "'title' [guid], notebook_id [nb][, DELETED]".
std::string log_format_note(const evernote::edam::Note& note);
// "'name' [guid][, stack 'stack']".
std::string log_format_notebook(const evernote::edam::Notebook& notebook);

}  // namespace varnholt
