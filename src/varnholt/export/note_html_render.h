#pragma once
// The HTML of one exported note: the fragment made from its ENML content, the
// page header, the attachment list, the page itself and its style sheet.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnholt/export/local_links.h"

namespace varnholt {

// Lowercase hexadecimal resource hash -> the copied file's path relative to the
// directory of the note's page ("../../images/3f2a9c10_01_resource.jpg").
using AssetPathMap = std::map<std::string, std::string, std::less<>>;

// A copied resource, in the note's resource order.
struct PageAsset {
  std::string relative_path;  // as in AssetPathMap
  std::string name;           // the cleaned resource name shown as link text
  bool is_image = false;
};

// A task of the note, as the page's checklist shows it.
struct PageTask {
  std::string label;
  bool done = false;
  std::string due_date;  // "YYYY-MM-DD", empty when it has none
};

// What the page shows of a note besides its content.
struct NotePageInfo {
  std::string title;  // empty shows as "Untitled"
  std::string notebook_name;
  std::optional<std::string> stack;
  std::vector<std::string> tags;  // empty names are left out
  std::string date;               // "YYYY-MM-DD"
  std::string updated_date = {};  // "YYYY-MM-DD", empty when the note has no update time
  std::vector<PageTask> tasks = {};
  LocalLinks links = {};  // the note links of the content and where they point
  std::string index_href = {};  // the index page relative to the note's page; empty: no link
};

// The Content-Security-Policy of every note page: no script at all, no plug-ins, frames,
// base URL or form targets, and styles and fonts only from the page itself (a note's
// style sheet cannot import one from elsewhere, nor fetch fonts that tell where and when
// the page is read); images load as the note has them.
inline constexpr std::string_view NOTE_PAGE_CSP =
    "script-src 'none'; object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'; "
    "style-src 'self' 'unsafe-inline'; font-src 'self' data:";

// The inner HTML of the note's en-note element (without XML declaration and
// DOCTYPE), with every en-media element replaced by its rendering.
std::string enml_to_html_body(std::string_view content, const AssetPathMap& assets);

// The element that stands for an en-media element with the attribute text
// `attributes`: an img for image types, a link otherwise, nothing when its hash
// is not in `assets`.
std::string render_en_media(std::string_view attributes, const AssetPathMap& assets);

// The one-line header element: location, title, tag pills, creation date and, when
// known, the update date.
std::string render_note_header(const NotePageInfo& info);

// `fragment` as the page shows it: en-todo elements as read-only checkboxes with their
// state, en-crypt elements as a marked placeholder instead of their cipher text, and
// everything that could run script removed (sanitize_html); links to the notes in `links`
// point at their pages.
std::string render_page_body(std::string_view fragment, const LocalLinks& links = {});

// The one-line checklist of the note's tasks, empty when it has none.
std::string render_tasks_section(const std::vector<PageTask>& tasks);

// The one-line attachment section, empty when `assets` is.
std::string render_assets_section(const std::vector<PageAsset>& assets);

// The link back to the index page at `href` (relative to the note's page), its icon an
// inline SVG; empty when `href` is.
std::string render_index_link(const std::string& href);

// The whole page around `fragment`, under NOTE_PAGE_CSP, with a link to the index first.
std::string render_note_page(const NotePageInfo& info, std::string_view fragment,
                             const std::vector<PageAsset>& assets);

// The page style sheet, several lines indented for the style element.
std::string_view default_html_css();

}  // namespace varnholt
