#pragma once
// The note links of one exported page and the local links that replace them: a link to
// a note that the same export writes points at that note's page in the tree.

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "varnholt/export/html_tokenizer.h"

namespace varnholt {

// Note GUID (lower case) -> the URL of its page relative to the page being written, or
// the empty string when the note is not part of the export (its links stay as written).
using LocalLinks = std::map<std::string, std::string, std::less<>>;

// The GUIDs of the notes that the `a` elements of `html` link to (note_link_target).
std::set<std::string> find_note_links(std::string_view html);

// tokenize_html with the `href` of every `a` element that links to a note with a
// non-empty URL in `links` replaced by that URL; every other token passes unchanged.
void tokenize_html_with_links(std::string_view html, const LocalLinks& links, HtmlTokenHandler& handler);

}  // namespace varnholt
