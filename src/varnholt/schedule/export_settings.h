#pragma once
// The options of every export the desktop runs, from the page's Export and from the saved
// `export` settings of the automatic export: the flags by their keys, the Markdown
// choices, and one mode for all of them, in place (only-modified: unchanged files stay,
// changed ones are replaced, nothing is numbered), whatever `overwrite` and
// `only_modified` say, so that a repeated export never grows the folder.

#include <array>

#include <nlohmann/json.hpp>

#include "varnholt/export/note_exporter.h"

namespace varnholt {

// One flag: its key in the page's options and in the saved export settings, and the
// field of NoteExporterOptions that it sets.
struct ExportFlag {
  const char* key;
  bool NoteExporterOptions::*field;
};

// The flags the desktop reads, in the order the export's log lines name them.
const std::array<ExportFlag, 10>& export_flags();

// The flags of `settings` (by truthiness, false when missing) and its `markdown_style`
// ("basic", the default, or "gfm"; OptionValueError for another), in place. The filters
// are the caller's: the page sends lists, the settings keep comma-separated text.
NoteExporterOptions desktop_export_options(const nlohmann::ordered_json& settings);

}  // namespace varnholt
