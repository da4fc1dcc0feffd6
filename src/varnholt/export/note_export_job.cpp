#include "varnholt/export/note_export_job.h"

#include <algorithm>
#include <utility>

#include "varnholt/export/note_formatter.h"

namespace varnholt {
namespace {

// About the length of the note's ENEX element, so that it is allocated once: the
// content, the resource bodies in base64 lines and room for everything else.
std::size_t element_size_hint(const evernote::edam::Note& note) {
  std::size_t size = 16 * 1024 + (note.__isset.content ? note.content.size() : 0);
  for (const auto& resource : note.resources) size += 4 * 1024 + resource.data.body.size() / 3 * 4 * 121 / 120 + 8;
  return size;
}

}  // namespace

bool passes_tag_filter(const std::vector<std::string>* tags, const std::vector<std::string>& filter) {
  if (filter.empty()) return true;
  if (tags == nullptr) return false;
  return std::any_of(tags->begin(), tags->end(), [&](const std::string& tag) {
    return std::find(filter.begin(), filter.end(), tag) != filter.end();
  });
}

FormattedNote format_stored_note(std::optional<StoredNoteBytes> record, std::vector<Task> tasks,
                                 const std::string& notebook_name, const std::optional<std::string>& stack,
                                 const NoteJobSettings& settings) {
  FormattedNote result;
  result.tasks = std::move(tasks);
  if (!record) return result;
  try {
    result.note = std::make_unique<const evernote::edam::Note>(decode_note_bytes(*record));
  } catch (const std::exception&) {
    // Reported and skipped like the records that the store cannot decode.
    result.failure = std::current_exception();
    return result;
  }
  record.reset();  // the decoded note replaces it

  const evernote::edam::Note& note = *result.note;
  result.passes_filter =
      passes_tag_filter(note.__isset.tagNames ? &note.tagNames : nullptr, settings.filter_tags);
  if (!result.passes_filter) return result;
  result.element.reserve(element_size_hint(note));
  NoteFormatter(settings.add_guid, settings.add_metadata).append_note(result.element, note, notebook_name, result.tasks);
  if (settings.side_exporters != nullptr) {
    const auto slots = settings.side_exporters->slots();
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (slots[i] != nullptr) result.prepared[i] = slots[i]->prepare(note, notebook_name, stack, result.tasks);
    }
  }
  return result;
}

}  // namespace varnholt
