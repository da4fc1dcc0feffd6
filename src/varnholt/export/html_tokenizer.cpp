/*
 * Splits HTML into tags and text in one forward scan and reports them to a handler. The scan jumps
 * from one "<" to the next; when no markup can be read there, the "<" joins the pending text.
 * `_pos` is the read position and `_text_start` the beginning of the text not yet reported. A
 * markup reader flushes that text before it reports its own token, which keeps the tokens in
 * document order. Text and attribute values go through unescape_html, while script and style
 * content is passed on raw.
 */
#include "varnholt/export/html_tokenizer.h"

#include <optional>

#include "varnholt/export/html_entities.h"
#include "varnholt/export/text_util.h"

namespace varnholt {
namespace {

constexpr std::size_t NPOS = std::string_view::npos;

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// The characters that references in the C1 range stand for (windows-1252), as
// browsers read them; 0 marks the positions that keep their own code point.
constexpr char32_t C1_REPLACEMENTS[32] = {
    0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
    0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178};

// Control characters that a numeric reference may not produce; they are dropped.
bool is_forbidden_control(char32_t cp) {
  // Besides control characters this covers the Unicode noncharacters: U+FDD0 to U+FDEF and the
  // last two code points of each plane, such as U+1FFFE and U+1FFFF. Tab, line feed, form feed and
  // carriage return pass.
  return (cp >= 0x01 && cp <= 0x08) || cp == 0x0B || (cp >= 0x0E && cp <= 0x1F) || cp == 0x7F ||
         (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;
}

// Appends the character of a numeric reference.
void append_numeric(std::string& out, std::string_view digits, int base) {
  char32_t cp = 0;
  bool too_large = false;
  for (const char c : digits) {
    // The caller passes only digits that are valid in `base`, so a character that is not decimal
    // must be a letter from a to f.
    const int value = is_ascii_digit(c) ? c - '0' : ascii_lower(c) - 'a' + 10;
    cp = cp * base + value;
    if (cp > 0x10FFFF) too_large = true;
    // Pinning the value just above the Unicode range stops a long run of digits from wrapping
    // round to a valid code point: the next step yields at most 0x110000 * 16 + 15, which fits in
    // 32 bits.
    if (too_large) cp = 0x110000;
  }
  // Zero, surrogates and values beyond Unicode have no valid character and become U+FFFD, the
  // replacement character.
  if (cp == 0 || too_large || (cp >= 0xD800 && cp <= 0xDFFF)) return append_utf8(out, 0xFFFD);
  if (cp >= 0x80 && cp <= 0x9F) {
    // "&#128;" is 0x80 and takes index 0, which gives U+20AC; "&#129;" finds a 0 and stays U+0081.
    const char32_t replacement = C1_REPLACEMENTS[cp - 0x80];
    return append_utf8(out, replacement ? replacement : cp);
  }
  if (is_forbidden_control(cp)) return;
  append_utf8(out, cp);
}

// Resolves the reference whose "&" is at `amp`; returns the position after it,
// or NPOS when the "&" starts no reference.
std::size_t resolve_reference(std::string_view text, std::size_t amp, std::string& out) {
  std::size_t i = amp + 1;
  if (i < text.size() && text[i] == '#') {
    const bool hex = i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X');
    // For "&#x41;" with the "&" at 0, the digits run from 3 to 5, "A" is appended and 6 is
    // returned, the position after the ";". The ";" may be missing; without a digit the "&" stays
    // text.
    const std::size_t start = i + (hex ? 2 : 1);
    std::size_t end = start;
    while (end < text.size() && (hex ? is_hex_digit(text[end]) : is_ascii_digit(text[end]))) ++end;
    if (end == start) return NPOS;
    append_numeric(out, text.substr(start, end - start), hex ? 16 : 10);
    return (end < text.size() && text[end] == ';') ? end + 1 : end;
  }
  std::size_t end = i;
  // The cap of 32 characters bounds the prefix search below, which may look up every length of the
  // name down to 2.
  while (end < text.size() && end - i < 32) {
    const char c = text[end];
    if (c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '<' || c == '&' || c == '#' || c == ';') break;
    ++end;
  }
  const std::string_view name = text.substr(i, end - i);
  if (name.empty()) return NPOS;
  const bool terminated = end < text.size() && text[end] == ';';
  if (terminated) {
    if (const auto entity = find_html_entity(name)) {
      append_utf8(out, entity->code_point);
      return end + 1;
    }
  }
  // Without a matching ";" browsers still resolve the longest legacy name in front.
  for (std::size_t length = name.size(); length >= 2; --length) {
    const auto entity = find_html_entity(name.substr(0, length));
    if (entity && entity->legacy) {
      append_utf8(out, entity->code_point);
      return i + length;
    }
  }
  return NPOS;
}

class Tokenizer {
 public:
  Tokenizer(std::string_view html, HtmlTokenHandler& handler) : _html(html), _handler(handler) {}

  // read_markup either moves `_pos` past what it consumed and returns true, or returns false with
  // `_pos` and `_text_start` untouched. After a false the scan steps over just the "<", so "a < b"
  // is still reported as one run of text.
  void run() {
    while (_pos < _html.size()) {
      const std::size_t lt = _html.find('<', _pos);
      if (lt == NPOS) {
        _text_start = _text_start == NPOS ? _pos : _text_start;
        _pos = _html.size();
        break;
      }
      if (_text_start == NPOS) _text_start = _pos;
      _pos = lt;
      if (!read_markup()) _pos = lt + 1;  // a "<" that starts no markup is text
    }
    flush_text(_html.size());
  }

 private:
  // Reads the markup at `_pos` ("<..."), reporting what it holds; false when the
  // "<" is plain text.
  bool read_markup() {
    const std::size_t lt = _pos;
    const std::string_view rest = _html.substr(lt);
    if (rest.size() < 2) return false;
    // Comments are tested before other "<!" markup because a comment may contain ">", where
    // skip_until_gt would stop too early.
    if (rest.starts_with("<!--")) return skip_comment(lt);
    if (rest[1] == '!' || rest[1] == '?') return skip_until_gt(lt, lt + 2);
    if (rest[1] == '/') {
      if (rest.size() > 2 && is_ascii_alpha(rest[2])) return read_end_tag(lt);
      // "</>" names no element and is dropped, but the text before it still has to be reported.
      if (rest.size() > 2 && rest[2] == '>') {
        flush_text(lt);
        _pos = lt + 3;
        return true;
      }
      // "</" followed by anything else is dropped up to the next ">"; at the very end of the input
      // it is text.
      return rest.size() > 2 ? skip_until_gt(lt, lt + 2) : false;
    }
    if (is_ascii_alpha(rest[1])) return read_start_tag(lt);
    return false;
  }

  bool skip_comment(std::size_t lt) {
    flush_text(lt);
    const std::size_t body = lt + 4;
    // "<!-->" and "<!--->" are complete comments, which a search for "-->" from `body` would miss.
    // `body` is at most the input size, because the caller has matched all four characters of
    // "<!--", so compare cannot throw.
    if (_html.compare(body, 1, ">") == 0) return _pos = body + 1, true;
    if (_html.compare(body, 2, "->") == 0) return _pos = body + 2, true;
    const std::size_t close = _html.find("-->", body);
    // A comment that is never closed swallows the rest of the input.
    _pos = close == NPOS ? _html.size() : close + 3;
    return true;
  }

  bool skip_until_gt(std::size_t lt, std::size_t from) {
    flush_text(lt);
    const std::size_t gt = _html.find('>', from);
    _pos = gt == NPOS ? _html.size() : gt + 1;
    return true;
  }

  std::size_t name_end(std::size_t from) const {
    std::size_t i = from;
    while (i < _html.size() && !is_html_space(_html[i]) && _html[i] != '/' && _html[i] != '>') ++i;
    return i;
  }

  bool read_end_tag(std::size_t lt) {
    const std::size_t end = name_end(lt + 2);
    const std::size_t gt = _html.find('>', end);
    // Returning before the flush leaves the unfinished tag in the pending text. Whatever stands
    // between the name and the ">" is ignored.
    if (gt == NPOS) return false;
    flush_text(lt);
    _handler.on_end_tag(lower(_html.substr(lt + 2, end - lt - 2)));
    _pos = gt + 1;
    return true;
  }

  bool read_start_tag(std::size_t lt) {
    std::size_t i = name_end(lt + 1);
    const std::string name = lower(_html.substr(lt + 1, i - lt - 1));
    HtmlAttributes attributes;
    bool self_closing = false;
    // Nothing is reported until the whole tag has been read, so a tag cut off by the end of input
    // can still become text. A "/" counts only directly before ">": "<br/>" is an empty-element
    // tag, "<br / >" a plain start tag.
    for (;;) {
      while (i < _html.size() && (is_html_space(_html[i]) || (_html[i] == '/' && _html.compare(i, 2, "/>") != 0))) ++i;
      if (i >= _html.size()) return false;
      if (_html.compare(i, 2, "/>") == 0) {
        self_closing = true;
        i += 2;
        break;
      }
      if (_html[i] == '>') {
        ++i;
        break;
      }
      if (!read_attribute(i, attributes)) return false;
    }
    flush_text(lt);
    if (self_closing) {
      _handler.on_empty_element_tag(name, attributes);
    } else {
      _handler.on_start_tag(name, attributes);
    }
    _pos = i;
    // `_pos` must already stand behind the tag, since the raw text starts there. A self-closed
    // script or style has no content to read.
    if (!self_closing && (name == "script" || name == "style")) read_raw_text(name);
    return true;
  }

  // Reads one attribute at `i`; false when the input ends inside it.
  bool read_attribute(std::size_t& i, HtmlAttributes& attributes) {
    // The first character is taken whatever it is, so the caller's loop advances even on a stray
    // "=", which becomes part of the name.
    const std::size_t start = i++;
    while (i < _html.size() && !is_html_space(_html[i]) && _html[i] != '/' && _html[i] != '>' && _html[i] != '=') ++i;
    HtmlAttribute attribute{lower(_html.substr(start, i - start)), ""};
    // `j` looks ahead for a "=" behind white space, and `i` follows only when there is one. In "a
    // b=1" the attribute "a" therefore gets an empty value and "b" is read by the next call.
    std::size_t j = i;
    while (j < _html.size() && is_html_space(_html[j])) ++j;
    if (j < _html.size() && _html[j] == '=') {
      ++j;
      while (j < _html.size() && is_html_space(_html[j])) ++j;
      if (j >= _html.size()) return false;
      std::size_t value_end;
      std::size_t value_start = j;
      // A quoted value may hold ">" and white space; if its closing quote is missing, the whole
      // tag is given up. An unquoted value ends only at white space or ">", so in "<a href=x/>"
      // the value is "x/" and the tag is not self-closing.
      if (_html[j] == '"' || _html[j] == '\'') {
        value_start = j + 1;
        value_end = _html.find(_html[j], value_start);
        if (value_end == NPOS) return false;
        i = value_end + 1;
      } else {
        value_end = j;
        while (value_end < _html.size() && !is_html_space(_html[value_end]) && _html[value_end] != '>') ++value_end;
        i = value_end;
      }
      attribute.value = unescape_html(_html.substr(value_start, value_end - value_start));
    }
    attributes.push_back(std::move(attribute));
    return true;
  }

  // Reports the content of a script or style element as text, up to its end tag.
  void read_raw_text(const std::string& name) {
    std::size_t search = _pos;
    std::size_t close = NPOS;
    while ((search = _html.find("</", search)) != NPOS) {
      // The name must end here as well: "</scripts>" does not close a script element.
      const std::size_t after = search + 2 + name.size();
      if (lower(_html.substr(search + 2, name.size())) == name &&
          (after >= _html.size() || is_html_space(_html[after]) || _html[after] == '/' || _html[after] == '>')) {
        close = search;
        break;
      }
      search += 2;
    }
    const std::size_t end = close == NPOS ? _html.size() : close;
    if (end > _pos) _handler.on_text(_html.substr(_pos, end - _pos));
    // `_pos` stops at the end tag rather than behind it, so the main loop reports that tag like
    // any other.
    _pos = end;
  }

  // Reports the pending text up to `end`.
  void flush_text(std::size_t end) {
    if (_text_start != NPOS && end > _text_start) {
      // The handler gets a view of this local string, so it must copy whatever it wants to keep
      // after the call. Text made up only of dropped references, such as "&#1;", is not reported.
      const std::string text = unescape_html(_html.substr(_text_start, end - _text_start));
      if (!text.empty()) _handler.on_text(text);
    }
    _text_start = NPOS;
  }

  std::string_view _html;
  HtmlTokenHandler& _handler;
  std::size_t _pos = 0;
  // Where the text not yet reported begins, NPOS when there is none.
  std::size_t _text_start = NPOS;
};

}  // namespace

const std::string* find_attribute(const HtmlAttributes& attributes, std::string_view name) {
  for (const auto& attribute : attributes) {
    if (attribute.name == name) return &attribute.value;
  }
  return nullptr;
}

void tokenize_html(std::string_view html, HtmlTokenHandler& handler) { Tokenizer(html, handler).run(); }

std::string unescape_html(std::string_view text) {
  std::size_t amp = text.find('&');
  if (amp == NPOS) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  // Resolved characters go straight to `out` and are not scanned again, so "&amp;lt;" gives "&lt;"
  // and not "<". An "&" that starts no reference is copied and the search goes on right behind it.
  while (amp != NPOS) {
    out.append(text.substr(done, amp - done));
    const std::size_t next = resolve_reference(text, amp, out);
    if (next == NPOS) {
      out += '&';
      done = amp + 1;
    } else {
      done = next;
    }
    amp = text.find('&', done);
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace varnholt
