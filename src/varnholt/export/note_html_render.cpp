#define PCRE2_CODE_UNIT_WIDTH 8
#include "varnholt/export/note_html_render.h"

#include <pcre2.h>

#include "varnholt/export/html_sanitizer.h"
#include "varnholt/export/html_tokenizer.h"
#include "varnholt/export/page_assets.h"
#include "varnholt/export/pcre_pattern.h"
#include "varnholt/export/text_util.h"

namespace varnholt {
namespace {

const PcrePattern& xml_declaration_pattern() {
  // Without PCRE2_MULTILINE the caret holds only at the very start of the text, so leading white
  // space has to be trimmed before the search.
  static const PcrePattern pattern(R"(^<\?xml[^>]*\?>)", PCRE2_CASELESS);
  return pattern;
}

const PcrePattern& doctype_pattern() {
  static const PcrePattern pattern(R"(<!DOCTYPE[^>]*>)", PCRE2_CASELESS);
  return pattern;
}

const PcrePattern& en_note_pattern() {
  // The greedy group runs to the last end tag, across line breaks because of PCRE2_DOTALL.
  static const PcrePattern pattern(R"(<en-note\b[^>]*>(.*)</en-note>)", PCRE2_CASELESS | PCRE2_DOTALL);
  return pattern;
}

const PcrePattern& en_media_pattern() {
  static const PcrePattern pattern(R"(<en-media\b([^>]*)/?>)", PCRE2_CASELESS);
  return pattern;
}

const PcrePattern& en_todo_pattern() {
  // An end tag matches the second alternative, which leaves group 1 unset; render_en_todo tells
  // the two apart by that.
  static const PcrePattern pattern(R"(<en-todo\b([^>]*)>|</en-todo\s*>)", PCRE2_CASELESS);
  return pattern;
}

const PcrePattern& en_crypt_pattern() {
  // The group is lazy so that "/>" is tried before the group can take the slash. A greedy one
  // would swallow it, and the match could run on to the end tag of a later element, taking the
  // text between with it.
  static const PcrePattern pattern(R"(<en-crypt\b([^>]*?)(?:/>|>.*?</en-crypt\s*>))", PCRE2_CASELESS | PCRE2_DOTALL);
  return pattern;
}

const PcrePattern& checked_attribute_pattern() {
  static const PcrePattern pattern(R"(\bchecked\s*=\s*["']\s*true\s*["'])", PCRE2_CASELESS);
  return pattern;
}

const PcrePattern& hint_attribute_pattern() {
  // One group for each quote style, so that hint="it's" keeps its apostrophe. The longer raw
  // string delimiter is needed because the pattern itself contains a closing parenthesis followed
  // by a double quote.
  static const PcrePattern pattern(R"re(\bhint\s*=\s*(?:"([^"]*)"|'([^']*)'))re");
  return pattern;
}

// Attribute names are matched in lower case only, as the note service writes them.
const PcrePattern& hash_attribute_pattern() {
  static const PcrePattern pattern(R"(\bhash\s*=\s*["']([0-9a-fA-F]+)["'])");
  return pattern;
}

const PcrePattern& type_attribute_pattern() {
  static const PcrePattern pattern(R"(\btype\s*=\s*["']([^"']+)["'])");
  return pattern;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string remove_all(const PcrePattern& pattern, std::string_view text) {
  return pattern.replace_all(text, [](const PcrePattern::Match&) { return std::string(); });
}

// Group 1 must take part in every match of `pattern`, as it is read without a check; a missing
// attribute gives the empty string.
std::string attribute_value(const PcrePattern& pattern, std::string_view attributes) {
  const auto match = pattern.search(attributes);
  return match ? std::string(*match->group(1)) : std::string();
}

std::string checkbox(bool checked) {
  return checked ? "<input type=\"checkbox\" disabled=\"disabled\" checked=\"checked\" />"
                 : "<input type=\"checkbox\" disabled=\"disabled\" />";
}

std::string render_en_todo(const PcrePattern::Match& match) {
  const auto attributes = match.group(1);
  if (!attributes) return {};  // an end tag
  return checkbox(checked_attribute_pattern().search(*attributes).has_value());
}

std::string render_en_crypt(const PcrePattern::Match& match) {
  std::string placeholder = "<span class=\"encrypted\">\xF0\x9F\x94\x92 Encrypted text";
  if (const auto hint = hint_attribute_pattern().search(*match.group(1))) {
    const auto value = hint->group(1) ? hint->group(1) : hint->group(2);
    const std::string_view text = trim_space(value ? *value : std::string_view());
    // Unescaped first, so that an entity already in the attribute is not escaped a second time.
    if (!text.empty()) placeholder += " (hint: " + escape_html_text(unescape_html(text)) + ")";
  }
  return placeholder + "</span>";
}

std::string img_element(std::string_view path) { return "<img src=\"" + escape_html_attr(path) + "\" />"; }

std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view title_or_untitled(const std::string& title) {
  return title.empty() ? std::string_view("Untitled") : std::string_view(title);
}

}  // namespace

std::string enml_to_html_body(std::string_view content, const AssetPathMap& assets) {
  // Views into the content until the one copy that the en-media replacement makes:
  // notes can be many megabytes.
  std::string_view text = trim_space(content);
  if (const auto declaration = xml_declaration_pattern().search(text)) text = trim_space(text.substr(declaration->end()));
  // Holds the copy that `text` views once a DOCTYPE is removed, so it has to outlive the block
  // below; content without a DOCTYPE is not copied here.
  std::string without_doctype;
  if (doctype_pattern().search(text)) {
    without_doctype = remove_all(doctype_pattern(), text);
    text = trim_space(without_doctype);
  }
  // The group is a view into the text, not into the match, so it stays valid after this line. Text
  // without a matching en-note element is kept whole.
  if (const auto match = en_note_pattern().search(text)) text = trim_space(*match->group(1));
  std::string body = en_media_pattern().replace_all(
      text, [&](const PcrePattern::Match& match) { return render_en_media(*match.group(1), assets); });
  const std::string_view trimmed = trim_space(body);
  // With nothing to trim, the local string is returned as it is and can be moved instead of
  // copied.
  if (trimmed.size() == body.size()) return body;
  return std::string(trimmed);
}

std::string render_en_media(std::string_view attributes, const AssetPathMap& assets) {
  // The keys of `assets` are in lower case, so a hash written as 3F2A is looked up as 3f2a.
  const std::string hash = ascii_lower(attribute_value(hash_attribute_pattern(), attributes));
  const auto found = hash.empty() ? assets.end() : assets.find(hash);
  if (found == assets.end()) return {};
  // A missing type gives the empty string and so a link; "Image/PNG" becomes "image/png" and gives
  // an img.
  const std::string type = ascii_lower(trim_space(attribute_value(type_attribute_pattern(), attributes)));
  const std::string& path = found->second;
  if (type.starts_with("image/")) return img_element(path);
  return "<a href=\"" + escape_html_attr(path) + "\">" + escape_html_text(last_component(path)) + "</a>";
}

std::string render_note_header(const NotePageInfo& info) {
  // A stack that is present but empty counts as none: stack "Work" and notebook "Plans" give "Work
  // / Plans", an empty stack just "Plans".
  const bool has_stack = info.stack && !info.stack->empty();
  const std::string location = has_stack ? *info.stack + " / " + info.notebook_name : info.notebook_name;
  std::string header = "<header class=\"note-header\"><div class=\"note-kicker\">" + escape_html_text(location) +
                       "</div><h1 class=\"note-title\">" + escape_html_text(title_or_untitled(info.title)) + "</h1>";
  // Collected first, so that a note without a named tag gets no empty tag row.
  std::string pills;
  for (const auto& tag : info.tags) {
    if (!tag.empty()) pills += "<span class=\"tag-pill\">" + escape_html_text(tag) + "</span>";
  }
  if (!pills.empty()) header += "<div class=\"tag-row\">" + pills + "</div>";
  header += "<div class=\"note-meta\">Created: " + escape_html_text(info.date);
  if (!info.updated_date.empty()) header += " \xC2\xB7 Updated: " + escape_html_text(info.updated_date);
  header += "</div></header>";
  return header;
}

std::string render_page_body(std::string_view fragment, const LocalLinks& links) {
  // Both replacements come before the sanitizer, so that the checkboxes and placeholders they
  // produce pass through it together with the note's own markup.
  const std::string todos = en_todo_pattern().replace_all(fragment, render_en_todo);
  return sanitize_html(en_crypt_pattern().replace_all(todos, render_en_crypt), links);
}

std::string render_tasks_section(const std::vector<PageTask>& tasks) {
  if (tasks.empty()) return {};
  std::string section = "<hr/><h2>Tasks</h2><ul class=\"task-list\">";
  for (const auto& task : tasks) {
    // Escaped here because this section does not pass through sanitize_html.
    section += "<li>" + checkbox(task.done) + " " + escape_html_text(task.label);
    if (!task.due_date.empty()) section += "<span class=\"task-due\">due " + escape_html_text(task.due_date) + "</span>";
    section += "</li>";
  }
  section += "</ul>";
  return section;
}

std::string render_assets_section(const std::vector<PageAsset>& assets) {
  if (assets.empty()) return {};
  std::string section = "<hr/><h2>Attachments</h2><ul>";
  for (const auto& asset : assets) {
    section += "<li><a href=\"" + escape_html_attr(asset.relative_path) + "\">" + escape_html_text(asset.name) + "</a>";
    if (asset.is_image) section += "<br/>" + img_element(asset.relative_path);
    section += "</li>";
  }
  section += "</ul>";
  return section;
}

// The way back to the index, its arrow drawn inline so that it needs no font or file.
std::string render_index_link(const std::string& href) {
  if (href.empty()) return {};
  return "<nav class=\"index-link\"><a href=\"" + escape_html_attr(href) +
         "\"><svg class=\"icon\" viewBox=\"0 0 16 16\" width=\"14\" height=\"14\" aria-hidden=\"true\">"
         "<path d=\"M10 3 5 8l5 5\" fill=\"none\" stroke=\"currentColor\" stroke-width=\"2\" "
         "stroke-linecap=\"round\" stroke-linejoin=\"round\"/></svg>All notes</a></nav>\n";
}

std::string render_note_page(const NotePageInfo& info, std::string_view fragment,
                             const std::vector<PageAsset>& assets) {
  std::string page;
  // An estimate that spares reallocations, with 1024 bytes for the surrounding markup; the page
  // may still grow beyond it.
  page.reserve(fragment.size() + note_page_css().size() + 1024);
  page += "<!doctype html>\n<html>\n<head>\n  <meta charset=\"utf-8\" />\n";
  page += "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\" />\n";
  // A policy in a meta element governs only what follows it, so it stands before the style element
  // and the body. Its text has single quotes only and so fits the double-quoted attribute
  // unescaped.
  page += "  <meta http-equiv=\"Content-Security-Policy\" content=\"";
  page += NOTE_PAGE_CSP;
  page += "\" />\n";
  page += "  <title>";
  page += escape_html_text(title_or_untitled(info.title));
  page += "</title>\n";
  page += "  <style>\n";
  page += note_page_css();
  page += "\n  </style>\n</head>\n<body>\n  <div class=\"container\">\n";
  page += render_index_link(info.index_href);
  page += render_note_header(info);
  page += '\n';
  page += render_page_body(fragment, info.links);
  page += '\n';
  page += render_tasks_section(info.tasks);
  page += render_assets_section(assets);
  page += '\n';
  page += "  </div>\n</body>\n</html>\n";
  return page;
}

std::string_view default_html_css() { return note_page_css(); }

}  // namespace varnholt
