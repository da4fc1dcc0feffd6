#pragma once
// The Markdown file of one note: its body in the chosen style, optionally after YAML
// front matter and, in the GitHub-flavoured style, followed by the attachments that the
// body does not show.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnholt/export/markdown_front_matter.h"
#include "varnholt/export/note_html_render.h"

namespace evernote::edam {
class Note;
}  // namespace evernote::edam

namespace varnholt {

enum class MarkdownStyle {
  basic,  // html_to_markdown: the plain conversion
  gfm,    // html_to_gfm: tables, task lists, nested lists, quotes, escaped text
};

struct MarkdownOptions {
  MarkdownStyle style = MarkdownStyle::basic;
  bool front_matter = false;
};

// "basic" or "gfm"; absent for any other name.
std::optional<MarkdownStyle> parse_markdown_style(std::string_view name);

// The front matter values of `note`, stored in `notebook` (and `stack`).
FrontMatter note_front_matter(const evernote::edam::Note& note, const std::string& notebook,
                              const std::optional<std::string>& stack);

// The whole Markdown file of `note` made from its HTML fragment; `assets` are its copied
// resources in note order; the links in `info.links` point at the pages of their notes.
std::string render_markdown_page(const evernote::edam::Note& note, const NotePageInfo& info, std::string_view fragment,
                                 const std::vector<PageAsset>& assets, const MarkdownOptions& options);

}  // namespace varnholt
