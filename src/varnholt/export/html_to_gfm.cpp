/*
 * Converts a note's HTML to Markdown in one pass: the tokenizer feeds a GfmWriter, which appends
 * to a single output string. Breaks, blanks and opening delimiters are held as pending state, and
 * begin_content writes them once real content arrives, so empty elements leave little behind. A
 * stack of open quotes and list items supplies the prefix of each new line. Code text collects in
 * its own buffer, while table cells are written to the output, cut out again and laid out as a
 * table when it ends. finish() must come last: it closes open code, links and tables and then
 * moves the output away.
 */
#include "varnholt/export/html_to_gfm.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "varnholt/export/html_tokenizer.h"
#include "varnholt/export/local_links.h"
#include "varnholt/export/text_util.h"

namespace varnholt {
namespace {

constexpr std::string_view HTML_SPACE = " \t\n\r\f";
constexpr std::string_view ENCRYPTED_PLACEHOLDER = "\xF0\x9F\x94\x92 Encrypted text";

bool is_html_space(char c) { return HTML_SPACE.find(c) != std::string_view::npos; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::size_t heading_level(std::string_view name) {
  // The digit is the level, so "h3" gives 3. Zero means "not a heading", which lets callers use
  // the result directly as a condition.
  return (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') ? name[1] - '0' : 0;
}

// Runs of HTML white space as one blank, as a browser shows them.
std::string collapse_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (!is_html_space(c)) {
      out += c;
    } else if (out.empty() || out.back() != ' ') {
      // A run at either end also becomes one blank, since nothing is trimmed here: " a \n b" gives
      // " a b". Callers that care about the ends check them themselves.
      out += ' ';
    }
  }
  return out;
}

// Code fences are made one backtick longer than this, so that no run inside the content can close
// them.
std::size_t longest_backtick_run(std::string_view text) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (const char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

void rtrim_blanks(std::string& text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
}

// The escape of one character of text, or empty when it stands as it is.
std::string_view escape_of(std::string_view text, std::size_t i) {
  switch (text[i]) {
    case '\\': return "\\\\";
    case '`': return "\\`";
    case '*': return "\\*";
    case '_': return "\\_";
    case '[': return "\\[";
    case ']': return "\\]";
    case '<': return "\\<";
    case '>': return "\\>";
    case '~': return "\\~";
    case '|': return "\\|";
    // An ampersand matters only where it could begin a character reference: "AT&T" becomes
    // "AT\&T", while "a & b" stays as it is.
    case '&': return (i + 1 < text.size() && (is_ascii_alnum(text[i + 1]) || text[i + 1] == '#')) ? "\\&" : "";
    default: return "";
  }
}

// Escapes `word` (no white space) for a line; at the start of a line also what would
// begin a heading, a list item, a quote or a rule.
std::string escape_word(std::string_view word, bool at_line_start, bool in_heading) {
  std::string out;
  out.reserve(word.size() + 4);
  std::size_t digits = 0;
  if (at_line_start) {
    while (digits < word.size() && is_ascii_digit(word[digits])) ++digits;
    // A line of "=" or "-" below a paragraph would turn that paragraph into a heading, and "-" or
    // "+" could begin a list item. None of these is covered by escape_of, so the backslash is not
    // doubled.
    if (!word.empty() && (word[0] == '-' || word[0] == '+' || word[0] == '=')) out += '\\';
  }
  for (std::size_t i = 0; i < word.size(); ++i) {
    const std::string_view escape = escape_of(word, i);
    // Digits alone are harmless; the dot or bracket right after them makes the list marker. "12."
    // becomes "12\.", and "3.5" becomes "3\.5", which still reads as 3.5.
    const bool ordered_marker = at_line_start && digits > 0 && i == digits && (word[i] == '.' || word[i] == ')');
    // In a heading each "#" is escaped, not just the first, because a closing run of them would be
    // taken as part of the heading's syntax and vanish.
    const bool hash = word[i] == '#' && ((at_line_start && i == 0) || in_heading);
    if (!escape.empty()) {
      out += escape;
    } else if (ordered_marker || hash) {
      out += '\\';
      out += word[i];
    } else {
      out += word[i];
    }
  }
  return out;
}

// The order counts: request() compares these values, and the stronger break wins.
enum class Break { none, line, block };

// A block that prefixes its lines: a quote ("> ") or a list item (its marker on the
// first line, as many blanks on the others).
struct Container {
  bool quote = false;
  std::string marker;
  // Set by line_prefix() when the first line goes out. An item that is closed before then leaves
  // no marker in the output.
  bool marker_written = false;
  // An item made by en-todo outside any list; it ends with the block it stands in.
  bool task = false;
};

// Popping the containers back to `depth` closes the list's current item along with whatever was
// left open inside it, so items need no end tag.
struct ListState {
  bool ordered = false;
  long next_number = 1;
  std::size_t depth = 0;  // containers open when the list began
};

// Holds the finished rows and, while a cell is open, the position in the output where its text
// begins. `cell_start` is empty between cells. Tables inside a cell are only counted in `nested`;
// their text flows into the outer cell.
struct TableState {
  std::size_t out_start = 0;
  std::vector<std::vector<std::string>> rows;
  std::vector<bool> header_rows;  // rows made of th cells only
  std::optional<std::size_t> cell_start;
  bool cell_is_header = false;
  bool cell_break = false;
  int nested = 0;
};

class GfmWriter : public HtmlTokenHandler {
 public:
  explicit GfmWriter(std::size_t expected_size) { _out.reserve(expected_size); }

  void on_start_tag(std::string_view name, const HtmlAttributes& attributes) override {
    // Only tags of the same name are counted, so nested elements of that name end the skipping at
    // the matching end tag, and other markup inside has no effect.
    if (_skip_depth > 0) {
      if (name == _skip_name) ++_skip_depth;
      return;
    }
    if (_pre_depth > 0 || _code_depth > 0) return code_start_tag(name);
    if (name == "script" || name == "style" || name == "en-crypt") {
      if (name == "en-crypt") write_placeholder(attributes);
      _skip_name = name;
      _skip_depth = 1;
    } else if (name == "br") {
      request(Break::line, true);
    } else if (name == "p" || name == "div") {
      request(Break::block);
    } else if (name == "b" || name == "strong") {
      open_emphasis(_bold, "**");
    } else if (name == "i" || name == "em") {
      open_emphasis(_italic, "*");
    } else if (name == "s" || name == "strike" || name == "del") {
      open_emphasis(_strike, "~~");
    } else if (name == "code") {
      // The buffer is cleared here because ending a code span does not clear it.
      ++_code_depth;
      _code.clear();
    } else if (name == "pre") {
      ++_pre_depth;
      _code.clear();
    } else if (const std::size_t level = heading_level(name)) {
      start_heading(level);
    } else if (name == "a") {
      start_link(attributes);
    } else if (name == "img") {
      write_image(attributes);
    } else if (name == "ol" || name == "ul") {
      start_list(name == "ol", attributes);
    } else if (name == "li") {
      start_item();
    } else if (name == "blockquote") {
      start_quote();
    } else if (name == "hr") {
      write_rule();
    } else if (name == "en-todo") {
      write_task_box(attributes);
    } else {
      // Names that mean nothing to the table code either are ignored, so an unknown element loses
      // its tags but keeps its text.
      table_start_tag(name);
    }
  }

  void on_empty_element_tag(std::string_view name, const HtmlAttributes& attributes) override {
    if (name == "script" || name == "style" || name == "en-crypt") {
      if (name == "en-crypt" && _skip_depth == 0 && _pre_depth == 0 && _code_depth == 0) write_placeholder(attributes);
      return;
    }
    // Running both halves at once gives the right result for void elements: "<br/>" asks for its
    // break, and "<b/>" takes its pending delimiter back.
    on_start_tag(name, attributes);
    on_end_tag(name);
  }

  void on_end_tag(std::string_view name) override {
    if (_skip_depth > 0) {
      if (name == _skip_name) --_skip_depth;
      return;
    }
    // Inside pre, code tags are not counted, so "<pre><code>" yields one block written at "</pre>"
    // and the "</code>" before it does nothing.
    if (name == "pre" && _pre_depth > 0) {
      if (--_pre_depth == 0) write_code_block();
    } else if (name == "code" && _code_depth > 0 && _pre_depth == 0) {
      if (--_code_depth == 0) write_code_span(_code);
    } else if (_pre_depth > 0 || _code_depth > 0) {
      return;
    } else if (name == "p" || name == "div") {
      request(Break::block);
    } else if (name == "b" || name == "strong") {
      close_emphasis(_bold, "**");
    } else if (name == "i" || name == "em") {
      close_emphasis(_italic, "*");
    } else if (name == "s" || name == "strike" || name == "del") {
      close_emphasis(_strike, "~~");
    } else if (heading_level(name) > 0) {
      end_heading();
    } else if (name == "a") {
      end_link();
    } else if (name == "ol" || name == "ul") {
      end_list();
    } else if (name == "li") {
      end_item();
    } else if (name == "blockquote") {
      end_quote();
    } else {
      table_end_tag(name);
    }
  }

  void on_text(std::string_view text) override {
    if (_skip_depth > 0) return;
    if (_pre_depth > 0 || _code_depth > 0) {
      _code += text;
      return;
    }
    std::size_t i = 0;
    while (i < text.size()) {
      if (is_html_space(text[i])) {
        while (i < text.size() && is_html_space(text[i])) ++i;
        // White space is only noted, never written here. Runs therefore collapse even across tags
        // and text tokens, and a blank with nothing after it on the line disappears.
        _space = true;
        continue;
      }
      const std::size_t start = i;
      while (i < text.size() && !is_html_space(text[i])) ++i;
      write_text(text.substr(start, i - start));
    }
  }

  GfmDocument finish() && {
    // The order runs from inside out: code text is not in the output yet and may belong to an open
    // link, and the link may belong to an open table cell.
    if (_code_depth > 0 || _pre_depth > 0) {
      if (_pre_depth > 0) write_code_block();
      if (_code_depth > 0) write_code_span(_code);
    }
    if (_link_depth > 0) {
      // Nested anchors share one link, so the count is forced to one to let a single call close
      // it.
      _link_depth = 1;
      end_link();
    }
    if (_table) end_table();
    std::string& out = _out;
    std::size_t begin = 0;
    while (begin < out.size() && (out[begin] == '\n' || out[begin] == ' ')) ++begin;
    // Blanks and line feeds are trimmed at both ends and one line feed is added, so an empty note
    // gives just "\n".
    std::size_t end = out.size();
    while (end > begin && (out[end - 1] == '\n' || out[end - 1] == ' ')) --end;
    out = out.substr(begin, end - begin);
    out += '\n';
    return GfmDocument{std::move(out), std::move(_destinations)};
  }

 private:
  // Whether the writer is inside something that holds one line only: a table cell,
  // a heading or a link's text.
  bool inline_only() const { return in_cell() || _heading || _link_depth > 0; }
  bool in_cell() const { return _table && _table->cell_start.has_value(); }

  // Asks for a line break (`hard` for a <br>, which Markdown must mark) or an empty
  // line before the next content.
  void request(Break kind, bool hard = false) {
    // Between cells there is no line to break. Within a cell a break turns into "<br>", but only
    // once the cell holds something; in a heading or link text it shrinks to a blank.
    if (_table && !in_cell()) return;
    if (in_cell()) {
      if (_out.size() > *_table->cell_start) _table->cell_break = true;
      return;
    }
    if (_heading || _link_depth > 0) {
      _space = true;
      return;
    }
    if (kind == Break::block) {
      close_task_item();
      // A paragraph that opens a list item must not ask for an empty line, or "<li><p>a</p>" would
      // be set apart from the item before it.
      if (_fresh_item) kind = Break::line;
    }
    // A weaker request never replaces a stronger one, and repeated ones merge: two "<br>" in a row
    // give one line break. The hard mark survives only while a plain line break is pending.
    if (kind > _break) _break = kind;
    _hard_break = _break == Break::line && hard;
  }

  // Starts the pending line and writes the pending blank and opening delimiters, so
  // that content can follow.
  void begin_content() {
    // Content that stands in a table but outside a cell opens a cell of its own, so its text is
    // not lost.
    if (_table && !in_cell()) start_cell(false);
    if (in_cell()) {
      if (_table->cell_break) {
        _out += "<br>";
        _table->cell_break = false;
        _space = false;
      }
    } else if (_break != Break::none || !_line_open) {
      if (_line_open) {
        // The backslash makes the break visible in Markdown: "a<br>b" becomes "a\" and then "b" on
        // the next line.
        if (_break == Break::line && _hard_break) _out += '\\';
        _out += '\n';
        // This must come before line_prefix(), which marks list markers as written. Until then, an
        // item that is just starting adds no indent to the empty line.
        if (_break == Break::block) _out += blank_line_prefix() + '\n';
      }
      _out += line_prefix();
      _line_open = true;
      _break = Break::none;
      _hard_break = false;
      _space = false;
      _fresh_item = false;
      _after_task = false;
      _at_line_start = true;
    }
    // The blank goes before the opening delimiters, because Markdown does not open emphasis before
    // a blank: "a<b> b</b>" becomes "a **b**". At the start of a line or cell it is dropped.
    if (_space) {
      if (!_at_line_start && !(in_cell() && _out.size() == *_table->cell_start)) _out += ' ';
      _space = false;
    }
    if (!_pending_open.empty()) {
      _out += _pending_open;
      _pending_open.clear();
      _at_line_start = false;
    }
  }

  // Changes state, so it may be called only once for each line written. For an item in a quote it
  // gives "> - " on the first line and ">   " on the following ones.
  std::string line_prefix() {
    std::string prefix;
    for (auto& container : _containers) {
      if (container.quote) {
        prefix += "> ";
      } else if (!container.marker_written) {
        prefix += container.marker;
        container.marker_written = true;
      } else {
        prefix.append(container.marker.size(), ' ');
      }
    }
    return prefix;
  }

  std::string blank_line_prefix() const {
    std::string prefix;
    for (const auto& container : _containers) {
      if (container.quote) {
        prefix += "> ";
      } else if (container.marker_written) {
        prefix.append(container.marker.size(), ' ');
      }
    }
    // Leaves a bare ">" for a quote and nothing at all for a plain list item, so empty lines carry
    // no trailing blanks.
    rtrim_blanks(prefix);
    return prefix;
  }

  void write_raw(std::string_view text) {
    begin_content();
    _out += text;
    _at_line_start = false;
  }

  void write_text(std::string_view word) {
    // begin_content() has to run first, since it may start a new line and so decide which escapes
    // the word needs.
    begin_content();
    _out += escape_word(word, _at_line_start, _heading);
    _at_line_start = false;
  }

  void open_emphasis(int& depth, std::string_view delimiter) {
    // Only the outermost of nested elements writes a delimiter, so "<b><strong>x</strong></b>"
    // gives "**x**" and not four asterisks on each side.
    if (depth++ == 0) _pending_open += delimiter;
  }

  void close_emphasis(int& depth, std::string_view delimiter) {
    if (depth == 0 || --depth > 0) return;
    // A delimiter that is still pending has had no content after it. Taking it back avoids writing
    // an empty "****".
    if (_pending_open.ends_with(delimiter)) {
      _pending_open.resize(_pending_open.size() - delimiter.size());
    } else {
      _out += delimiter;
    }
  }

  void write_placeholder(const HtmlAttributes& attributes) {
    const std::string* hint = find_attribute(attributes, "hint");
    write_raw(ENCRYPTED_PLACEHOLDER);
    if (hint && !trim_space(*hint).empty()) write_raw(" (hint: " + escape_gfm_text(trim_space(*hint)) + ")");
  }

  // Within code, tags are dropped and their text kept; "<br>" becomes a line feed in the buffer.
  void code_start_tag(std::string_view name) {
    if (name == "br") _code += '\n';
    if (name == "pre") ++_pre_depth;
    if (name == "code" && _pre_depth == 0) ++_code_depth;
  }

  void write_code_span(std::string_view content) {
    std::string text = collapse_space(content);
    if (in_cell()) {
      std::string escaped;
      // In a table a pipe splits the cell even inside code, and there "\|" is read as a plain
      // pipe.
      for (const char c : text) escaped += c == '|' ? std::string("\\|") : std::string(1, c);
      text = std::move(escaped);
    }
    if (trim_space(text).empty()) return;
    // For the text "a`b" the longest run is 1, so the fence is two backticks.
    const std::string fence(longest_backtick_run(text) + 1, '`');
    // A backtick at the edge would merge with the fence, and a reader strips one blank from each
    // side when both ends have one. The padding is the blank that gets stripped.
    const bool pad = text.front() == '`' || text.back() == '`' || (text.front() == ' ' && text.back() == ' ');
    write_raw(fence + (pad ? " " : "") + text + (pad ? " " : "") + fence);
  }

  void write_code_block() {
    // Works on a copy and empties the buffer, so that a code element still open around the block
    // does not write the same text again.
    std::string content = _code;
    _code.clear();
    if (inline_only()) return write_code_span(content);
    // HTML ignores a line feed directly after "<pre>".
    if (content.starts_with('\n')) content.erase(0, 1);
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.pop_back();
    const std::string fence(std::max<std::size_t>(3, longest_backtick_run(content) + 1), '`');
    request(Break::block);
    write_raw(fence);
    std::size_t start = 0;
    // Lines are appended directly because code must not be escaped, but each still needs the
    // prefix of its quotes and list items. "a\n\nb" gives "a", an empty line and "b"; after the
    // last piece `start` exceeds the size and the loop ends.
    while (!content.empty() && start <= content.size()) {
      const std::size_t end = std::min(content.find('\n', start), content.size());
      std::string line = content.substr(start, end - start);
      if (line.ends_with('\r')) line.pop_back();
      _out += '\n' + line_prefix() + line;
      start = end + 1;
    }
    _out += '\n' + line_prefix() + fence;
    request(Break::block);
  }

  void start_heading(std::size_t level) {
    if (inline_only()) return;
    // The break must be requested before `_heading` is set, since inside a heading request() only
    // notes a blank. end_heading() clears the flag first for the same reason.
    request(Break::block);
    _pending_open = std::string(level, '#') + ' ';
    _heading = true;
  }

  void end_heading() {
    if (!_heading) return;
    _heading = false;
    // If the "#" marks are still pending, the heading had no content, and nothing is written for
    // it.
    if (_pending_open.starts_with('#')) _pending_open.clear();
    request(Break::block);
  }

  void start_link(const HtmlAttributes& attributes) {
    // Links cannot nest in Markdown, so inner anchors add their text to the outermost link and
    // their own href is ignored.
    if (_link_depth++ > 0) return;
    const std::string* href = find_attribute(attributes, "href");
    _link_href = href ? *href : std::string();
    write_raw("[");
    _link_text_start = _out.size();
  }

  void end_link() {
    if (_link_depth == 0 || --_link_depth > 0) return;
    _pending_open.clear();
    // A link without text would be invisible, so its address serves as the text.
    if (_out.size() == _link_text_start) _out += escape_gfm_text(_link_href);
    _out += "](" + gfm_link_dest(_link_href) + ")";
    // The set receives the URL as the tokenizer gave it, not the escaped form written to the
    // output.
    _destinations.insert(_link_href);
  }

  void write_image(const HtmlAttributes& attributes) {
    const std::string* alt = find_attribute(attributes, "alt");
    const std::string* src = find_attribute(attributes, "src");
    const std::string source = src ? *src : std::string();
    write_raw("![" + escape_gfm_text(alt ? collapse_space(*alt) : std::string()) + "](" + gfm_link_dest(source) +
              ")");
    _destinations.insert(source);
  }

  bool innermost_is_item() const { return !_containers.empty() && !_containers.back().quote; }

  void pop_containers(std::size_t depth) {
    while (_containers.size() > depth) _containers.pop_back();
  }

  void start_list(bool ordered, const HtmlAttributes& attributes) {
    if (inline_only()) return;
    // A task item must be closed first, or the list would count as nested in it and `depth` would
    // include it.
    close_task_item();
    request(innermost_is_item() ? Break::line : Break::block);
    long start = 1;
    if (const std::string* value = find_attribute(attributes, "start")) {
      const std::string_view digits = trim_space(*value);
      // Nine digits is the longest number Markdown accepts for a list item, and it also keeps stol
      // in range. Other values, such as "-3", leave the start at 1.
      if (!digits.empty() && digits.size() <= 9 && std::all_of(digits.begin(), digits.end(), is_ascii_digit)) {
        start = std::stol(std::string(digits));
      }
    }
    _lists.push_back({ordered, start, _containers.size()});
  }

  void end_list() {
    if (inline_only() || _lists.empty()) return;
    pop_containers(_lists.back().depth);
    _lists.pop_back();
    request(innermost_is_item() ? Break::line : Break::block);
  }

  void start_item() {
    if (inline_only()) return request(Break::line);
    close_task_item();
    std::string marker = "- ";
    // An item outside any list closes the stray item before it; otherwise each one would be nested
    // in the last.
    if (_lists.empty() && innermost_is_item()) _containers.pop_back();
    if (!_lists.empty()) {
      pop_containers(_lists.back().depth);
      // The number advances with each item: a list starting at 5 gives "5. " and then "6. ".
      if (_lists.back().ordered) marker = std::to_string(_lists.back().next_number++) + ". ";
    }
    request(Break::line);
    _containers.push_back({false, std::move(marker)});
    _fresh_item = true;
  }

  void end_item() {
    if (inline_only()) return;
    close_task_item();
    if (!_lists.empty()) {
      pop_containers(_lists.back().depth);
    } else if (innermost_is_item()) {
      _containers.pop_back();
    }
    // An empty item never reaches begin_content(), so its flag would otherwise pass to the next
    // block and cost it the empty line.
    _fresh_item = false;
    request(Break::line);
  }

  void start_quote() {
    if (inline_only()) return;
    request(Break::block);
    _containers.push_back({true, ""});
  }

  void end_quote() {
    if (inline_only()) return;
    close_task_item();
    const auto quote = std::find_if(_containers.rbegin(), _containers.rend(), [](const Container& c) { return c.quote; });
    if (quote == _containers.rend()) return;
    _fresh_item = false;
    // The distance to rend() is the quote's position counted from 1, so one less is the depth
    // below it. With item, quote, item on the stack the distance is 2, and popping to 1 leaves the
    // outer item.
    pop_containers(static_cast<std::size_t>(_containers.rend() - quote) - 1);
    request(Break::block);
  }

  void write_rule() {
    if (inline_only()) return;
    // The empty line is needed: "---" right below text would make that text a heading.
    request(Break::block);
    write_raw("---");
    request(Break::block);
  }

  void write_task_box(const HtmlAttributes& attributes) {
    const std::string* checked_value = find_attribute(attributes, "checked");
    const bool checked = checked_value && ascii_lower_copy(trim_space(*checked_value)) == "true";
    // Task boxes work only at the start of a list item, so a cell gets a box character and other
    // one-line places get brackets escaped to show as text.
    if (in_cell()) return write_raw(checked ? "\xE2\x98\x91 " : "\xE2\x98\x90 ");
    if (inline_only()) return write_raw(checked ? "\\[x\\] " : "\\[ \\] ");
    const bool fresh = _fresh_item && innermost_is_item();
    if (!fresh) {
      close_task_item();
      // Tasks in neighbouring blocks form one tight list: the empty line asked for between them is
      // reduced to a line break, giving "- [ ] a" directly followed by "- [ ] b".
      if (_after_task && _break == Break::block) {
        _break = Break::line;
        _hard_break = false;
      } else {
        request(Break::block);
      }
      _containers.push_back({false, "- ", false, true});
    }
    write_raw(checked ? "[x] " : "[ ] ");
    // The box already ends in a blank, so one before the text is dropped, and the text is escaped
    // as at a line start because it begins the item's content.
    _at_line_start = true;
  }

  void close_task_item() {
    if (_containers.empty() || !_containers.back().task) return;
    _containers.pop_back();
    _after_task = true;
  }

  static std::string ascii_lower_copy(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }

  // Tables: the cells are written into the output like any text and cut out again
  // when they end; the table is written whole at its end tag.
  void table_start_tag(std::string_view name) {
    if (name == "table") {
      if (_table) {
        ++_table->nested;
        return request(Break::line);
      }
      // No table can stand in one line, so here its tags are ignored and only the text of its
      // cells remains.
      if (_heading || _link_depth > 0) return;
      close_task_item();
      request(Break::block);
      _table.emplace();
      // The break requested above stays pending while cells are written, so nothing of the table's
      // surroundings lies beyond this position.
      _table->out_start = _out.size();
    } else if (!_table || _table->nested > 0) {
      if (_table && (name == "tr" || name == "td" || name == "th")) request(Break::line);
    } else if (name == "tr") {
      finish_cell();
      _table->rows.emplace_back();
      // A row counts as a header until finish_cell() meets a td in it.
      _table->header_rows.push_back(true);
    } else if (name == "td" || name == "th") {
      start_cell(name == "th");
    }
  }

  void table_end_tag(std::string_view name) {
    if (!_table) return;
    if (name == "table") {
      if (_table->nested > 0) {
        --_table->nested;
        return request(Break::line);
      }
      end_table();
    } else if (_table->nested == 0 && (name == "td" || name == "th" || name == "tr")) {
      finish_cell();
    }
  }

  void start_cell(bool header) {
    // Closes a cell whose end tag is missing; a cell without a row gets one below.
    finish_cell();
    if (_table->rows.empty()) {
      _table->rows.emplace_back();
      _table->header_rows.push_back(true);
    }
    _table->cell_start = _out.size();
    _table->cell_is_header = header;
    _table->cell_break = false;
    _space = false;
  }

  void finish_cell() {
    if (!in_cell()) return;
    _pending_open.clear();
    // The text has to be copied before the output is cut back, as the view points into it.
    const std::string cell(trim_space(std::string_view(_out).substr(*_table->cell_start)));
    _out.resize(*_table->cell_start);
    _table->rows.back().push_back(cell);
    if (!_table->cell_is_header) _table->header_rows.back() = false;
    _table->cell_start.reset();
    _space = false;
  }

  void end_table() {
    finish_cell();
    TableState table = std::move(*_table);
    // The table must be gone before anything is written: while it is set, request() would do
    // nothing and write_raw() would open a new cell.
    _table.reset();
    _out.resize(table.out_start);
    std::vector<std::vector<std::string>> rows;
    std::optional<std::size_t> header;  // the first row of th cells
    std::size_t columns = 0;
    for (std::size_t i = 0; i < table.rows.size(); ++i) {
      if (table.rows[i].empty()) continue;
      // The index refers to `rows`, which leaves out empty rows, and not to `table.rows`.
      if (!header && table.header_rows[i]) header = rows.size();
      columns = std::max(columns, table.rows[i].size());
      rows.push_back(std::move(table.rows[i]));
    }
    if (rows.empty()) return request(Break::block);
    // The header is the first row of th cells, else the first row.
    const auto first = rows.begin() + static_cast<std::ptrdiff_t>(header.value_or(0));
    // Moves the header row to the top and keeps the others in order: a, H, b becomes H, a, b.
    std::rotate(rows.begin(), first, first + 1);
    request(Break::block);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      std::string line = "|";
      for (std::size_t c = 0; c < columns; ++c) {
        line += ' ';
        // Rows shorter than the widest one are filled up with empty cells.
        if (c < rows[i].size()) line += rows[i][c];
        line += " |";
      }
      write_line(line);
      if (i == 0) {
        std::string separator = "|";
        for (std::size_t c = 0; c < columns; ++c) separator += " --- |";
        write_line(separator);
      }
    }
    request(Break::block);
  }

  void write_line(std::string_view line) {
    // Does not weaken the block break requested before the first row, so that row keeps its empty
    // line and the others follow directly, as a table requires.
    request(Break::line);
    write_raw(line);
  }

  std::string _out;
  std::set<std::string, std::less<>> _destinations;
  std::vector<Container> _containers;
  std::vector<ListState> _lists;
  std::optional<TableState> _table;
  Break _break = Break::none;
  bool _hard_break = false;       // the pending line break is a <br>
  bool _line_open = false;        // a line has been started
  bool _at_line_start = false;    // nothing written on the line after its prefix
  bool _space = false;            // a blank is due before the next content
  bool _fresh_item = false;       // a list item has begun and holds nothing yet
  bool _after_task = false;       // the last block was a task item
  std::string _pending_open;      // opening delimiters waiting for their content
  int _bold = 0;
  int _italic = 0;
  int _strike = 0;
  bool _heading = false;
  int _link_depth = 0;
  std::string _link_href;
  std::size_t _link_text_start = 0;
  int _code_depth = 0;
  int _pre_depth = 0;
  std::string _code;              // the text of the open code span or block
  std::string _skip_name;         // script, style or en-crypt, left out with its content
  int _skip_depth = 0;
};

}  // namespace

GfmDocument html_to_gfm(std::string_view html, const LocalLinks& links) {
  GfmWriter writer(html.size());
  tokenize_html_with_links(html, links, writer);
  return std::move(writer).finish();
}

// For text placed inside a line, such as image descriptions: nothing is escaped for a line start,
// and line breaks become blanks so that they cannot split the construct.
std::string escape_gfm_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view escape = escape_of(text, i);
    if (escape.empty() && (text[i] == '\n' || text[i] == '\r')) {
      out += ' ';
    } else if (escape.empty()) {
      out += text[i];
    } else {
      out += escape;
    }
  }
  return out;
}

std::string gfm_link_dest(std::string_view url) {
  std::string escaped;
  bool bracket = false;
  for (const char c : url) {
    if (c == '|') {
      // Percent-encoded because a bare pipe would end a table cell. Line breaks are encoded as
      // well, since a destination may not contain them even in angle brackets.
      escaped += "%7C";
    } else if (c == '\n' || c == '\r') {
      escaped += c == '\n' ? "%0A" : "%0D";
    } else if (c == '<' || c == '>' || c == '\\') {
      bracket = true;
      escaped += '\\';
      escaped += c;
    } else {
      // These characters are valid only within angle brackets, or, for round brackets, when
      // balanced: "a (1).png" becomes "<a (1).png>". An empty URL stays empty.
      bracket = bracket || c == '(' || c == ')' || c == ' ' || static_cast<unsigned char>(c) < 0x20;
      escaped += c;
    }
  }
  if (!bracket && contains_space(escaped)) bracket = true;
  return bracket ? "<" + escaped + ">" : escaped;
}

}  // namespace varnholt
