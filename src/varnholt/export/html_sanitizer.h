#pragma once
// Makes the HTML of a note safe to open: exported pages must run no script that a
// note carries, whatever markup the note holds.

#include <string>
#include <string_view>

#include "varnholt/export/local_links.h"

namespace varnholt {

// `html` written anew from its tokens, without scripts, frames, objects and embeds,
// base, meta and link elements (each with its content where a browser would run or
// show it), event-handler attributes ("on..."), "javascript:" and "vbscript:" URLs and
// "data:" URLs other than image sources. Text is escaped again and every tag is
// written in one plain form, so a browser reads the result as the tokens were read;
// comments and declarations drop out. Links to the notes in `links` point at their pages.
std::string sanitize_html(std::string_view html, const LocalLinks& links = {});

}  // namespace varnholt
