/*
 * Turns the HTML fragment of one note into Markdown text, plain or GitHub-flavoured, and can put
 * YAML front matter before it. render_markdown_page is the entry: it makes the body first, through
 * gfm_body or html_to_markdown, and joins the front matter to it only when the options ask for it.
 * The task list and the list of attachments come from gfm_body alone, so the basic style has
 * neither.
 */
#include "varnholt/export/markdown_page.h"

#include "Types_types.h"
#include "varnholt/export/html_to_gfm.h"
#include "varnholt/export/html_to_markdown.h"

namespace varnholt {
namespace {

template <typename T>
std::optional<T> optional_of(bool isset, const T& value) {
  // An unset Thrift field still holds a default such as 0 or an empty string, so the flag, not the
  // value, decides whether the result is absent.
  return isset ? std::optional<T>(value) : std::nullopt;
}

// The note's tasks as a GFM checklist, each with its due date.
std::string gfm_tasks(const std::vector<PageTask>& tasks) {
  if (tasks.empty()) return {};
  std::string list = "## Tasks\n\n";
  for (const PageTask& task : tasks) {
    list += std::string(task.done ? "- [x] " : "- [ ] ") + escape_gfm_text(task.label);
    if (!task.due_date.empty()) list += " (due " + task.due_date + ")";
    list += "\n";
  }
  return list;
}

// The GFM body, then the tasks and a list of the attachments it does not show, each as a link.
std::string gfm_body(std::string_view fragment, const std::vector<PageAsset>& assets, const NotePageInfo& info) {
  GfmDocument document = html_to_gfm(fragment, info.links);
  std::string list;
  for (const auto& asset : assets) {
    // The raw path is compared here; gfm_link_dest rewrites it only for the list entry.
    if (document.destinations.contains(asset.relative_path)) continue;
    list += "- [" + escape_gfm_text(asset.name) + "](" + gfm_link_dest(asset.relative_path) + ")\n";
  }
  std::vector<std::string> sections;
  if (!info.tasks.empty()) sections.push_back(gfm_tasks(info.tasks));
  if (!list.empty()) sections.push_back("## Attachments\n\n" + list);
  // A member of a local variable is not moved on return by itself; the explicit move saves copying
  // the whole text.
  if (sections.empty()) return std::move(document.markdown);
  // A body of a single line feed counts as empty, so the page then starts with the first heading.
  // Otherwise the extra line feed makes a blank line: "Hi\n" becomes "Hi\n\n" before "## Tasks".
  std::string body = document.markdown == "\n" ? std::string() : std::move(document.markdown) + "\n";
  for (std::size_t i = 0; i < sections.size(); ++i) body += (i > 0 ? "\n" : "") + sections[i];
  return body;
}

}  // namespace

std::optional<MarkdownStyle> parse_markdown_style(std::string_view name) {
  if (name == "basic") return MarkdownStyle::basic;
  if (name == "gfm") return MarkdownStyle::gfm;
  return std::nullopt;
}

FrontMatter note_front_matter(const evernote::edam::Note& note, const std::string& notebook,
                              const std::optional<std::string>& stack) {
  const auto& attributes = note.attributes;
  // The flags inside the attributes count only when the attributes themselves are set.
  const bool has_attributes = note.__isset.attributes;
  return FrontMatter{note.__isset.title ? note.title : std::string(),
                     notebook,
                     stack,
                     note.__isset.tagNames ? note.tagNames : std::vector<std::string>(),
                     optional_of(note.__isset.created, note.created),
                     optional_of(note.__isset.updated, note.updated),
                     optional_of(has_attributes && attributes.__isset.author, attributes.author),
                     optional_of(has_attributes && attributes.__isset.sourceURL, attributes.sourceURL),
                     optional_of(note.__isset.guid, note.guid)};
}

std::string render_markdown_page(const evernote::edam::Note& note, const NotePageInfo& info, std::string_view fragment,
                                 const std::vector<PageAsset>& assets, const MarkdownOptions& options) {
  std::string body = options.style == MarkdownStyle::gfm ? gfm_body(fragment, assets, info)
                                                         : html_to_markdown(fragment, info.links);
  if (!options.front_matter) return body;
  return render_front_matter(note_front_matter(note, info.notebook_name, info.stack)) + "\n" + body;
}

}  // namespace varnholt
