#include "varnholt/cli/cli_app.h"

#include "varnholt/cli/cli_app_storage.h"
#include "varnholt/common/cli_app_util.h"
#include "varnholt/common/log_util.h"
#include "varnholt/export/attachment_exporter.h"
#include "varnholt/export/note_content_exporter.h"
#include "varnholt/export/note_exporter.h"
#include "varnholt/inspect/note_checker.h"
#include "varnholt/inspect/note_lister.h"

namespace varnholt::cli_app {
namespace {

// Commands whose layers have not landed yet end with a clear message instead of
// pretending to work.
[[noreturn]] void not_available(const char* command) {
  throw ProgramTerminatedError(std::string("The command '") + command + "' is not available in this build.");
}

// The side exporters that the options ask for, each with the run's overwrite and
// only_modified: attachments beside the ENEX files, Markdown and HTML in the sibling
// format directories.
SideExporters make_side_exporters(const ExportOptions& options) {
  const std::filesystem::path output = options.output_path;
  SideExporters exporters;
  if (options.separate_attachments) {
    exporters.attachments = std::make_unique<AttachmentExporter>(output, options.overwrite, options.only_modified);
  }
  if (options.export_md) {
    exporters.markdown = std::make_unique<NoteContentExporter>(derive_format_dir(output, "md"), ContentFormat::markdown,
                                                               options.overwrite, options.only_modified);
  }
  if (options.export_html) {
    exporters.html = std::make_unique<NoteContentExporter>(derive_format_dir(output, "html"), ContentFormat::html,
                                                           options.overwrite, options.only_modified);
  }
  return exporters;
}

NoteExporterOptions exporter_options(const ExportOptions& options) {
  NoteExporterOptions o;
  o.single_notes = options.single_notes;
  o.export_trash = options.include_trash;
  o.no_export_date = options.no_export_date;
  o.add_guid = options.add_guid;
  o.add_metadata = options.add_metadata;
  o.overwrite = options.overwrite;
  o.only_modified = options.only_modified;
  o.separate_attachments = options.separate_attachments;
  o.export_md = options.export_md;
  o.export_html = options.export_html;
  o.filter_notebooks = options.notebooks;
  o.filter_tags = options.tags;
  return o;
}

}  // namespace

void init_db(const InitDbOptions&) { not_available("init-db"); }

void reauth(const ReauthOptions&) { not_available("reauth"); }

void sync(const SyncOptions&) { not_available("sync"); }

void export_notes(const ExportOptions& options) {
  const Logger& logger = get_logger("cli_app");
  SqliteStorage storage = get_storage(options.database);
  NoteExporterOptions exporter_opts = exporter_options(options);
  logger.info("Export request: database=" + options.database + ", output_path=" + options.output_path + ", " +
              format_export_options(exporter_opts));
  raise_on_old_database_version(storage);
  NoteExporter exporter(storage, options.output_path, std::move(exporter_opts), make_side_exporters(options));
  try {
    exporter.export_notebooks();
  } catch (const DatabaseEmptyError&) {
    throw ProgramTerminatedError(
        "Database is empty, nothing to export. Execute sync command to populate database first!");
  }
  logger.info(exporter.exported_notes_count() > 0 ? "All notes have been exported!" : "Export completed.");
}

void manage_ping(const ManagePingOptions&) { not_available("manage ping"); }

void manage_check(const ManageCheckOptions& options) {
  SqliteStorage storage = get_storage(options.database);
  raise_on_old_database_version(storage);
  try {
    NoteChecker(storage, options.mark_corrupted).check_notes();
  } catch (const DatabaseEmptyError&) {
    throw ProgramTerminatedError(
        "Database is empty, nothing to check. Execute sync command to populate database first!");
  } catch (const DatabaseCorruptError&) {
    throw ProgramTerminatedError(
        "Database integrity check failed. You can try recovering your database or create a new one and do full "
        "resync.");
  }
  get_logger("cli_app").info("All notes have been checked!");
}

void manage_list(const ManageListOptions& options) {
  SqliteStorage storage = get_storage(options.database);
  raise_on_old_database_version(storage);
  NoteLister(storage, options.notebook, options.is_list_all).list_notebooks();
}

}  // namespace varnholt::cli_app
