#pragma once
// Links from one note to another, as note content carries them, and the local links
// that replace them between the exported pages.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varnholt {

// Longer URLs are never taken for note links.
inline constexpr std::size_t MAX_NOTE_LINK_LENGTH = 2048;

// Whether `text` is a note GUID: 8-4-4-4-12 hexadecimal digits (either case).
bool is_note_guid(std::string_view text);

// The GUID, in lower case, of the note that `url` links to; absent for any other URL.
// Recognised (scheme and host in any case, white space around the URL ignored):
//   evernote:///view/<user id>/<shard>/<guid>/<guid>/
//   http(s)://<host>/shard/<shard>/nl/<user id>/<guid>/
//   http(s)://<host>/shard/<shard>/sh/<guid>/<share key>...
//   http(s)://<host>/Home.action#n=<guid>  (n among the "&"-separated fragment parameters)
// Trailing slashes, queries and fragments are allowed wherever they do not carry the GUID.
std::optional<std::string> note_link_target(std::string_view url);

// The URL of `to_page` relative to `from_folder`, the folder of the linking page (both in
// one tree), each path segment percent-encoded but for the unreserved characters: from
// Notebooks/Work to Notebooks/Home/B c.md gives "../Home/B%20c.md".
std::string relative_page_url(const std::filesystem::path& from_folder, const std::filesystem::path& to_page);

}  // namespace varnholt
