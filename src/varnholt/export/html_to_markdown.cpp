/*
 * Turns HTML into Markdown in one pass over the token stream, appending to a single buffer.
 * html_to_markdown lets tokenize_html_with_links drive the writer's callbacks in document order,
 * then calls finish, which moves the buffer out and so has to come last. Block tags write line
 * feeds freely, because finish cuts the surplus. Text inside an open link is held on a stack until
 * the end tag, when the label and destination are written together.
 */
#include "varnholt/export/html_to_markdown.h"

#include <string_view>
#include <vector>

#include "varnholt/export/html_tokenizer.h"
#include "varnholt/export/local_links.h"
#include "varnholt/export/text_util.h"

namespace varnholt {
namespace {

// The mark written on both sides of bold ("**") and italic ("*") text; empty for any
// other tag.
std::string_view emphasis_marker(std::string_view name) {
  if (name == "b" || name == "strong") return "**";
  if (name == "i" || name == "em") return "*";
  return {};
}

struct OpenLink {
  std::string href;
  std::string text;
};

// Follows the token stream and appends Markdown to one buffer.
class MarkdownWriter : public HtmlTokenHandler {
 public:
  void on_start_tag(std::string_view name, const HtmlAttributes& attributes) override {
    if (name == "br") {
      _out += '\n';
    } else if (name == "p" || name == "div") {
      _out += "\n\n";
    } else if (const std::string_view marker = emphasis_marker(name); !marker.empty()) {
      _out += marker;
    } else if (name == "code") {
      // Inside pre the fence already marks the text as code, so backticks there would show up as
      // characters. The end tag makes the same test, which keeps _code_depth balanced.
      if (_pre_depth == 0) {
        _out += '`';
        ++_code_depth;
      }
    } else if (name == "pre") {
      ++_pre_depth;
      _out += "\n\n```\n";
    } else if (heading_level(name) > 0) {
      _out += "\n\n";
      _out.append(heading_level(name), '#');
      _out += ' ';
    } else if (name == "a") {
      const std::string* href = find_attribute(attributes, "href");
      // A missing href is stored as an empty string, so the end tag still finds its own entry on
      // the stack.
      _links.push_back({href ? *href : std::string(), std::string()});
    } else if (name == "img") {
      const std::string* alt = find_attribute(attributes, "alt");
      const std::string* src = find_attribute(attributes, "src");
      _out += "![" + (alt ? *alt : std::string()) + "](" + md_link_dest(src ? *src : std::string()) + ")";
    } else if (name == "ol" || name == "ul") {
      _lists.emplace_back(name);
      _out += '\n';
    } else if (name == "li") {
      // Each ordered item gets "1. ", since Markdown numbers a list on from its first item. An
      // item outside any list becomes a bullet.
      _out += (!_lists.empty() && _lists.back() == "ol") ? "\n1. " : "\n- ";
    }
  }

  void on_end_tag(std::string_view name) override {
    if (const std::string_view marker = emphasis_marker(name); !marker.empty()) {
      _out += marker;
    } else if (name == "code") {
      if (_pre_depth == 0) {
        _out += '`';
        if (_code_depth > 0) --_code_depth;
      }
    } else if (name == "pre") {
      if (_pre_depth > 0) --_pre_depth;
      _out += "\n```\n";
    } else if (name == "a") {
      close_link();
    } else if (name == "ol" || name == "ul") {
      if (!_lists.empty()) _lists.pop_back();
    }
  }

  void on_text(std::string_view text) override {
    // With links nested, the innermost open one receives the text.
    std::string& target = _links.empty() ? _out : _links.back().text;
    // Outside code a "<" would start live HTML in a Markdown viewer: text that was
    // escaped in the note stays escaped.
    if (_pre_depth > 0 || _code_depth > 0 || text.find('<') == std::string_view::npos) {
      target += text;
      return;
    }
    for (const char c : text) {
      if (c == '<') {
        target += "&lt;";
      } else {
        target += c;
      }
    }
  }

  explicit MarkdownWriter(std::size_t expected_size) { _out.reserve(expected_size); }

  // The finished text with the blank-line and end rules applied, in place.
  std::string finish() && {
    // Compacts the buffer in place: `kept` never passes the character being read, so nothing
    // unread is overwritten. A third or later line feed in a row is dropped, so "a\n\n\n\nb"
    // becomes "a\n\nb".
    std::size_t kept = 0;
    std::size_t line_feeds = 0;
    for (const char c : _out) {
      line_feeds = c == '\n' ? line_feeds + 1 : 0;
      if (line_feeds <= 2) _out[kept++] = c;
    }
    _out.resize(kept);
    const std::string_view trimmed = trim_space(_out);
    // `trimmed` points into _out, so its offset is taken before the buffer changes. The tail is
    // cut before the head, because erasing the head first would shift the text.
    const std::size_t begin = trimmed.data() - _out.data();
    _out.resize(begin + trimmed.size());
    _out.erase(0, begin);
    _out += '\n';
    return std::move(_out);
  }

 private:
  static std::size_t heading_level(std::string_view name) {
    // "h3" gives 3, while "hr" or "h7" gives 0, which callers read as "no heading".
    return (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') ? name[1] - '0' : 0;
  }

  void close_link() {
    OpenLink link;
    if (!_links.empty()) {
      link = std::move(_links.back());
      _links.pop_back();
    }
    std::string_view text = trim_space(link.text);
    // A link whose text is blank shows its destination, otherwise it would have nothing visible to
    // click.
    if (text.empty()) text = link.href;
    _out += "[";
    _out += text;
    _out += "](" + md_link_dest(link.href) + ")";
  }

  std::string _out;
  std::vector<OpenLink> _links;
  std::vector<std::string> _lists;  // "ol" or "ul", innermost last
  int _pre_depth = 0;
  int _code_depth = 0;  // open code elements outside pre
};

}  // namespace

std::string html_to_markdown(std::string_view html, const LocalLinks& links) {
  MarkdownWriter writer(html.size());
  tokenize_html_with_links(html, links, writer);
  return std::move(writer).finish();
}

std::string md_link_dest(std::string_view url) {
  // An empty destination stays empty, which gives "[text]()". Otherwise "a b.html" becomes "<a
  // b.html>", while "a.html" is returned unchanged.
  if (url.empty()) return {};
  const bool wrap = url.find_first_of("()") != std::string_view::npos || contains_space(url);
  if (!wrap) return std::string(url);
  std::string wrapped;
  wrapped.reserve(url.size() + 2);
  wrapped += '<';
  wrapped += url;
  wrapped += '>';
  return wrapped;
}

}  // namespace varnholt
