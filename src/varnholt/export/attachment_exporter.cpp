/*
 * Writes a note's resources as numbered files into one folder, and leaves the folder alone when
 * the mode and the recorded state allow it. export_note first settles the target path and a
 * signature of the note's metadata, compares both with the state, then fills an AtomicFolderWriter
 * and hands it to staging. The state entry is set after that, and save_state has to follow the
 * last export_note for the next run to recognise unchanged notes. The counters gathered on the way
 * feed the summary.
 */
#include "varnholt/export/attachment_exporter.h"

#include <fmt/format.h>

#include "Types_types.h"
#include "varnholt/export/export_file_util.h"
#include "varnholt/export/mime_types.h"
#include "varnholt/export/safe_names.h"
#include "varnholt/export/side_export_util.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// The name before the extension rule: the fileName attribute or "resource" + extension.
std::string raw_resource_name(const evernote::edam::Resource& resource) {
  const auto file_name = resource_file_name(resource);
  if (file_name && !file_name->empty()) return *file_name;
  return "resource" + guess_attachment_extension(resource_mime(resource));
}

std::string note_folder_name(const evernote::edam::Note& note) {
  const bool titled = note.__isset.title && !note.title.empty();
  const std::string head = note_date(note) + "_" + sanitize_fs_name(titled ? note.title : "Untitled");
  // The GUID part survives the trimming, so two long titles of one day never share a folder.
  return sanitize_fs_name(name_with_suffix(head, "_" + guid_prefix(note)));
}

// "<number>_<name>", the name trimmed so that the number always stays.
std::string numbered_resource_file(const std::string& number, const std::string& name) {
  // The number takes its share of the length limit first: "03" makes a head of 3 bytes, which
  // leaves MAX_FILE_NAME_LEN - 3 for the name.
  const std::string head = number + "_";
  return sanitize_fs_name(head + trim_fs_name(name, MAX_FILE_NAME_LEN - head.size()));
}

// Resource bodies enter through their hashes. The resource array keeps the note's order, because
// the file numbers follow it. Absent fields count as empty or 0, so an absent title and an empty
// one are the same here.
std::string note_signature(const evernote::edam::Note& note, const std::string& notebook_name,
                           const std::optional<std::string>& stack) {
  nlohmann::json resources = nlohmann::json::array();
  for (const auto& resource : note.resources) {
    resources.push_back(
        {{"filename", raw_resource_name(resource)}, {"mime", resource_mime(resource)}, {"hash", body_hash_hex(resource)}});
  }
  return content_signature({{"note_guid", note.__isset.guid ? note.guid : std::string()},
                            {"title", note.__isset.title ? note.title : std::string()},
                            {"updated", note.__isset.updated ? note.updated : 0},
                            {"notebook_name", notebook_name},
                            {"notebook_stack", stack.value_or(std::string())},
                            {"resources", std::move(resources)}});
}

}  // namespace

std::string guess_attachment_extension(const std::string& mime) {
  const std::string type = normalize_mime(mime);
  if (type.empty()) return ".bin";
  // Answered before the table is asked, so the result does not depend on which JPEG extension the
  // platform lists first.
  if (type == "image/jpeg") return ".jpg";
  return MimeTypeTable::system().first_extension(type).value_or(".bin");
}

std::string attachment_resource_filename(const evernote::edam::Resource& resource) {
  const std::string name = raw_resource_name(resource);
  if (!split_extension(name).extension.empty()) return name;
  // Just the part after the last slash gets the guessed extension: "in/scan" of type image/jpeg
  // becomes "scan.jpg". A name that has an extension was returned above with its slashes.
  const std::string last_component = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
  return split_extension(last_component).stem + guess_attachment_extension(resource_mime(resource));
}

// The state's paths are built from the member _output_root, which is declared before _state and so
// initialised first; the parameter has been moved from by then.
AttachmentExporter::AttachmentExporter(fs::path output_root, bool overwrite, bool only_modified)
    : _output_root(std::move(output_root)),
      _overwrite(overwrite),
      _only_modified(only_modified),
      _state(_output_root / ATTACHMENTS_STATE_FILE, _output_root / ATTACHMENTS_DIR, {}, "attachment_exporter") {}

void AttachmentExporter::export_note(const evernote::edam::Note& note, const std::string& notebook_name,
                                     const std::optional<std::string>& stack) {
  if (!note.__isset.resources || note.resources.empty()) return;
  ++_stats.notes_with_attachments;

  fs::path folder = _output_root / ATTACHMENTS_DIR;
  if (stack) folder /= sanitize_fs_name(*stack);
  folder = folder / sanitize_fs_name(notebook_name) / note_folder_name(note);
  // Without a GUID the folder name is the key, so such a note is recognised again just as long as
  // its date and title stay the same.
  const std::string key = (note.__isset.guid && !note.guid.empty()) ? note.guid : folder.filename().string();
  const std::string signature = note_signature(note, notebook_name, stack);
  const bool existed = staging().exists(folder);
  const std::string recorded_path = _state.text("", key, "path").value_or("");

  // The path is compared besides the signature because it also depends on the output root and the
  // note's date, which the signature does not hold. A note without an entry has an empty recorded
  // path and fails the test.
  if (_only_modified && existed && _state.text("", key, "signature") == signature &&
      recorded_path == folder.string()) {
    ++_stats.notes_skipped_existing;
    return;
  }
  // In only-modified mode this test does not apply: a changed note is rewritten even when
  // overwriting is off.
  if (existed && !_overwrite && !_only_modified) {
    ++_stats.notes_skipped_existing;
    return;
  }
  // A renamed or moved note has a new path, so its old folder would stay behind as a duplicate.
  // When the path is the same, the writer replaces the folder instead.
  if (_only_modified && recorded_path != folder.string()) {
    _state.remove_recorded_folder(recorded_path, "Failed to delete stale attachment folder ");
  }
  // A folder is always written whole and replaces the old one only when complete.
  fs::create_directories(folder.parent_path());
  AtomicFolderWriter writer(folder);

  const std::size_t count = note.resources.size();
  const std::int64_t time_ms = note_file_time_ms(note);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& resource = note.resources[i];
    const auto body = resource_body(resource);
    if (!body) {
      ++_stats.files_missing_body;
      continue;
    }
    // Numbers count the resources without a body too: if the second of three has none, the files
    // carry the numbers of the first and third.
    writer.write_file(numbered_resource_file(resource_number(i + 1, count), attachment_resource_filename(resource)),
                      *body, time_ms);
    ++_stats.files_written;
  }
  staging().add(writer);

  // Set after the folder is complete: if writing throws, the old entry remains, and it will not
  // match the note on the next run.
  _state.set("", key, ordered_json{{"path", folder.string()}, {"signature", signature}});
  end_note();
}

void AttachmentExporter::save_state() {
  if (_only_modified) _state.save_changes();
}

std::string AttachmentExporter::summary() const {
  return fmt::format(
      "Attachment export completed: notes_with_attachments={}, notes_skipped_existing={}, files_written={}, "
      "files_missing_body={}",
      _stats.notes_with_attachments, _stats.notes_skipped_existing, _stats.files_written, _stats.files_missing_body);
}

}  // namespace varnholt
