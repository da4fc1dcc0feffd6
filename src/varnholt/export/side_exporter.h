#pragma once
// The contract between the ENEX exporter and the exporters that run beside it
// (attachment files, Markdown pages, HTML pages with their index). The ENEX exporter
// calls them for every note it writes into an ENEX file and once at the end of the run.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

  // Called once after the last note of the run. An exporter that writes an index page
  // returns its path (logged as "HTML index generated: <path>"); the others return
  // absent. Also the place to save a state file that is kept until the end.
  virtual std::optional<std::filesystem::path> finish() { return std::nullopt; }

  // The summary line logged at information level after the run, built from the
  // exporter's counters, e.g. "Attachment export completed: notes_with_attachments=1, ...".
  virtual std::string summary() const = 0;
};

// The side exporters of one run; each is null when its option is off. The ENEX exporter
// calls export_note in the order attachments, markdown, html; finish on each of them in
// that order after the last note (only the path returned by html is logged); and logs the
// summaries in the order markdown, html, attachments.
struct SideExporters {
  std::unique_ptr<SideExporter> attachments;
  std::unique_ptr<SideExporter> markdown;
  std::unique_ptr<SideExporter> html;
};

}  // namespace varnholt
