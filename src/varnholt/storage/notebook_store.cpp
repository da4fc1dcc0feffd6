/*
 * Keeps notebooks and the links that map a linked notebook's guid to a local notebook, each in its
 * own table. A link also carries the usn reached for it, and notes are tied to a notebook only by
 * its guid. Plain expunging removes just the named rows, while expunging links with their notes
 * follows link, notebook and notes in one transaction. Notebooks and notes removed here are handed
 * to the history before their rows go.
 */
#include "varnholt/storage/notebook_store.h"

#include <utility>

#include "Types_types.h"
#include "varnholt/model/note_log_text.h"
#include "varnholt/storage/optional_text.h"
#include "varnholt/storage/storage_log.h"

namespace varnholt {
namespace {

using evernote::edam::LinkedNotebook;
using evernote::edam::Notebook;

// The row must be the current result of a step that found one. The __set_ calls also raise
// Thrift's isset flags; a NULL stack leaves the field unset, the reverse of how add_notebooks
// binds it.
Notebook notebook_from_row(const SqliteStatement& row) {
  Notebook notebook;
  notebook.__set_guid(row.text("guid"));
  notebook.__set_name(row.text("name"));
  if (auto stack = row.optional_text("stack")) notebook.__set_stack(*stack);
  return notebook;
}

}  // namespace

void NoteBookStorage::add_notebooks(const std::vector<Notebook>& notebooks) {
  if (storage_logger().is_debug()) {
    for (const Notebook& nb : notebooks) storage_logger().debug("Adding/updating notebook " + log_format_notebook(nb));
  }
  _database.in_transaction([&] {
    for (const Notebook& nb : notebooks) {
      // REPLACE deletes a row with the same guid and inserts a new one, so an unset stack clears a
      // stored one instead of keeping it.
      _database.connection().prepare("REPLACE INTO notebooks(guid, name, stack) VALUES (?, ?, ?)")
          .bind(1, nb.guid)
          .bind(2, nb.name)
          .bind_optional(3, optional_text(nb.__isset.stack, nb.stack))
          .execute();
    }
  });
}

void NoteBookStorage::iter_notebooks(const NotebookReceiver& receive) {
  // Notebooks are few: read them all so that no statement stays open in the receiver.
  std::vector<Notebook> notebooks;
  SqliteStatement& query = _database.connection().prepare("SELECT guid, name, stack FROM notebooks");
  while (query.step()) notebooks.push_back(notebook_from_row(query));
  // The receiver gets the notebooks as they were when read; changes it makes to the table do not
  // show up in this run.
  for (Notebook& notebook : notebooks) receive(std::move(notebook));
}

std::int64_t NoteBookStorage::get_notebook_notes_count(std::string_view notebook_guid) {
  // These are the conditions NoteStorage::list_notes uses, so the count matches that listing;
  // change both together. An unknown notebook gives 0.
  SqliteStatement& query = _database.connection().prepare(
      "SELECT COUNT(*) AS count FROM notes WHERE notebook_guid = ? AND is_active = 1 AND raw_note IS NOT NULL");
  query.bind(1, notebook_guid).step();
  const std::int64_t count = query.integer("count");
  query.reset();
  return count;
}

void NoteBookStorage::expunge_notebooks(const std::vector<std::string>& guids) {
  _database.in_transaction([&] {
    for (const std::string& guid : guids) {
      // The history is told first, while the notebook row can still be read. Links to the notebook
      // stay, and get_notebook_by_linked_guid throws for them afterwards.
      _history.keep_notebook(guid, LeaveReason::expunged);
      _database.connection().prepare("DELETE FROM notebooks WHERE guid = ?").bind(1, guid).execute();
    }
  });
}

void NoteBookStorage::add_linked_notebook(const LinkedNotebook& linked_notebook, const Notebook& notebook) {
  if (storage_logger().is_debug()) {
    storage_logger().debug("Adding/updating linked notebook '" + linked_notebook.shareName + "' [" +
                           linked_notebook.guid + "] -> [" + notebook.guid + "]");
  }
  // REPLACE writes a fresh row without naming usn, which is how the old value is lost. Call this
  // before set_linked_notebook_usn, not after, or the stored progress is dropped.
  _database.execute("REPLACE INTO notebooks_linked(guid, notebook_guid) VALUES (?, ?)", linked_notebook.guid,
                    notebook.guid);
}

Notebook NoteBookStorage::get_notebook_by_linked_guid(std::string_view linked_guid) {
  SqliteStatement& query = _database.connection().prepare(
      "SELECT notebooks.guid AS guid, notebooks.name AS name, notebooks.stack AS stack FROM notebooks "
      "JOIN notebooks_linked ON notebooks.guid = notebooks_linked.notebook_guid WHERE notebooks_linked.guid = ?");
  query.bind(1, linked_guid);
  // The inner join finds nothing both when the link is unknown and when its notebook row is gone,
  // so the error covers either case.
  if (!query.step()) {
    throw LinkedNotebookNotFoundError("No local notebooks found for linked notebook " + std::string(linked_guid));
  }
  Notebook notebook = notebook_from_row(query);
  query.reset();
  return notebook;
}

std::int64_t NoteBookStorage::get_linked_notebook_usn(std::string_view linked_guid) {
  SqliteStatement& query = _database.connection().prepare("SELECT usn FROM notebooks_linked WHERE guid = ?");
  query.bind(1, linked_guid);
  // A result of 0 does not tell an unknown link from one with no progress yet.
  const std::int64_t usn = query.step() ? query.integer("usn") : 0;
  query.reset();
  return usn;
}

void NoteBookStorage::set_linked_notebook_usn(std::string_view linked_guid, std::int64_t usn) {
  // An UPDATE adds no row, so the link must already be stored for the usn to be kept. The
  // arguments follow the order of the placeholders, usn first.
  _database.execute("UPDATE notebooks_linked SET usn = ? WHERE guid = ?", usn, linked_guid);
}

void NoteBookStorage::expunge_linked_notebooks(const std::vector<std::string>& guids) {
  // Only the links go; their notebooks and notes stay, and nothing is written to the history.
  _database.execute_for_each("DELETE FROM notebooks_linked WHERE guid = ?", guids);
}

void NoteBookStorage::expunge_linked_notebooks_with_notes(const std::vector<std::string>& guids) {
  // Keyed by the link row rather than the notebook row, so that notes whose notebook row
  // is already gone go too.
  _database.in_transaction([&] {
    for (const std::string& guid : guids) {
      // This finds the notebook and notes through rows that the statements below delete, so it has
      // to run first.
      keep_linked_notebook(guid);
      // The order matters: the first two statements look up the notebook through the link row, so
      // the link goes last. For a link to notebook N with notes A and B, A and B go first, then N,
      // then the link. With the link deleted first, both subqueries would be empty and N, A and B
      // would remain.
      for (const char* sql : {"DELETE FROM notes WHERE notebook_guid IN "
                              "(SELECT notebook_guid FROM notebooks_linked WHERE guid = ?)",
                              "DELETE FROM notebooks WHERE guid IN "
                              "(SELECT notebook_guid FROM notebooks_linked WHERE guid = ?)",
                              "DELETE FROM notebooks_linked WHERE guid = ?"}) {
        _database.connection().prepare(sql).bind(1, guid).execute();
      }
    }
  });
}

void NoteBookStorage::keep_linked_notebook(std::string_view linked_guid) {
  // Guids are collected before the history is called, so neither query is still being stepped
  // while it works on the same database.
  std::vector<std::string> notebook_guids;
  SqliteStatement& links = _database.connection().prepare("SELECT notebook_guid FROM notebooks_linked WHERE guid = ?");
  links.bind(1, linked_guid);
  while (links.step()) notebook_guids.push_back(links.text("notebook_guid"));
  for (const std::string& notebook_guid : notebook_guids) {
    _history.keep_notebook(notebook_guid, LeaveReason::linked_notebook_removed);
    std::vector<std::string> note_guids;
    // Takes every note of the notebook, trashed or still waiting for download, to match what the
    // DELETE in expunge_linked_notebooks_with_notes removes.
    SqliteStatement& notes = _database.connection().prepare("SELECT guid FROM notes WHERE notebook_guid = ?");
    notes.bind(1, notebook_guid);
    while (notes.step()) note_guids.push_back(notes.text("guid"));
    for (const std::string& note_guid : note_guids) {
      _history.note_record_leaves(note_guid, LeaveReason::linked_notebook_removed, std::nullopt, true);
    }
  }
}

}  // namespace varnholt
