#pragma once
// The notebooks of a database, and the linked notebooks that map to them.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "varnholt/common/varnholt_error.h"
#include "varnholt/storage/database.h"
#include "varnholt/storage/note_history.h"

namespace evernote::edam {
class LinkedNotebook;
class Notebook;
}  // namespace evernote::edam

namespace varnholt {

// "No local notebooks found for linked notebook <guid>"
class LinkedNotebookNotFoundError : public VarnholtError {
 public:
  using VarnholtError::VarnholtError;
};

// Called once per notebook, in order; may throw to end the sequence early.
using NotebookReceiver = std::function<void(evernote::edam::Notebook&&)>;

class NoteBookStorage {
 public:
  // `database` must outlive the store.
  explicit NoteBookStorage(Database& database) : _database(database), _history(database) {}

  // Stores (or replaces) every notebook's guid, name and stack in one transaction.
  void add_notebooks(const std::vector<evernote::edam::Notebook>& notebooks);
  // Every notebook (guid, name, stack set) in the table's row order.
  void iter_notebooks(const NotebookReceiver& receive);
  // Downloaded active notes of the notebook.
  std::int64_t get_notebook_notes_count(std::string_view notebook_guid);
  // Deletes the notebook rows (their notes stay), one transaction; the notebooks go into
  // the history.
  void expunge_notebooks(const std::vector<std::string>& guids);

  // Links a linked notebook to its notebook; its usn starts again at 0.
  void add_linked_notebook(const evernote::edam::LinkedNotebook& linked_notebook,
                           const evernote::edam::Notebook& notebook);
  // Throws LinkedNotebookNotFoundError when no notebook row belongs to the link.
  evernote::edam::Notebook get_notebook_by_linked_guid(std::string_view linked_guid);
  // 0 when the link is not stored.
  std::int64_t get_linked_notebook_usn(std::string_view linked_guid);
  // Does nothing when the link is not stored.
  void set_linked_notebook_usn(std::string_view linked_guid, std::int64_t usn);
  void expunge_linked_notebooks(const std::vector<std::string>& guids);
  // Deletes each link row together with the notebook it maps to and every note of that
  // notebook, all in one transaction (a kill leaves all of it or none); the notebook and
  // its notes go into the history.
  void expunge_linked_notebooks_with_notes(const std::vector<std::string>& guids);

 private:
  // Before a link goes: keeps the notebook it maps to, and its notes, in the history.
  void keep_linked_notebook(std::string_view linked_guid);

  Database& _database;
  NoteHistory _history;
};

}  // namespace varnholt
