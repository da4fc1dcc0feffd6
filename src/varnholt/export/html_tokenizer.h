#pragma once
// A tolerant HTML tokenizer: reports start tags, end tags and text of any markup,
// well-formed or not, and never fails.

#include <string>
#include <string_view>
#include <vector>

namespace varnholt {

struct HtmlAttribute {
  std::string name;   // lower case
  std::string value;  // character references resolved; empty when written without value
};
using HtmlAttributes = std::vector<HtmlAttribute>;

// The value of the first attribute called `name`, or nullptr.
const std::string* find_attribute(const HtmlAttributes& attributes, std::string_view name);

// Receives the tokens in document order.
class HtmlTokenHandler {
 public:
  virtual ~HtmlTokenHandler() = default;
  // `name` is lower case.
  virtual void on_start_tag(std::string_view name, const HtmlAttributes& attributes) = 0;
  virtual void on_end_tag(std::string_view name) = 0;
  // An empty-element tag ("<br/>"); by default reported as its start tag followed at
  // once by its end tag, for handlers that need not tell it from "<br></br>".
  virtual void on_empty_element_tag(std::string_view name, const HtmlAttributes& attributes) {
    on_start_tag(name, attributes);
    on_end_tag(name);
  }
  // Text with character references resolved; the content of script and style
  // elements is reported as it stands. Runs of text may arrive in several pieces.
  virtual void on_text(std::string_view text) = 0;
};

// Tokenizes `html` from start to end. Comments, declarations and processing
// instructions are dropped; a tag left open at the end of input is reported as text.
void tokenize_html(std::string_view html, HtmlTokenHandler& handler);

// Resolves decimal, hexadecimal and named character references the way browsers
// read them in text; unknown references stay as written.
std::string unescape_html(std::string_view text);

}  // namespace varnholt
