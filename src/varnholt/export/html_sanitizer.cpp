#include "varnholt/export/html_sanitizer.h"

#include <algorithm>
#include <array>

#include "varnholt/export/html_tokenizer.h"
#include "varnholt/export/local_links.h"
#include "varnholt/export/text_util.h"

namespace varnholt {
namespace {

// Elements that go with everything inside them: their content is script, a frame's
// document or a plug-in's fallback.
constexpr std::array<std::string_view, 7> DROPPED_WITH_CONTENT = {"script", "iframe", "frameset", "object",
                                                                  "applet", "noembed", "noframes"};
// Elements that go alone: they load, embed or redirect, and hold no content of their own.
constexpr std::array<std::string_view, 6> DROPPED_TAGS = {"embed", "frame", "base", "meta", "link", "param"};
// Attributes whose value a browser follows or loads as a URL.
constexpr std::array<std::string_view, 14> URL_ATTRIBUTES = {
    "href", "xlink:href", "src", "srcset", "action", "formaction", "data",
    "background", "poster", "cite", "longdesc", "lowsrc", "dynsrc", "ping"};

template <std::size_t N>
bool is_one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The scheme of a URL as a browser finds it: leading blanks and control characters
// skipped, tabs and line breaks inside ignored, lower-cased; empty when there is none.
std::string url_scheme(std::string_view url) {
  std::string scheme;
  for (const char c : url) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (scheme.empty() && static_cast<unsigned char>(c) <= 0x20) continue;
    if (c == ':') return scheme;
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (!is_ascii_alnum(lower) && lower != '+' && lower != '-' && lower != '.') return {};
    scheme += lower;
  }
  return {};
}

// Attribute names a browser reads the same way however it is written back.
bool is_plain_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return is_ascii_alnum(c) || c == '-' || c == '_' || c == ':' || c == '.';
  });
}

bool keeps_attribute(std::string_view element, const HtmlAttribute& attribute) {
  const std::string_view name = attribute.name;
  if (!is_plain_name(name) || name.starts_with("on") || name == "srcdoc") return false;
  if (!is_one_of(name, URL_ATTRIBUTES)) return true;
  const std::string scheme = url_scheme(attribute.value);
  if (scheme == "javascript" || scheme == "vbscript") return false;
  return scheme != "data" || (element == "img" && name == "src");
}

class Sanitizer : public HtmlTokenHandler {
 public:
  explicit Sanitizer(std::size_t expected_size) { _out.reserve(expected_size + expected_size / 8); }

  void on_start_tag(std::string_view name, const HtmlAttributes& attributes) override {
    if (dropping(name, true)) return;
    write_tag(name, attributes, ">");
    if (name == "style") _in_style = true;
  }

  void on_empty_element_tag(std::string_view name, const HtmlAttributes& attributes) override {
    if (_dropped_depth > 0 || is_one_of(name, DROPPED_WITH_CONTENT) || is_one_of(name, DROPPED_TAGS)) return;
    write_tag(name, attributes, " />");
  }

  void on_end_tag(std::string_view name) override {
    if (dropping(name, false)) return;
    if (name == "style") _in_style = false;
    _out += "</";
    _out += name;
    _out += '>';
  }

  void on_text(std::string_view text) override {
    if (_dropped_depth > 0) return;
    // A style sheet is raw text, where references mean nothing; one without "<" cannot
    // end its element or start markup (not even inside SVG), so it stays as written.
    if (_in_style && text.find('<') == std::string_view::npos) {
      _out += text;
    } else {
      _out += escape_html_text(text);
    }
  }

  std::string finish() && { return std::move(_out); }

 private:
  // Whether the tag at hand is dropped; keeps count of the open dropped element.
  bool dropping(std::string_view name, bool start) {
    if (_dropped_depth > 0) {
      if (name == _dropped_name) _dropped_depth += start ? 1 : -1;
      return true;
    }
    if (is_one_of(name, DROPPED_WITH_CONTENT)) {
      if (start) {
        _dropped_name = name;
        _dropped_depth = 1;
      }
      return true;
    }
    return is_one_of(name, DROPPED_TAGS);
  }

  void write_tag(std::string_view name, const HtmlAttributes& attributes, std::string_view close) {
    _out += '<';
    _out += name;
    for (const auto& attribute : attributes) {
      if (!keeps_attribute(name, attribute)) continue;
      _out += ' ';
      _out += attribute.name;
      _out += "=\"";
      _out += escape_html_attr(attribute.value);
      _out += '"';
    }
    _out += close;
  }

  std::string _out;
  std::string _dropped_name;
  int _dropped_depth = 0;
  bool _in_style = false;
};

}  // namespace

std::string sanitize_html(std::string_view html, const LocalLinks& links) {
  Sanitizer sanitizer(html.size());
  tokenize_html_with_links(html, links, sanitizer);
  return std::move(sanitizer).finish();
}

}  // namespace varnholt
