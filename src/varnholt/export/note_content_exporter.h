#pragma once
// Markdown and HTML pages of the exported notes, one tree per format:
// Notebooks/[<stack>/]<notebook>/<title>.(md|html), the shared images/ and attachments/
// folders with copies of the resources, the only-modified state and, for HTML, the
// index manifest and the index page.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "varnholt/export/export_file_util.h"
#include "varnholt/export/export_state.h"
#include "varnholt/export/markdown_page.h"
#include "varnholt/export/note_html_render.h"
#include "varnholt/export/page_plan.h"
#include "varnholt/export/side_exporter.h"

namespace evernote::edam {
class Resource;
}  // namespace evernote::edam

namespace varnholt {

inline constexpr const char* CONTENT_STATE_FILE = ".export-state-content.json";
inline constexpr const char* INDEX_MANIFEST_FILE = "export-index.json";
inline constexpr const char* IMAGES_DIR = "images";
inline constexpr const char* ATTACHMENT_ASSETS_DIR = "attachments";

enum class ContentFormat { markdown, html };

struct ContentExportStats {
  std::int64_t notes_written = 0;
  std::int64_t notes_skipped_existing = 0;
  std::int64_t attachments_written = 0;
  std::int64_t attachments_missing_body = 0;
  // Pages written under a keyed name because an earlier export's page had their name.
  std::int64_t pages_renamed = 0;
};

// The extension for a resource copy: .jpg, .png and .pdf for their types, the subtype
// for other images ("image/gif" gives ".gif"), ".bin" for everything else.
std::string guess_content_extension(const std::string& mime);

// The cleaned name of a resource copy, before its hash prefix and number.
std::string content_resource_name(const evernote::edam::Resource& resource);

class NoteContentExporter : public SideExporter {
 public:
  // `root` is the format directory ("<output>_md" or "<output>_html"); it is made
  // when the first note arrives. `markdown` shapes the Markdown files only.
  NoteContentExporter(std::filesystem::path root, ContentFormat format, bool overwrite, bool only_modified,
                      MarkdownOptions markdown = {});

  // Settles the page of every outlined note with a GUID before any is written, so that
  // links between notes of the run become links between their pages.
  bool wants_plan() const override { return true; }
  void plan(const std::vector<NoteOutline>& notes) override;
  // In only-modified mode: whether the page of the note `guid` links to a note whose
  // page the plan puts elsewhere than the page's recorded links say.
  bool needs_refresh(const std::string& guid) const override;

  // Copies the note's resources and writes its page unless the page is kept (exists
  // without overwrite, or is unchanged in only-modified mode). Links to notes that the
  // plan holds point at their pages; links to other notes stay as written.
  void export_note(const evernote::edam::Note& note, const std::string& notebook_name,
                   const std::optional<std::string>& stack) override;
  // The same; an HTML page lists the tasks under the note's body.
  void export_note_with_tasks(const evernote::edam::Note& note, const std::string& notebook_name,
                              const std::optional<std::string>& stack, const std::vector<Task>& tasks) override;
  // Renders the page and names the resource copies, on any thread.
  std::unique_ptr<PreparedSideNote> prepare(const evernote::edam::Note& note, const std::string& notebook_name,
                                            const std::optional<std::string>& stack,
                                            const std::vector<Task>& tasks) const override;
  // Copies the resources and writes the page that prepare rendered.
  void export_prepared(const evernote::edam::Note& note, const std::string& notebook_name,
                       const std::optional<std::string>& stack, const std::vector<Task>& tasks,
                       std::unique_ptr<PreparedSideNote> prepared) override;
  // Writes the state, and for HTML the manifest, in only-modified mode.
  void save_state() override;
  // The HTML tree writes its index here and gives its path; Markdown gives absent.
  std::optional<std::filesystem::path> finish() override;
  // "Markdown export completed: ..." or "HTML export completed: ..." with the counters.
  std::string summary() const override;

  // Writes index.html over the pages on disk and saves the manifest with it; saves the
  // state in only-modified mode. Absent when there is no page under "Notebooks".
  std::optional<std::filesystem::path> write_html_index();

  const ContentExportStats& stats() const { return _stats; }
  std::int64_t renamed_files_count() const override { return _stats.pages_renamed; }

 private:
  // The copies of one note's resources, as its page refers to them.
  struct NoteAssets {
    AssetPathMap by_hash;
    std::vector<PageAsset> list;
  };
  // One resource and the copy it becomes; a resource without body has no copy.
  struct AssetCopy {
    std::optional<std::string_view> body;  // into the note
    std::filesystem::path path;
    std::string key;
    std::string signature;
  };
  struct PreparedPage;

  std::unique_ptr<PreparedPage> prepare_page(const evernote::edam::Note& note, const std::string& notebook_name,
                                             const std::optional<std::string>& stack,
                                             const std::vector<Task>& tasks) const;
  std::vector<AssetCopy> plan_assets(const evernote::edam::Note& note, int depth, NoteAssets& assets) const;
  void copy_assets(const evernote::edam::Note& note, const std::vector<AssetCopy>& copies);
  // Only-modified mode: deletes the copies that the note's earlier resources left (a
  // resource changed or removed since) with their entries.
  void remove_stale_assets(const evernote::edam::Note& note, const std::vector<AssetCopy>& copies);
  // The state's asset keys by the note they may belong to: finding one note's copies must
  // not scan every asset of the export. Read from the state on first need.
  std::unordered_map<std::string, std::set<std::string>>& assets_by_note();
  // Keeps assets_by_note in step with an asset entry set (`present`) or erased.
  void note_asset_key(const std::string& key, bool present);
  bool write_page(const evernote::edam::Note& note, const PreparedPage& page);
  std::filesystem::path notebook_dir(const std::string& notebook_name, const std::optional<std::string>& stack) const;
  // The planned page of the note in `note_dir`, or null for a note outside the plan.
  const std::filesystem::path* planned_page(const evernote::edam::Note& note,
                                            const std::filesystem::path& note_dir) const;
  // "<title>.<ext>" in `note_dir`, the page's own name.
  std::filesystem::path preferred_page_file(const std::string& title, const std::filesystem::path& note_dir) const;
  // The page under the naming rules: "<title>.<ext>", or "<title>_<GUID prefix>.<ext>"
  // when that is taken (on disk in plain mode, by another note of the run, or by another
  // note's state entry in only-modified mode).
  std::filesystem::path choose_page_file(const std::string& title, const std::string& guid,
                                         const std::filesystem::path& note_dir);
  bool taken_in_run(const std::filesystem::path& page, const std::string& key) const;
  void mark_pages_with_moved_links(const std::vector<NoteOutline>& notes);
  const char* pages_section() const;
  std::string page_signature(const evernote::edam::Note& note, const NotePageInfo& info,
                             const NoteAssets& assets) const;
  // Deletes a file that an earlier state entry recorded, unless it lies outside the
  // tree or another entry of `section` still records it.
  void remove_stale_file(const std::string& path, const char* section, const std::string& key);

  void load_manifest();
  void save_manifest();

  std::filesystem::path _root;
  ContentFormat _format;
  bool _overwrite;
  bool _only_modified;
  MarkdownOptions _markdown;
  ContentExportStats _stats;
  // {"html_notes", "md_notes", "assets"}: key -> {"path", "signature"}.
  ExportState _state;
  std::optional<std::unordered_map<std::string, std::set<std::string>>> _assets_by_note;
  // Page path -> manifest entry (HTML tree only).
  nlohmann::ordered_json _manifest_notes = nlohmann::ordered_json::object();
  bool _manifest_loaded = false;
  // Entries set since the manifest was saved.
  bool _manifest_changed = false;
  // Pages written in this run, so that two notes never share one page file.
  std::map<std::filesystem::path, std::string> _pages_this_run;
  // Fixed before the first note is prepared; read by prepare on any thread.
  PagePlan _plan;
  // GUIDs of notes whose pages must be rewritten for their links (needs_refresh).
  std::set<std::string> _refresh;
  StaleTemporaries _temporaries;
};

}  // namespace varnholt
