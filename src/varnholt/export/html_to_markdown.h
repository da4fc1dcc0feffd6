#pragma once
// Converts the HTML fragment of a note into Markdown: emphasis, code, headings,
// links, images and flat lists; every other element leaves only its text.

#include <string>
#include <string_view>

#include "varnholt/export/local_links.h"

namespace varnholt {

// The Markdown text of `html`: never more than one empty line in a row, no
// white space at the start, exactly one line feed at the end. Links to the notes in
// `links` point at their pages.
std::string html_to_markdown(std::string_view html, const LocalLinks& links = {});

// A link or image destination: wrapped in "<" ">" when it holds white space or a
// parenthesis, otherwise as it is.
std::string md_link_dest(std::string_view url);

}  // namespace varnholt
