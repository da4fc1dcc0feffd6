#pragma once
// Attachment files beside the ENEX files: every note with resources gets a folder
// NotebooksAttachments/[<stack>/]<notebook>/<date>_<title>_<guid8>/ holding one
// numbered file per resource.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "varnholt/export/export_state.h"
#include "varnholt/export/side_exporter.h"

namespace evernote::edam {
class Resource;
}  // namespace evernote::edam

namespace varnholt {

inline constexpr const char* ATTACHMENTS_DIR = "NotebooksAttachments";
inline constexpr const char* ATTACHMENTS_STATE_FILE = ".export-state-attachments.json";

struct AttachmentsExportStats {
  std::int64_t notes_with_attachments = 0;
  std::int64_t notes_skipped_existing = 0;
  std::int64_t files_written = 0;
  std::int64_t files_missing_body = 0;
};

// The extension for a MIME type from the platform's table: ".jpg" for image/jpeg,
// ".bin" when the type is absent, empty or unknown.
std::string guess_attachment_extension(const std::string& mime);

// The resource's file name before numbering: its fileName attribute, or "resource"
// with the guessed extension; a name without extension gets the guessed one.
std::string attachment_resource_filename(const evernote::edam::Resource& resource);

class AttachmentExporter : public SideExporter {
 public:
  // `output_root` is the ENEX output directory; it need not exist yet.
  AttachmentExporter(std::filesystem::path output_root, bool overwrite, bool only_modified);

  // Writes the note's folder unless it is kept (exists without overwrite, or is
  // unchanged in only-modified mode); a note without resources is ignored.
  void export_note(const evernote::edam::Note& note, const std::string& notebook_name,
                   const std::optional<std::string>& stack) override;
  // Writes the state file in only-modified mode.
  void save_state() override;
  std::string summary() const override;

  const AttachmentsExportStats& stats() const { return _stats; }

 private:
  std::filesystem::path _output_root;
  bool _overwrite;
  bool _only_modified;
  AttachmentsExportStats _stats;
  // Note key -> {"path", "signature"}; read once, written in only-modified mode.
  ExportState _state;
};

}  // namespace varnholt
