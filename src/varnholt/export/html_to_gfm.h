#pragma once
// Converts the HTML fragment of a note into GitHub-flavoured Markdown: pipe tables,
// task lists, nested lists with their numbers, quotes, strikethrough, headings, code,
// links and images, with all other text escaped so that it stays text.

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "varnholt/export/local_links.h"

namespace varnholt {

struct GfmDocument {
  // Never more than one empty line in a row, exactly one line feed at the end.
  std::string markdown;
  // The link and image destinations written, as the HTML gave them.
  std::set<std::string, std::less<>> destinations;
};

// The GitHub-flavoured Markdown of `html` (the note fragment with its en-media elements
// rendered; en-todo becomes a task item, en-crypt a placeholder). Links to the notes in
// `links` point at their pages.
GfmDocument html_to_gfm(std::string_view html, const LocalLinks& links = {});

// `text` with every character that Markdown could read as markup escaped, for text
// inside a line (not at its start).
std::string escape_gfm_text(std::string_view text);

// A destination that GFM reads back as `url`: in angle brackets when it holds white
// space, parentheses or angle brackets; "|" percent-encoded so it never splits a table.
std::string gfm_link_dest(std::string_view url);

}  // namespace varnholt
