/*
 * Checks the one-line texts by which log messages name a note or a notebook, including which
 * optional fields change them.
 */
#include "varnholt/model/note_log_text.h"

#include <gtest/gtest.h>

#include "Types_types.h"

namespace varnholt {
namespace {

TEST(LogFormat, NotesAndNotebooks) {
  evernote::edam::Note note;
  note.__set_title("My note");
  note.__set_guid("n1");
  note.__set_notebookGuid("nb1");
  // A note whose active flag was not set reads as deleted, the same as one set to false.
  EXPECT_EQ(log_format_note(note), "'My note' [n1], notebook_id [nb1], DELETED");
  note.__set_active(false);
  EXPECT_EQ(log_format_note(note), "'My note' [n1], notebook_id [nb1], DELETED");
  note.__set_active(true);
  EXPECT_EQ(log_format_note(note), "'My note' [n1], notebook_id [nb1]");

  evernote::edam::Notebook notebook;
  notebook.__set_name("Work");
  notebook.__set_guid("nb1");
  EXPECT_EQ(log_format_notebook(notebook), "'Work' [nb1]");
  // An empty stack is treated like a missing one, so no empty quotes appear.
  notebook.__set_stack("");
  EXPECT_EQ(log_format_notebook(notebook), "'Work' [nb1]");
  notebook.__set_stack("Projects");
  EXPECT_EQ(log_format_notebook(notebook), "'Work' [nb1], stack 'Projects'");
}

}  // namespace
}  // namespace varnholt
