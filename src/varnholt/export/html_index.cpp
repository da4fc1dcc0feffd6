/*
 * Walks the page files on disk, joins each one with its manifest entry by relative path, and
 * embeds the resulting tree of groups, notebooks and notes as JSON in a static page. The disk
 * decides what is listed: a manifest entry without a file has no effect, and a file without an
 * entry is still listed under its stem. write_html_index collects first, renders second and writes
 * last, so nothing is written when there is nothing to list. The script text comes from one
 * function because both the policy hash and the page body need identical bytes.
 */
#include "varnholt/export/html_index.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <system_error>
#include <vector>

#include <openssl/evp.h>

#include "varnholt/export/export_file_util.h"
#include "varnholt/export/note_html_render.h"
#include "varnholt/export/page_assets.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

constexpr std::string_view UNGROUPED = "Ungrouped";

// Folds only A to Z, whatever the locale. The bytes of a multi-byte UTF-8 character all lie above
// 0x7F, so they pass through unchanged: "Ärger" becomes "Ärger" and "Zoo" becomes "zoo".
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Case-sensitive: "a.html" is taken, "a.HTML" is not.
bool ends_with_html(const fs::path& path) { return path.filename().string().ends_with(".html"); }

// Every page file below `dir`, in path order (component by component).
std::vector<fs::path> find_pages(const fs::path& dir) {
  std::vector<fs::path> pages;
  std::error_code error;
  // The error_code overloads keep an unreadable folder from throwing; the walk then ends and the
  // pages found so far are kept.
  for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    // Kept apart from `error`, so that a failed type check skips this one entry and does not end
    // the walk.
    std::error_code type_error;
    if (ends_with_html(it->path()) && it->is_regular_file(type_error)) pages.push_back(it->path());
  }
  // Directory iteration has no specified order. Sorting makes the result repeatable, and later
  // steps lean on it: stable sorts keep path order between equal names, and the last page of a
  // notebook in this order settles its manifest names.
  std::sort(pages.begin(), pages.end());
  return pages;
}

// Returns a reference into `manifest_notes`, or to a static empty object when the manifest is no
// object, lacks `href` or holds something other than an object there. The result is an object in
// every case, so the member readers can call find on it without checking. It must not outlive the
// manifest.
const ordered_json& manifest_entry(const ordered_json& manifest_notes, const std::string& href) {
  static const ordered_json EMPTY = ordered_json::object();
  if (!manifest_notes.is_object()) return EMPTY;
  const auto found = manifest_notes.find(href);
  return (found != manifest_notes.end() && found->is_object()) ? *found : EMPTY;
}

std::string string_member(const ordered_json& entry, const char* name) {
  const auto found = entry.find(name);
  return (found != entry.end() && found->is_string()) ? found->get<std::string>() : std::string();
}

// The integer a manifest time stands for; 0 for anything that cannot be read as one.
std::int64_t integer_member(const ordered_json& entry, const char* name) {
  const auto found = entry.find(name);
  if (found == entry.end()) return 0;
  if (found->is_number_integer()) return found->get<std::int64_t>();
  if (found->is_number_float()) {
    const double value = found->get<double>();
    // Casting a double outside the range of int64 is undefined behaviour, so the limit stays just
    // below 2^63 (about 9.223e18). The cast drops the fraction: 1700000000.9 gives 1700000000.
    return (std::isfinite(value) && std::fabs(value) < 9.2e18) ? static_cast<std::int64_t>(value) : 0;
  }
  if (found->is_string()) {
    const std::string text = found->get<std::string>();
    try {
      std::size_t used = 0;
      const long long value = std::stoll(text, &used);
      // stoll stops at the first character it cannot use, so the rest has to be white space: "42 "
      // gives 42, while "42.5" stops at "." and gives 0. Text without leading digits, or with a
      // number too large for long long, throws and gives 0 below.
      return text.find_first_not_of(" \t\n\r\f\v", used) == std::string::npos ? value : 0;
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

// Gives an array in every case, empty when "tags" is missing or no array. Elements that are not
// text are dropped one by one, so ["a", 3, "b"] becomes ["a", "b"].
ordered_json tags_member(const ordered_json& entry) {
  ordered_json tags = ordered_json::array();
  const auto found = entry.find("tags");
  if (found == entry.end() || !found->is_array()) return tags;
  for (const auto& tag : *found) {
    if (tag.is_string()) tags.push_back(tag);
  }
  return tags;
}

// One notebook folder while its pages are being collected. `stack` and `notebook` start as folder
// names and may be replaced by the manifest's names. The lower-cased stem is only a sort key and
// does not reach the output.
struct NotebookPages {
  std::optional<std::string> stack;
  std::string notebook;
  std::vector<std::pair<std::string, ordered_json>> notes;  // lower-cased stem, entry
};

// Sorts the notes and moves them out of `pages`, so it can be called only once per notebook. Stems
// that differ only in case compare equal and keep the order in which they were collected. A
// missing stack is written as null.
ordered_json notebook_record(NotebookPages& pages) {
  std::stable_sort(pages.notes.begin(), pages.notes.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  ordered_json notes = ordered_json::array();
  for (auto& note : pages.notes) notes.push_back(std::move(note.second));
  return ordered_json{{"stack", pages.stack ? ordered_json(*pages.stack) : ordered_json()},
                      {"notebook", pages.notebook},
                      {"notes", std::move(notes)}};
}

// Takes the real notebook name and stack from a manifest entry that carries them.
void apply_manifest_names(NotebookPages& pages, const ordered_json& entry) {
  const std::string name = string_member(entry, "notebook_name");
  if (!name.empty()) pages.notebook = name;
  // Four cases: a missing member, or one that is neither null nor text, keeps the stack taken from
  // the folder; null and empty text both clear it; other text replaces it. An empty notebook name,
  // by contrast, keeps the folder's name.
  const auto stack = entry.find("notebook_stack");
  if (stack == entry.end()) return;
  if (stack->is_null()) pages.stack.reset();
  if (stack->is_string()) {
    const std::string text = stack->get<std::string>();
    pages.stack = text.empty() ? std::nullopt : std::optional<std::string>(text);
  }
}

}  // namespace

std::optional<ordered_json> collect_index_data(const fs::path& root, const ordered_json& manifest_notes) {
  std::error_code error;
  const fs::path notebooks_dir = root / NOTEBOOKS_DIR;
  if (!fs::is_directory(notebooks_dir, error)) return std::nullopt;
  const std::vector<fs::path> pages = find_pages(notebooks_dir);
  if (pages.empty()) return std::nullopt;

  std::vector<NotebookPages> notebooks;
  // Maps a folder pair to a position in `notebooks`, not to a pointer, because the vector moves
  // its elements as it grows. The key is made of folder names, so a later change of the displayed
  // names does not split a notebook.
  std::map<std::pair<std::optional<std::string>, std::string>, std::size_t> notebook_index;
  for (const auto& page : pages) {
    const fs::path relative = page.lexically_relative(root);
    const std::vector<fs::path> parts(relative.begin(), relative.end());
    // "Notebooks/Trips/a.html" has three parts: notebook "Trips", no stack.
    // "Notebooks/Home/Trips/a.html" has four: stack "Home", notebook "Trips". Deeper pages are
    // counted to the same two folders, and a page directly in "Notebooks" belongs to no notebook
    // and is skipped.
    if (parts.size() < 3 || parts[0] != NOTEBOOKS_DIR) continue;
    std::optional<std::string> stack;
    if (parts.size() > 3) stack = parts[1].string();
    const std::string notebook = (parts.size() > 3 ? parts[2] : parts[1]).string();
    const auto [slot, added] = notebook_index.try_emplace({stack, notebook}, notebooks.size());
    if (added) notebooks.push_back({stack, notebook, {}});
    // Valid only until the next push_back to `notebooks`, so it is fetched anew for each page.
    NotebookPages& target = notebooks[slot->second];

    // Written with "/" on every platform, since it serves both as the key into the manifest and as
    // the link in the page.
    const std::string href = relative.generic_string();
    const ordered_json& entry = manifest_entry(manifest_notes, href);
    const std::string stem = page.stem().string();
    const std::string title = string_member(entry, "title");
    target.notes.emplace_back(ascii_lower(stem), ordered_json{{"title", title.empty() ? stem : title},
                                                              {"href", href},
                                                              {"created", string_member(entry, "created")},
                                                              {"created_ts", integer_member(entry, "created_ts")},
                                                              {"tags", tags_member(entry)}});
    // Runs for each page, so when entries of one notebook disagree, the last page in path order
    // that carries a name wins.
    apply_manifest_names(target, entry);
  }

  std::map<std::string, std::vector<NotebookPages*>> groups;
  // Pointers into `notebooks` are taken only now that the vector has stopped growing. Grouping
  // uses the stack after the manifest's changes, and a stack that is really called "Ungrouped"
  // shares the group of the notebooks without one.
  for (auto& notebook : notebooks) groups[notebook.stack.value_or(std::string(UNGROUPED))].push_back(&notebook);
  std::vector<std::pair<std::string, std::vector<NotebookPages*>>> sorted_groups(groups.begin(), groups.end());
  // The map already ordered the names byte by byte. The stable sort then ignores ASCII case and
  // leaves "Work" before "work". "Ungrouped" gets no special place and sorts among the other
  // names.
  std::stable_sort(sorted_groups.begin(), sorted_groups.end(),
                   [](const auto& a, const auto& b) { return ascii_lower(a.first) < ascii_lower(b.first); });
  ordered_json group_list = ordered_json::array();
  for (auto& [name, members] : sorted_groups) {
    std::stable_sort(members.begin(), members.end(), [](const NotebookPages* a, const NotebookPages* b) {
      return ascii_lower(a->notebook) < ascii_lower(b->notebook);
    });
    ordered_json records = ordered_json::array();
    for (NotebookPages* notebook : members) records.push_back(notebook_record(*notebook));
    group_list.push_back({{"name", name}, {"notebooks", std::move(records)}});
  }
  // Reached with pages on disk when all of them lie directly in "Notebooks" and were skipped
  // above.
  if (group_list.empty()) return std::nullopt;
  return ordered_json{{"groups", std::move(group_list)}};
}

// A browser hashes everything between the script tags, including the line breaks and trailing
// spaces added here. index_page_csp and render_index_page both have to use this function; if the
// two texts differed by one byte, the browser would refuse to run the script.
std::string index_script_element_text() { return "\n" + std::string(index_page_script()) + "\n  "; }

std::string escape_json_for_html(std::string_view json) {
  std::string out;
  out.reserve(json.size() + json.size() / 16);
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      // Both line separators take three bytes in UTF-8. compare shortens its range at the end of
      // the text, so a cut-off sequence simply does not match; on a match, `i += 2` and the loop's
      // own step pass all three bytes.
      out += "\\u0026";
    } else if (c == '\xE2' && json.compare(i, 3, "\xE2\x80\xA8") == 0) {
      out += "\\u2028";
      i += 2;
    } else if (c == '\xE2' && json.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string index_page_csp() {
  const std::string script = index_script_element_text();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(script.data(), script.size(), digest, &length, EVP_sha256(), nullptr);
  // Base64 turns each started group of three bytes into four characters, and EVP_EncodeBlock adds
  // a terminating zero, hence the + 1. The 32 bytes of a SHA-256 digest give 44 characters; the
  // returned length leaves out the zero.
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int encoded_length = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return "default-src 'none'; script-src 'sha256-" +
         std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(encoded_length)) +
         "'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'";
}

std::string render_index_page(const ordered_json& index_data) {
  std::string page =
      "<!doctype html>\n<html>\n<head>\n  <meta charset=\"utf-8\" />\n"
      "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\" />\n"
      "  <meta http-equiv=\"Content-Security-Policy\" content=\"" + index_page_csp() + "\" />\n"
      "  <title>Exported Notes</title>\n  <style>\n";
  // The default style comes first, so that rules of the index style with equal specificity
  // override it.
  page += default_html_css();
  page += "\n\n";
  page += index_page_css();
  page += R"(
  </style>
</head>
<body>
  <div class="app">
    <div class="topbar">
      <div class="brand">
        <div class="brand-title">Exported Notes</div>
        <div class="brand-subtitle">Pick a notebook on the left, browse notes on the right.</div>
      </div>
      <div class="search-area">
        <input id="search" type="search" placeholder="Filter notebooks / notes..." autocomplete="off" />
        <input id="tagFilter" type="search" placeholder="Filter by tags (comma-separated)..." autocomplete="off" />
      </div>
      <span id="count" class="pill"></span>
      <button id="clearSearch" class="btn" type="button">Clear</button>
    </div>
    <div class="layout">
      <aside class="panel left">
        <div id="notebooks"></div>
      </aside>
      <main class="panel right">
        <div class="right-head">
          <div>
            <h2 id="nbTitle">Select a notebook</h2>
            <div id="nbMeta" class="muted"></div>
          </div>
          <div class="controls">
            <label>Sort by
              <select id="sortBy"><option value="time" selected>Time</option><option value="title">Title</option></select>
            </label>
            <label>Sort order
              <select id="sortOrder"><option value="desc" selected>Desc</option><option value="asc">Asc</option></select>
            </label>
          </div>
        </div>
        <div id="notes"></div>
      </main>
    </div>
  </div>
  <template id="allNotesIcon"><svg class="icon" viewBox="0 0 16 16" width="14" height="14" aria-hidden="true"><path d="M3 2.5h7l3 3v8H3z M10 2.5v3h3 M5.5 8h5 M5.5 10.5h5" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linejoin="round"/></svg></template>
  <script type="application/json" id="data">)";
  // The conversion to nlohmann::json sorts object keys by name, while arrays keep their order, so
  // the sorting done in collect_index_data survives. Escaping works on the finished text and
  // therefore covers every string in it. The element's type makes it a data block that the browser
  // does not execute.
  page += escape_json_for_html(canonical_json(nlohmann::json(index_data)));
  page += "</script>\n  <script>";
  // Goes between the tags with nothing added, to match the hash in the policy. The element stands
  // at the end of the body, so the elements above already exist when the script runs.
  page += index_script_element_text();
  page += "</script>\n</body>\n</html>\n";
  return page;
}

// The page is placed beside "Notebooks", not in it, so a later run does not list it as a note.
// When there is nothing to list, an index page from an earlier run stays as it is.
std::optional<fs::path> write_html_index(const fs::path& root, const ordered_json& manifest_notes) {
  const auto data = collect_index_data(root, manifest_notes);
  if (!data) return std::nullopt;
  const fs::path path = root / INDEX_PAGE_NAME;
  write_file_atomically(path, render_index_page(*data));
  return path;
}

}  // namespace varnholt
