/*
 * Writes notes as HTML or Markdown pages in a tree of notebook folders, with copies of their
 * resources, and records both in a state so that a later run can skip, move or delete them. plan,
 * when used, must come before the notes: it fixes the page of each note with a GUID, which lets
 * links between notes be resolved. prepare builds a page in memory without changing the exporter;
 * export_prepared then copies the resources and writes the page. In HTML form, write_page also
 * fills a manifest, from which finish makes the index.
 */
#include "varnholt/export/note_content_exporter.h"

#include <fmt/format.h>

#include "Types_types.h"
#include "varnholt/common/ascii_util.h"
#include "varnholt/common/log_util.h"
#include "varnholt/model/evernote_types.h"
#include "varnholt/export/export_file_util.h"
#include "varnholt/export/html_index.h"
#include "varnholt/export/local_links.h"
#include "varnholt/export/note_link.h"
#include "varnholt/export/safe_names.h"
#include "varnholt/export/side_export_util.h"
#include "varnholt/export/text_util.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Section names in the state. Pages are recorded under the section of their format, resource
// copies under ASSETS in both formats.
constexpr const char* HTML_NOTES = "html_notes";
constexpr const char* MD_NOTES = "md_notes";
constexpr const char* ASSETS = "assets";

// Raised when the HTML page changes form in a way that old pages should not keep.
// 3: the link back to the index; 4: styles and fonts only from the page itself.
constexpr int HTML_PAGE_VERSION = 4;

bool has_title(const evernote::edam::Note& note) { return note.__isset.title && !note.title.empty(); }

bool has_guid(const evernote::edam::Note& note) { return note.__isset.guid && !note.guid.empty(); }

std::vector<std::string> tag_names(const evernote::edam::Note& note) {
  return note.__isset.tagNames ? note.tagNames : std::vector<std::string>();
}

// Works on the text of the paths alone, so the file need not exist; the result has forward slashes
// on each platform.
std::string relative_generic(const fs::path& path, const fs::path& root) {
  return path.lexically_relative(root).generic_string();
}

std::string updated_date(const evernote::edam::Note& note) {
  // A time of 0 counts as unset and gives an empty string.
  return (note.__isset.updated && note.updated != 0) ? utc_date(note.updated) : std::string();
}

// The index page seen from a page `depth` folders below the format directory.
std::string index_href(int depth) {
  std::string href;
  for (int level = 0; level < depth; ++level) href += "../";
  return href + std::string(INDEX_PAGE_NAME);
}

std::vector<PageTask> page_tasks(const std::vector<Task>& tasks) {
  std::vector<PageTask> items;
  for (const Task& task : tasks) {
    // Only the exact status "completed" ticks a task. A missing due date becomes an empty string,
    // which gfm_tasks takes as no date.
    items.push_back({task.label.value_or(std::string()), task.status == "completed",
                     task.dueDate ? utc_date(*task.dueDate) : std::string()});
  }
  return items;
}

bool all_in(std::string_view text, std::string_view characters) {
  // Empty text gives false, so a key with nothing on one side of its colon does not fit the
  // reading that tests that side.
  return !text.empty() && text.find_first_not_of(characters) == std::string_view::npos;
}

// The state key of a note's asset copy: "<hash>:<note>", or "<note>:<n>" for the n-th
// resource when it has no hash. Keyed per note as well as per content, so that two notes
// sharing one resource never take each other's copy for stale.
std::string asset_key(const std::string& note, const std::string& hash, std::size_t n) {
  // For note "n7", hash "ab12" gives "ab12:n7"; its second resource without a hash gives "n7:2".
  return hash.empty() ? note + ":" + std::to_string(n) : hash + ":" + note;
}

// The notes whose asset key `key` (asset_key) it may be: none, one, or two when both
// readings fit.
std::vector<std::string> asset_owners(std::string_view key) {
  const std::size_t colon = key.find(':');
  if (colon == std::string_view::npos) return {};
  const std::string_view head = key.substr(0, colon);
  const std::string_view tail = key.substr(colon + 1);
  std::vector<std::string> owners;
  // Both tests run, since the key does not say which form it has. "ab12:n7" gives only "n7" and
  // "n7:2" also gives only "n7", but "beef:12" fits both forms and gives "12" and "beef".
  if (all_in(head, "0123456789abcdef")) owners.emplace_back(tail);
  if (all_in(tail, "0123456789")) owners.emplace_back(head);
  return owners;
}

}  // namespace

std::string guess_content_extension(const std::string& mime) {
  const std::string type = normalize_mime(mime);
  if (type == "image/jpeg") return ".jpg";
  if (type == "image/png") return ".png";
  if (type == "application/pdf") return ".pdf";
  // "image/" has six characters, so the rest of the type becomes the extension: "image/gif" gives
  // ".gif". A bare "image/" has no rest and falls through to ".bin".
  if (type.starts_with("image/") && type.size() > 6) return std::string(".").append(type, 6);
  return ".bin";
}

// A missing or blank file name becomes "resource" with the extension guessed from the MIME type. A
// name that has no extension gets the guessed one, so "scan" of type image/png becomes "scan.png",
// and is cleaned again because the name has changed.
std::string content_resource_name(const evernote::edam::Resource& resource) {
  const std::string extension = guess_content_extension(resource_mime(resource));
  const auto file_name = resource_file_name(resource);
  const std::string_view trimmed = file_name ? trim_space(*file_name) : std::string_view();
  const std::string cleaned = sanitize_asset_fs_name(trimmed.empty() ? "resource" + extension : std::string(trimmed));
  const NameParts parts = split_extension(cleaned);
  return parts.extension.empty() ? sanitize_asset_fs_name(parts.stem + extension) : cleaned;
}

// The state and the temporaries take their paths from _root, since the parameter has been moved
// from by then. Members are initialised in the order of their declaration, so _root must be
// declared before both.
NoteContentExporter::NoteContentExporter(fs::path root, ContentFormat format, bool overwrite, bool only_modified,
                                         MarkdownOptions markdown)
    : _root(std::move(root)),
      _format(format),
      _overwrite(overwrite),
      _only_modified(only_modified),
      _markdown(markdown),
      _state(_root / CONTENT_STATE_FILE, _root, {std::nullopt, {HTML_NOTES, MD_NOTES, ASSETS}},
             "note_content_exporter"),
      _temporaries(_root, 4) {}  // down to Notebooks/<stack>/<notebook>/<temporary>

// Everything about one note's page that follows from the note alone.
struct NoteContentExporter::PreparedPage : PreparedSideNote {
  // The folder for the page, from the notebook and stack names; write_page chooses a name in it
  // when `path` is absent.
  std::filesystem::path note_dir;
  // The planned page; absent for a note outside the plan, whose page is chosen when it
  // is written.
  std::optional<std::filesystem::path> path;
  // One entry per resource in note order. A resource without a body keeps an entry too, so that
  // copy_assets can count it.
  std::vector<AssetCopy> copies;
  // How the page refers to the copies: `list` holds those with a body, and `by_hash` gives the
  // relative path for a hash to the ENML conversion.
  NoteAssets assets;
  NotePageInfo info;
  std::string text;  // the page, or the Markdown file
  // Computed from the values that go into the page, not from `text`; write_page compares it with
  // the recorded one.
  std::string signature;
};

void NoteContentExporter::export_note(const evernote::edam::Note& note, const std::string& notebook_name,
                                      const std::optional<std::string>& stack) {
  export_note_with_tasks(note, notebook_name, stack, {});
}

void NoteContentExporter::export_note_with_tasks(const evernote::edam::Note& note, const std::string& notebook_name,
                                                 const std::optional<std::string>& stack,
                                                 const std::vector<Task>& tasks) {
  export_prepared(note, notebook_name, stack, tasks, prepare(note, notebook_name, stack, tasks));
}

std::unique_ptr<PreparedSideNote> NoteContentExporter::prepare(const evernote::edam::Note& note,
                                                               const std::string& notebook_name,
                                                               const std::optional<std::string>& stack,
                                                               const std::vector<Task>& tasks) const {
  return prepare_page(note, notebook_name, stack, tasks);
}

std::unique_ptr<NoteContentExporter::PreparedPage> NoteContentExporter::prepare_page(
    const evernote::edam::Note& note, const std::string& notebook_name, const std::optional<std::string>& stack,
    const std::vector<Task>& tasks) const {
  auto page = std::make_unique<PreparedPage>();
  page->note_dir = notebook_dir(notebook_name, stack);
  if (const fs::path* planned = planned_page(note, page->note_dir)) page->path = *planned;
  // Pages lie in Notebooks/[<stack>/]<notebook>/ below the format directory.
  const int depth = stack ? 3 : 2;
  // Must run before the conversion below, which takes the paths of embedded media from the by_hash
  // map filled here. The fragment in turn must exist before page->info, whose links are searched
  // for in it.
  page->copies = plan_assets(note, depth, page->assets);
  const std::string fragment =
      enml_to_html_body(note.__isset.content ? note.content : std::string(), page->assets.by_hash);
  page->info = {has_title(note) ? note.title : std::string(),
                notebook_name,
                stack,
                tag_names(note),
                note_date(note),
                updated_date(note),
                page_tasks(tasks),
                _plan.links_from(page->note_dir, find_note_links(fragment)),
                index_href(depth)};
  page->text = _format == ContentFormat::html
                   ? render_note_page(page->info, fragment, page->assets.list)
                   : render_markdown_page(note, page->info, fragment, page->assets.list, _markdown);
  page->signature = page_signature(note, page->info, page->assets);
  return page;
}

void NoteContentExporter::export_prepared(const evernote::edam::Note& note, const std::string& notebook_name,
                                          const std::optional<std::string>& stack, const std::vector<Task>& tasks,
                                          std::unique_ptr<PreparedSideNote> prepared) {
  // The cast gives null for a null pointer or for an object of another type, and the page is then
  // prepared here. On success both pointers hold the same object until the release below, without
  // which it would be deleted twice.
  std::unique_ptr<PreparedPage> page(dynamic_cast<PreparedPage*>(prepared.get()));
  if (page) {
    prepared.release();
  } else {
    page = prepare_page(note, notebook_name, stack, tasks);
  }
  _temporaries.remove_once();
  fs::create_directories(page->note_dir);
  fs::create_directories(_root / IMAGES_DIR);
  fs::create_directories(_root / ATTACHMENT_ASSETS_DIR);
  // Runs whether or not write_page then keeps the old page, so a copy missing from disk is made
  // again even for an unchanged note.
  copy_assets(note, page->copies);
  if (write_page(note, *page)) ++_stats.notes_written;
  // A rerun after a kill skips the notes of unchanged ENEX files: what they left here
  // must already be on disk.
  end_note();
}

void NoteContentExporter::save_state() {
  // The state is updated in memory in each mode, but only runs limited to modified notes store it.
  // The manifest is written whole, so it is left alone unless a page has changed it since the last
  // save.
  if (!_only_modified) return;
  _state.save_changes();
  if (_manifest_changed) save_manifest();
}

std::vector<NoteContentExporter::AssetCopy> NoteContentExporter::plan_assets(const evernote::edam::Note& note,
                                                                             int depth, NoteAssets& assets) const {
  std::vector<AssetCopy> copies;
  if (!note.__isset.resources) return copies;
  std::string up;
  // Climbs from the folder of the page to the root: a depth of 3 gives "../../../".
  for (int i = 0; i < depth; ++i) up += "../";
  const std::size_t count = note.resources.size();
  for (std::size_t i = 0; i < count; ++i) {
    const auto& resource = note.resources[i];
    AssetCopy& copy = copies.emplace_back();
    copy.body = resource_body(resource);
    // The entry stays in `copies` with no path or key, and the page gets no reference to it.
    if (!copy.body) continue;
    const std::string hash = body_hash_hex(resource);
    const std::string mime = resource_mime(resource);
    const bool is_image = normalize_mime(mime).starts_with("image/");
    const std::string name = content_resource_name(resource);
    // A hash starting "0123456789" gives "01234567". Without a hash the start of the note's GUID
    // is used, and the resource number tells the copies of that note apart.
    const std::string prefix = hash.empty() ? to_lower_ascii(guid_prefix(note)) : hash.substr(0, 8);
    // The hash prefix and the number survive the trimming of a long name.
    const std::string head = prefix + "_" + resource_number(i + 1, count) + "_";
    const std::string asset_name = sanitize_asset_fs_name(head + trim_fs_name(name, MAX_FILE_NAME_LEN - head.size()));
    const std::string directory = is_image ? IMAGES_DIR : ATTACHMENT_ASSETS_DIR;
    copy.path = _root / directory / asset_name;
    // The number counts from 1 over all resources, so one without a body still uses up its number
    // and the others keep theirs.
    copy.key = asset_key(guid_or_noguid(note), hash, i + 1);
    copy.signature = content_signature({{"note_guid", note.__isset.guid ? note.guid : std::string()},
                                        {"hash", hash},
                                        {"index", i + 1},
                                        {"asset_name", asset_name},
                                        {"mime", mime},
                                        {"size", copy.body->size()}});

    const std::string relative = up + directory + "/" + asset_name;
    assets.list.push_back({relative, name, is_image});
    // ENML names its media by hash, so a resource without one can appear only in the list.
    if (!hash.empty()) assets.by_hash[hash] = relative;
  }
  return copies;
}

void NoteContentExporter::copy_assets(const evernote::edam::Note& note, const std::vector<AssetCopy>& copies) {
  for (const AssetCopy& copy : copies) {
    if (!copy.body) {
      ++_stats.attachments_missing_body;
      continue;
    }
    // Without a record this is empty, which differs from the new path and so makes the copy count
    // as changed.
    const std::string old_path = _state.text(ASSETS, copy.key, "path").value_or("");
    const bool exists = staging().exists(copy.path);
    // A different signature, a different path or a missing file is each enough. This must be
    // worked out before the record is replaced below.
    const bool changed =
        _state.text(ASSETS, copy.key, "signature") != copy.signature || old_path != copy.path.string() || !exists;
    // Only a changed path leaves an old file behind; at the same path the write below replaces it.
    if (_only_modified && changed && old_path != copy.path.string()) remove_stale_file(old_path, ASSETS, copy.key);
    // In a run limited to modified notes `changed` alone decides and _overwrite has no say. In
    // other runs an existing file stays unless _overwrite is set.
    if (_only_modified ? changed : (_overwrite || !exists)) {
      staging().write_file(copy.path, *copy.body, note_file_time_ms(note));
    }
    // Recorded even when the file was kept, so that the state describes each copy this note uses.
    _state.set(ASSETS, copy.key, ordered_json{{"path", copy.path.string()}, {"signature", copy.signature}});
    note_asset_key(copy.key, true);
    // Counts each resource that has a body, also when its file was already in place.
    ++_stats.attachments_written;
  }
  if (_only_modified) remove_stale_assets(note, copies);
}

void NoteContentExporter::remove_stale_assets(const evernote::edam::Note& note, const std::vector<AssetCopy>& copies) {
  // Notes without a GUID share their keys: none can tell which copies are its own.
  if (!has_guid(note)) return;
  std::set<std::string> current;
  for (const AssetCopy& copy : copies) {
    // A resource without a body was given no key in plan_assets.
    if (copy.body) current.insert(copy.key);
  }
  // The stale keys are gathered first because note_asset_key erases from the very set being
  // walked, which would invalidate the loop.
  std::vector<std::string> stale;
  for (const std::string& key : assets_by_note()[note.guid]) {
    if (!current.contains(key)) stale.push_back(key);
  }
  for (const std::string& key : stale) {
    // The path has to be read before the record that holds it is erased.
    const std::string path = _state.text(ASSETS, key, "path").value_or("");
    _state.erase(ASSETS, key);
    note_asset_key(key, false);
    remove_stale_file(path, ASSETS, key);
  }
}

// Maps a note to the asset keys recorded for it, so that looking for stale copies need not scan
// the whole state for each note. The first call builds it with one scan; after that note_asset_key
// keeps it current.
std::unordered_map<std::string, std::set<std::string>>& NoteContentExporter::assets_by_note() {
  if (!_assets_by_note) {
    _assets_by_note.emplace();
    _state.for_each_key(ASSETS, [this](const std::string& key) {
      // A key that fits both forms is filed under both possible owners.
      for (std::string& owner : asset_owners(key)) (*_assets_by_note)[std::move(owner)].insert(key);
    });
  }
  return *_assets_by_note;
}

// Keeps the map of assets_by_note in step with the state: call it along with each change of a
// record under ASSETS, with `present` false for an erased one.
void NoteContentExporter::note_asset_key(const std::string& key, bool present) {
  if (!_assets_by_note) return;  // read from the state when first needed
  for (std::string& owner : asset_owners(key)) {
    if (present) {
      (*_assets_by_note)[std::move(owner)].insert(key);
    } else if (const auto found = _assets_by_note->find(owner); found != _assets_by_note->end()) {
      found->second.erase(key);
    }
  }
}

// Returns true when the page was written and false when the one on disk was kept. The page is
// recorded in the state and in _pages_this_run only after it has been handed to staging.
bool NoteContentExporter::write_page(const evernote::edam::Note& note, const PreparedPage& page) {
  const bool html = _format == ContentFormat::html;
  const char* pages = pages_section();
  const fs::path path = page.path ? *page.path
                                  : choose_page_file(has_title(note) ? note.title : std::string(),
                                                     has_guid(note) ? note.guid : std::string(), page.note_dir);
  // A note without a GUID is recorded under its file name without the extension.
  const std::string key = has_guid(note) ? note.guid : path.stem().string();
  const std::string page_path = relative_generic(path, _root);
  if (html) {
    // The entry is made before the checks that may skip the page, so the index also lists notes
    // whose page is kept. Loading first retains the entries of earlier runs.
    load_manifest();
    _manifest_changed = true;
    _manifest_notes[page_path] =
        ordered_json{{"title", has_title(note) ? note.title : path.stem().string()},
                     {"created", page.info.date},
                     {"created_ts", note_time_ms(note)},
                     {"tags", page.info.tags},
                     {"notebook_name", page.info.notebook_name},
                     {"notebook_stack", page.info.stack ? ordered_json(*page.info.stack) : ordered_json()}};
  }

  const std::string old_path = _state.text(pages, key, "path").value_or("");
  // A recorded path outside the export tree becomes an empty string, which keeps the clean-up
  // below from acting on it.
  const std::string old_page_path = _state.is_inside_tree(old_path) ? relative_generic(old_path, _root) : "";
  const bool exists = staging().exists(path);
  if (exists && !_overwrite && !_only_modified) {
    ++_stats.notes_skipped_existing;
    return false;
  }
  // The page is kept only if it exists, was made from the same values and still has the same path.
  // A renamed note fails the last test and is written anew.
  if (_only_modified && exists && _state.text(pages, key, "signature") == page.signature &&
      old_path == path.string()) {
    ++_stats.notes_skipped_existing;
    // A kept page still claims its path, so that a later note with the same title does not take it
    // in this run.
    _pages_this_run[path] = key;
    return false;
  }
  // The note has moved or been renamed: if "Plan.html" is now "Trip.html", the old index entry and
  // the old file go before the new page is written.
  if (_only_modified && !old_page_path.empty() && old_page_path != page_path) {
    if (html) _manifest_notes.erase(old_page_path);
    remove_stale_file(old_path, pages, key);
  }
  if (!_overwrite && !_only_modified) {
    // Another name than the note's own, not for a note of this run: an earlier export's page has it.
    const fs::path preferred = preferred_page_file(has_title(note) ? note.title : std::string(), page.note_dir);
    if (path != preferred && !taken_in_run(preferred, key)) ++_stats.pages_renamed;
  }
  staging().write_file(path, page.text, note_file_time_ms(note));
  ordered_json entry{{"path", path.string()}, {"signature", page.signature}};
  // Stored so that mark_pages_with_moved_links can compare them with the plan of a later run.
  if (!page.info.links.empty()) entry["links"] = page.info.links;
  _state.set(pages, key, std::move(entry));
  _pages_this_run[path] = key;
  return true;
}

fs::path NoteContentExporter::notebook_dir(const std::string& notebook_name,
                                           const std::optional<std::string>& stack) const {
  // plan and prepare_page both get the folder from here, which lets planned_page compare the two
  // by plain equality.
  fs::path note_dir = _root / NOTEBOOKS_DIR;
  if (stack) note_dir /= sanitize_fs_name(*stack);
  return note_dir / sanitize_fs_name(notebook_name);
}

const fs::path* NoteContentExporter::planned_page(const evernote::edam::Note& note, const fs::path& note_dir) const {
  const fs::path* planned = has_guid(note) ? _plan.page_of(note.guid) : nullptr;
  // A plan for another folder does not count: the note given now may be in a different notebook or
  // stack than its outline was. write_page then chooses a page in the actual folder.
  return planned != nullptr && planned->parent_path() == note_dir ? planned : nullptr;
}

fs::path NoteContentExporter::preferred_page_file(const std::string& title, const fs::path& note_dir) const {
  const std::string extension = _format == ContentFormat::html ? ".html" : ".md";
  // An empty title becomes "Untitled". The cleaning is repeated with the extension added, so that
  // it applies to the complete file name.
  const std::string base = sanitize_fs_name(title.empty() ? "Untitled" : title);
  return note_dir / sanitize_fs_name(base + extension);
}

// Gives the page named after the title, or the one with the GUID worked into its name when the
// first is taken. Of two notes called "Plan" in one folder, the first planned gets "Plan.html" and
// the second the keyed name. It depends on the plan and the pages written so far, so the order of
// the notes matters.
fs::path NoteContentExporter::choose_page_file(const std::string& title, const std::string& guid,
                                               const fs::path& note_dir) {
  const fs::path preferred = preferred_page_file(title, note_dir);
  const fs::path keyed = note_dir / keyed_file_name(preferred.filename().string(), guid.empty() ? "noguid" : guid);
  // A second note with the same title never takes the first one's page.
  const std::string key = guid.empty() ? preferred.stem().string() : guid;
  // Existing files are to be kept in this mode, so a file already on disk takes the name just as
  // another note does.
  if (!_overwrite && !_only_modified) {
    return staging().exists(preferred) || taken_in_run(preferred, key) ? keyed : preferred;
  }
  // Here a file on disk is no obstacle, since it may be replaced. The name is taken only by
  // another note of this run or, when limited to modified notes, by another note's record from an
  // earlier run.
  const bool taken = taken_in_run(preferred, key) ||
                     (_only_modified && _state.recorded_by_other(pages_section(), preferred.string(), key));
  return taken ? keyed : preferred;
}

bool NoteContentExporter::taken_in_run(const fs::path& page, const std::string& key) const {
  const auto written = _pages_this_run.find(page);
  // Both tests ignore the note's own key, so a note that asks again finds its own page free.
  return (written != _pages_this_run.end() && written->second != key) || _plan.taken_by_other(page, key);
}

const char* NoteContentExporter::pages_section() const {
  return _format == ContentFormat::html ? HTML_NOTES : MD_NOTES;
}

void NoteContentExporter::plan(const std::vector<NoteOutline>& notes) {
  for (const NoteOutline& note : notes) {
    // Links name their target by GUID: a note without one is never a target.
    if (note.guid.empty()) continue;
    // Each assignment is seen by the next call of choose_page_file through taken_in_run, so
    // earlier notes in the list get the plain names.
    _plan.assign(note.guid, choose_page_file(note.title, note.guid, notebook_dir(note.notebook_name, note.stack)));
  }
  // Comes after the loop because a link may point at a note that stands later in the list.
  if (_only_modified) mark_pages_with_moved_links(notes);
}

void NoteContentExporter::mark_pages_with_moved_links(const std::vector<NoteOutline>& notes) {
  for (const NoteOutline& note : notes) {
    const fs::path* page = note.guid.empty() ? nullptr : _plan.page_of(note.guid);
    // A note without a recorded page has no old links to compare.
    const ordered_json* entry = page == nullptr ? nullptr : _state.find(pages_section(), note.guid);
    if (entry == nullptr) continue;
    const auto recorded = entry->find("links");
    if (recorded == entry->end() || !recorded->is_object()) continue;
    // A target that left the export keeps its page on disk, so its local link still
    // works; only a target planned elsewhere makes the page stale.
    for (const auto& [target, url] : recorded->items()) {
      const fs::path* target_page = _plan.page_of(target);
      if (target_page == nullptr) continue;
      // The URL is worked out anew from the folder of the linking page, so it changes when either
      // page moves: a target that leaves the same folder for "Home" goes from "Target.html" to
      // "../Home/Target.html". One difference is enough to mark the page.
      if (!url.is_string() || url.get<std::string>() != relative_page_url(page->parent_path(), *target_page)) {
        _refresh.insert(note.guid);
        break;
      }
    }
  }
}

// The set is filled by plan, and only in runs limited to modified notes; until then the answer is
// false.
bool NoteContentExporter::needs_refresh(const std::string& guid) const { return _refresh.contains(guid); }

// Gathers the values a page is made from and reduces them to one signature. A new value that
// affects the page must be added here, or pages that differ only in it are taken for unchanged.
std::string NoteContentExporter::page_signature(const evernote::edam::Note& note, const NotePageInfo& info,
                                                const NoteAssets& assets) const {
  // Plain json sorts its keys, unlike ordered_json, so the order in which fields are added does
  // not affect the signature.
  nlohmann::json by_hash = nlohmann::json::object();
  for (const auto& [hash, path] : assets.by_hash) by_hash[hash] = path;
  nlohmann::json list = nlohmann::json::array();
  // The list also covers resources without a hash, and names and image flags, which by_hash lacks.
  for (const auto& asset : assets.list) list.push_back({asset.relative_path, asset.name, asset.is_image});
  // The body text is not among the fields; an edit is noticed through `updated`.
  nlohmann::json fields{{"format", _format == ContentFormat::html ? "html" : "md"},
                            {"note_guid", note.__isset.guid ? note.guid : std::string()},
                            {"title", note.__isset.title ? note.title : std::string()},
                            {"updated", note.__isset.updated ? note.updated : 0},
                            {"created", note.__isset.created ? note.created : 0},
                            {"notebook_name", info.notebook_name},
                            {"notebook_stack", info.stack.value_or(std::string())},
                            {"tags", info.tags},
                            {"assets", std::move(by_hash)},
                            {"asset_list", std::move(list)}};
  // Keys beside the fixed ones only where they matter, so that pages made before they
  // existed keep their signatures: a change of the Markdown options, of the tasks or of
  // where the note links point rewrites a page, and HTML pages are rewritten once for
  // the safer page form.
  if (!info.links.empty()) fields["note_links"] = info.links;
  // The basic Markdown style does not show tasks, so a changed task must not cause a rewrite
  // there.
  const bool shows_tasks = _format == ContentFormat::html || _markdown.style == MarkdownStyle::gfm;
  if (shows_tasks && !info.tasks.empty()) {
    nlohmann::json tasks = nlohmann::json::array();
    for (const auto& task : info.tasks) tasks.push_back({task.label, task.done, task.due_date});
    fields["tasks"] = std::move(tasks);
  }
  if (_format == ContentFormat::html) {
    fields["page_version"] = HTML_PAGE_VERSION;
  } else if (_markdown.style != MarkdownStyle::basic || _markdown.front_matter) {
    fields["markdown"] = {{"style", _markdown.style == MarkdownStyle::gfm ? "gfm" : "basic"},
                          {"front_matter", _markdown.front_matter}};
  }
  return content_signature(fields);
}

// The record of `key` itself does not count as another user, so the call works both before that
// record is replaced, as in copy_assets, and after it is erased, as in remove_stale_assets.
void NoteContentExporter::remove_stale_file(const std::string& path, const char* section, const std::string& key) {
  // An asset file may still serve another note.
  if (_state.recorded_by_other(section, path, key)) return;
  _state.remove_recorded_file(path, "Failed to delete stale content export file ");
}

std::optional<fs::path> NoteContentExporter::finish() {
  _temporaries.remove_once();
  // Markdown exports have no index, so the result is absent for them.
  return _format == ContentFormat::html ? write_html_index() : std::nullopt;
}

std::string NoteContentExporter::summary() const {
  return fmt::format(
      "{} export completed: notes_written={}, notes_skipped_existing={}, attachments_written={}, "
      "attachments_missing_body={}",
      _format == ContentFormat::html ? "HTML" : "Markdown", _stats.notes_written, _stats.notes_skipped_existing,
      _stats.attachments_written, _stats.attachments_missing_body);
}

std::optional<fs::path> NoteContentExporter::write_html_index() {
  _temporaries.remove_once();
  // A run that wrote no page has not loaded the manifest yet; without this the index would lose
  // the notes of earlier runs.
  load_manifest();
  const auto index = varnholt::write_html_index(_root, _manifest_notes);
  if (index) save_manifest();
  if (_only_modified) _state.save();
  return index;
}

void NoteContentExporter::save_manifest() {
  write_json_file(_root / INDEX_MANIFEST_FILE, ordered_json{{"notes", _manifest_notes}});
  // Keeps save_state from writing the same manifest again until another page changes it.
  _manifest_changed = false;
}

void NoteContentExporter::load_manifest() {
  if (_manifest_loaded) return;
  // Set before the file is read, so a missing or malformed manifest is tried only once, and a
  // later call cannot replace entries added since.
  _manifest_loaded = true;
  const ordered_json stored = read_json_file(_root / INDEX_MANIFEST_FILE);
  if (!stored.is_object()) return;
  const auto notes = stored.find("notes");
  // Content of another shape is ignored and leaves _manifest_notes as it was.
  if (notes != stored.end() && notes->is_object()) _manifest_notes = *notes;
}

}  // namespace varnholt
