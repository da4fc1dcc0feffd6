#pragma once
// The contract between the ENEX exporter and the exporters that run beside it
// (attachment files, Markdown pages, HTML pages with their index). The ENEX exporter
// calls them for every note it writes into an ENEX file and once at the end of the run.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "varnholt/export/staged_files.h"

namespace evernote::edam {
class Note;
}  // namespace evernote::edam

namespace varnholt {

struct Task;

// What an exporter may plan with before any file is written: the light facts of one
// note that the run exports.
struct NoteOutline {
  std::string guid;           // empty when the note has none
  std::string title;          // empty when the note has none
  std::string notebook_name;  // "Trash" for trashed notes
  std::optional<std::string> stack;
};

// What an exporter works out for one note from the note alone (rendered pages, file
// names, signatures), ahead of the writing; each exporter derives its own kind.
struct PreparedSideNote {
  virtual ~PreparedSideNote() = default;
};

class SideExporter {
 public:
  virtual ~SideExporter() = default;

  // Whether the exporter wants plan(); gathering the outlines costs a pass over the notes.
  virtual bool wants_plan() const { return false; }
  // Called once, before the first note is written, with the outline of every note that
  // the run exports (also those of ENEX files that turn out unchanged), in export order.
  virtual void plan(const std::vector<NoteOutline>& /*notes*/) {}
  // Whether the note `guid` of an ENEX file skipped as unchanged must still be handed to
  // export_note, because what its output shows of other notes has changed.
  virtual bool needs_refresh(const std::string& /*guid*/) const { return false; }

  // Called for each note right after it has been written into an ENEX file; for the
  // notes of a file skipped as unchanged only when needs_refresh asks for it. `note` is
  // the stored record with its resource bodies; `notebook_name` is "Trash" for trashed
  // notes; `stack` is absent for notebooks without a stack and for the trash. The
  // references are valid only during the call.
  virtual void export_note(const evernote::edam::Note& note, const std::string& notebook_name,
                           const std::optional<std::string>& stack) = 0;
  // export_note with the note's tasks (in ENEX order, each with its reminders), for the
  // exporters that show them; by default the tasks are ignored.
  virtual void export_note_with_tasks(const evernote::edam::Note& note, const std::string& notebook_name,
                                      const std::optional<std::string>& stack, const std::vector<Task>& /*tasks*/) {
    export_note(note, notebook_name, stack);
  }

  // Files this run wrote under another name than their own because a file of that name,
  // not written by this run, was in the way (a plain export over an earlier one).
  virtual std::int64_t renamed_files_count() const { return 0; }

  // The part of export_note_with_tasks that depends on its arguments and the exporter's
  // settings only, so that it may run on any thread, for several notes at once; null
  // when the exporter has no such part. The arguments must outlive the result.
  virtual std::unique_ptr<PreparedSideNote> prepare(const evernote::edam::Note& /*note*/,
                                                    const std::string& /*notebook_name*/,
                                                    const std::optional<std::string>& /*stack*/,
                                                    const std::vector<Task>& /*tasks*/) const {
    return nullptr;
  }
  // export_note_with_tasks finished from what prepare gave for the same arguments;
  // called on the exporter's thread, note after note.
  virtual void export_prepared(const evernote::edam::Note& note, const std::string& notebook_name,
                               const std::optional<std::string>& stack, const std::vector<Task>& tasks,
                               std::unique_ptr<PreparedSideNote> /*prepared*/) {
    export_note_with_tasks(note, notebook_name, stack, tasks);
  }

  // Lets the caller gather the files of many notes: from now on the exporter stages what
  // it writes in `staging` (which must outlive it), and the caller commits them and
  // then calls save_state. Otherwise every note's files are committed, and the state
  // saved, when the note is done.
  void share_staging(StagedFiles& staging) { _staging = &staging; }
  // Saves what the exporter keeps for later runs (its only-modified state); by default
  // there is nothing. Called after each commit of the shared staging.
  virtual void save_state() {}

  // Called once after the last note of the run, with every staged file in place. An
  // exporter that writes an index page returns its path (logged as "HTML index
  // generated: <path>"); the others return absent. Also the place to save a state file
  // that is kept until the end.
  virtual std::optional<std::filesystem::path> finish() { return std::nullopt; }

  // The summary line logged at information level after the run, built from the
  // exporter's counters, e.g. "Attachment export completed: notes_with_attachments=1, ...".
  virtual std::string summary() const = 0;

 protected:
  // Where the exporter writes its files.
  StagedFiles& staging() { return *_staging; }
  // Ends a note whose files were written: commits them and saves the state, unless the
  // staging is shared.
  void end_note() {
    if (_staging != &_own_staging) return;
    _own_staging.commit();
    save_state();
  }

 private:
  StagedFiles _own_staging;
  StagedFiles* _staging = &_own_staging;
};

// The side exporters of one run; each is null when its option is off. The ENEX exporter
// calls export_note in the order attachments, markdown, html; finish on each of them in
// that order after the last note (only the path returned by html is logged); and logs the
// summaries in the order markdown, html, attachments.
struct SideExporters {
  std::unique_ptr<SideExporter> attachments;
  std::unique_ptr<SideExporter> markdown;
  std::unique_ptr<SideExporter> html;

  static constexpr std::size_t COUNT = 3;
  // Every exporter in calling order, null where its option is off; what is prepared for
  // a note is kept in the same order (PreparedSideNotes).
  std::array<SideExporter*, COUNT> slots() const { return {attachments.get(), markdown.get(), html.get()}; }
  // The exporters that are on, in calling order.
  std::vector<SideExporter*> active() const {
    std::vector<SideExporter*> on;
    for (SideExporter* side : slots()) {
      if (side != nullptr) on.push_back(side);
    }
    return on;
  }
};

// What each side exporter prepared for one note, in the order of SideExporters::slots().
using PreparedSideNotes = std::array<std::unique_ptr<PreparedSideNote>, SideExporters::COUNT>;

}  // namespace varnholt
