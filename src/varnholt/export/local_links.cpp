// Finds the note links in a page and swaps them for local URLs, using the HTML tokenizer for both
// jobs. One handler gathers the GUIDs; the other stands between the tokenizer and the real handler
// and changes only the `href` of `a` elements. Both recognise a link through note_link_target, so
// they agree on what counts as one. The define must precede pcre2.h, which uses it to choose its
// 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "varnholt/export/local_links.h"

#include <pcre2.h>

#include "varnholt/export/note_link.h"
#include "varnholt/export/pcre_pattern.h"

namespace varnholt {
namespace {

// Every form that note_link_target accepts holds one of these: most notes hold none and
// are never tokenized here.
const PcrePattern& note_link_hint_pattern() {
  // Built on the first call and shared by all later ones.
  static const PcrePattern pattern(R"(evernote:|/shard/|home\.action)", PCRE2_CASELESS);
  return pattern;
}

class NoteLinkCollector : public HtmlTokenHandler {
 public:
  // "<a/>" arrives here too, through the default on_empty_element_tag. Several links to one note
  // leave a single entry in the set.
  void on_start_tag(std::string_view name, const HtmlAttributes& attributes) override {
    if (name != "a") return;
    for (const auto& attribute : attributes) {
      if (attribute.name != "href") continue;
      if (auto guid = note_link_target(attribute.value)) _guids.insert(std::move(*guid));
    }
  }
  void on_end_tag(std::string_view) override {}
  void on_text(std::string_view) override {}

  std::set<std::string> take() && { return std::move(_guids); }

 private:
  std::set<std::string> _guids;
};

// Hands every token on to `inner`, the links of `a` elements made local on the way.
class LocalLinkRewriter : public HtmlTokenHandler {
 public:
  LocalLinkRewriter(const LocalLinks& links, HtmlTokenHandler& inner) : _links(links), _inner(inner) {}

  void on_start_tag(std::string_view name, const HtmlAttributes& attributes) override {
    if (name == "a") return _inner.on_start_tag(name, rewritten(attributes));
    _inner.on_start_tag(name, attributes);
  }
  // Overridden because the default would split the tag in two, and `inner` could no longer tell
  // "<br/>" from "<br></br>".
  void on_empty_element_tag(std::string_view name, const HtmlAttributes& attributes) override {
    if (name == "a") return _inner.on_empty_element_tag(name, rewritten(attributes));
    _inner.on_empty_element_tag(name, attributes);
  }
  void on_end_tag(std::string_view name) override { _inner.on_end_tag(name); }
  void on_text(std::string_view text) override { _inner.on_text(text); }

 private:
  // Works on its own copy, since the tokenizer's attributes are const.
  HtmlAttributes rewritten(HtmlAttributes attributes) const {
    for (auto& attribute : attributes) {
      if (attribute.name != "href") continue;
      const auto guid = note_link_target(attribute.value);
      if (!guid) continue;
      const auto found = _links.find(*guid);
      if (found != _links.end() && !found->second.empty()) attribute.value = found->second;
    }
    return attributes;
  }

  // Both references are only borrowed, so the map and the inner handler must outlive the rewriter.
  const LocalLinks& _links;
  HtmlTokenHandler& _inner;
};

}  // namespace

std::set<std::string> find_note_links(std::string_view html) {
  if (!note_link_hint_pattern().search(html)) return {};
  NoteLinkCollector collector;
  tokenize_html(html, collector);
  return std::move(collector).take();
}

void tokenize_html_with_links(std::string_view html, const LocalLinks& links, HtmlTokenHandler& handler) {
  if (links.empty()) return tokenize_html(html, handler);
  LocalLinkRewriter rewriter(links, handler);
  tokenize_html(html, rewriter);
}

}  // namespace varnholt
