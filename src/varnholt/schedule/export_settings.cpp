/*
 * Turns a JSON object of options into NoteExporterOptions by walking one table that pairs each key
 * with a member pointer, so whoever else walks the table meets the same keys in the same order.
 */
#include "varnholt/schedule/export_settings.h"

#include "varnholt/export/markdown_page.h"
#include "varnholt/schedule/json_options.h"

namespace varnholt {

const std::array<ExportFlag, 10>& export_flags() {
  static const std::array<ExportFlag, 10> flags{{
      {"single_notes", &NoteExporterOptions::single_notes},
      {"include_trash", &NoteExporterOptions::export_trash},
      {"no_export_date", &NoteExporterOptions::no_export_date},
      {"add_guid", &NoteExporterOptions::add_guid},
      {"add_metadata", &NoteExporterOptions::add_metadata},
      {"separate_attachments", &NoteExporterOptions::separate_attachments},
      {"export_md", &NoteExporterOptions::export_md},
      {"export_html", &NoteExporterOptions::export_html},
      {"markdown_front_matter", &NoteExporterOptions::markdown_front_matter},
      {"include_deleted", &NoteExporterOptions::include_deleted},
  }};
  return flags;
}

NoteExporterOptions desktop_export_options(const nlohmann::ordered_json& settings) {
  NoteExporterOptions options;
  // Flags go by truthiness, so a quoted "false" turns a flag on, while an explicit null turns it
  // off.
  for (const auto& [key, field] : export_flags()) options.*field = read_flag_option(settings, key, false);
  options.markdown_style = read_text_option(settings, "markdown_style", "basic");
  // A style that does not parse ends here, before options are returned, so the caller never holds
  // a half-checked set.
  if (!parse_markdown_style(options.markdown_style)) {
    throw OptionValueError("Option 'markdown_style' must be basic or gfm, not '" + options.markdown_style + "'");
  }
  options.overwrite = false;
  options.only_modified = true;
  return options;
}

}  // namespace varnholt
