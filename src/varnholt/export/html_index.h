#pragma once
// The index page of an HTML export tree: one self-contained page that lists every
// note page under "Notebooks", grouped by stack and notebook, with search, tag
// filter, sorting and paging.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace varnholt {

// Name of the directory of note pages under the root of an HTML tree.
inline constexpr std::string_view NOTEBOOKS_DIR = "Notebooks";
inline constexpr std::string_view INDEX_PAGE_NAME = "index.html";

// The index data ({"groups": [...]}) of the pages found under `root`/Notebooks, with
// titles, dates, tags and real notebook names taken from `manifest_notes` (page path
// -> manifest entry; any JSON value is tolerated). Absent when there is no page.
std::optional<nlohmann::ordered_json> collect_index_data(const std::filesystem::path& root,
                                                 const nlohmann::ordered_json& manifest_notes);

// `json` with "<", ">", "&", U+2028 and U+2029 written as \u escapes, so that it can
// stand inside a script element whatever the notes hold.
std::string escape_json_for_html(std::string_view json);

// The text of the index page's script element, exactly as the page holds it.
std::string index_script_element_text();

// The index page's Content-Security-Policy: nothing but its own script (named by its
// SHA-256 hash) and inline styles, so no text of a note can ever run there.
std::string index_page_csp();

// The whole index page around the index data, under index_page_csp().
std::string render_index_page(const nlohmann::ordered_json& index_data);

// Writes `root`/index.html for the pages on disk; gives its path, or absent (and
// writes nothing) when there is no "Notebooks" directory or no page in it.
std::optional<std::filesystem::path> write_html_index(const std::filesystem::path& root,
                                                      const nlohmann::ordered_json& manifest_notes);

}  // namespace varnholt
