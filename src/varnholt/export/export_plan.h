#pragma once
// The walk of an ENEX export in writing order: the active notebooks (after the notebook
// filter), each as one batch (one file) or one batch per note, then the trash, then the
// notes deleted in the service that the history keeps. The walk reads listings from its
// note source, and, when asked to, each note's header (which also applies the tag
// filter), but never a whole record: it can run ahead of the writing and tell which notes
// are coming. Logging is left to whoever writes the items.

#include <cstddef>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Types_types.h"
#include "varnholt/export/export_source.h"
#include "varnholt/storage/note_storage.h"

namespace varnholt {

inline constexpr const char* TRASH_NAME = "Trash";
// The file, folder and section of the notes deleted in the service.
inline constexpr const char* DELETED_NAME = "Deleted in the service";

// Whom a file belongs to and where it goes, before its path is resolved.
struct BatchTarget {
  std::vector<std::string> parents;  // raw directory names below the output directory
  std::string file_name;             // raw file name
  bool single_note = false;          // the single_notes section of the state, else notebooks
  std::string key;                   // the state key
  std::string title;                 // recorded for single notes
};

// The state key of each notebook's file (notebook mode), by notebook GUID: the stack, "/"
// and the name, or the name alone ("/Trash" for a top-level notebook named like the
// trash, "/Deleted in the service" for one named like the deleted notes' file). Notebooks whose keys coincide (an own and a linked notebook of one name) are
// kept apart: the smallest GUID keeps the key, each other one is keyed by its GUID, so
// that every notebook keeps its own file from run to run.
std::map<std::string, std::string> notebook_state_keys(const std::vector<evernote::edam::Notebook>& notebooks);

// The target of a single note's file in the directories `parents`.
BatchTarget single_note_target(const std::optional<std::string>& guid, const std::optional<std::string>& title,
                               std::vector<std::string> parents);

struct PlannedNote : SourceNote {
  std::optional<NoteHeader> header;  // when headers are read
};

// A note whose header could not be read, with the failure.
struct UnreadableNote : SourceNote {
  std::exception_ptr failure;
};

struct PlanItem {
  enum class Kind {
    notebooks_begin,  // the `count` active notebooks follow
    notebook_begin,   // `notebook` follows; `empty` when no note of it is stored
    batch,            // one file of `notes`, stored in `notebook_name` and `stack`
    notebook_end,
    notebooks_end,
    trash_begin,
    deleted_begin,  // the notes deleted in the service follow
    unreadable,  // nothing but `unreadable`, in single-notes mode
  };

  Kind kind = Kind::batch;
  std::size_t count = 0;
  std::optional<evernote::edam::Notebook> notebook;
  bool empty = false;
  std::string notebook_name;
  std::optional<std::string> stack;
  std::vector<std::string> parents;  // raw directory names of the batch's file
  // Absent for a single note read without header: its decoded note names it.
  std::optional<BatchTarget> target;
  std::vector<PlannedNote> notes;
  // Notes left out because their header could not be read, in note order.
  std::vector<UnreadableNote> unreadable;
};

struct ExportPlanSettings {
  bool single_notes = false;
  bool active = true;  // walk the active notebooks
  bool trash = false;  // walk the trash
  // Read each note's header; the tag filter then applies here (with the tag names read
  // too), else it is left to whoever decodes the notes.
  bool read_headers = false;
  std::vector<std::string> filter_notebooks = {};
  std::vector<std::string> filter_tags = {};
  // Walk the notes deleted in the service that the history keeps (no notebook filter).
  bool deleted = false;
  // Where the notes come from; the current notes of the database when null.
  std::shared_ptr<ExportSource> source = nullptr;
};

class ExportPlan {
 public:
  // `storage` (and the source of `settings`) must outlive the plan and be used from the
  // plan's thread only.
  ExportPlan(SqliteStorage& storage, ExportPlanSettings settings);
  ExportPlan(const ExportPlan&) = delete;
  ExportPlan& operator=(const ExportPlan&) = delete;

  // The next item in writing order; absent after the last one.
  std::optional<PlanItem> next();

 private:
  enum class Phase { start, notebooks, trash, deleted, done };

  void step();
  void begin_notebooks();
  void next_notebook();
  void begin_trash();
  void begin_deleted();
  // Walks `notes` as the section `name` (no stack): one batch in "<name>.enex" keyed
  // `name`, or one batch per note in the folder `name`.
  void begin_section(const char* name, std::vector<SourceNote> notes);
  // The items of the notes in `_walk` (one batch, or one per note).
  void walk_notes();
  void add_batch(PlanItem item);
  // The note as a batch member: false when it is left out (unreadable, filtered).
  bool plan_note(const SourceNote& listed, PlanItem& batch);

  SqliteStorage& _storage;
  ExportPlanSettings _settings;
  std::shared_ptr<ExportSource> _source;
  Phase _phase = Phase::start;
  std::vector<evernote::edam::Notebook> _notebooks;
  std::size_t _next_notebook = 0;
  // The notes being walked in single-notes mode, with their batch's context.
  std::vector<SourceNote> _walk;
  std::size_t _walked = 0;
  // The state key of each notebook's file, by notebook GUID.
  std::map<std::string, std::string> _notebook_keys;
  PlanItem _context;
  bool _in_notebook = false;
  std::deque<PlanItem> _ready;
};

}  // namespace varnholt
