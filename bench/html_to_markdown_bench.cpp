// Times the HTML-to-Markdown conversion alone over generated note content of a given
// size, and the ENML-to-HTML step before it, and prints both per MB of content.
// Usage: html_to_markdown_bench [content MB (default 16)] [repetitions (default 5)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "varnholt/export/html_to_markdown.h"
#include "varnholt/export/note_html_render.h"

namespace {

// One block of the markup notes typically hold: paragraphs with emphasis, links,
// lists, a code block, character references and an attachment.
std::string note_block(int n) {
  const std::string i = std::to_string(n);
  return "<div>Paragraph " + i + " with <b>bold</b>, <i>italic</i> and <a href=\"https://example.test/page/" + i +
         "?q=a&amp;b=c\">a link</a> &amp; an entity&nbsp;&mdash; text.</div>"
         "<div><br/></div><h2>Section " + i + "</h2>"
         "<ul><li>first item</li><li>second <code>code</code></li></ul>"
         "<ol><li>one</li><li>two <a href=\"file name " + i + ".txt\">spaced</a></li></ol>"
         "<pre><code>for (int i = 0; i &lt; n; ++i) {}\n</code></pre>"
         "<table><tr><td>cell</td><td>" + i + "</td></tr></table>"
         "<en-media type=\"image/png\" hash=\"5a112233445566778899aabbccddeeff\"/>"
         "<p style=\"color: #333\">Plain text of some length to look like a note that people write, " + i + ".</p>\n";
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const double target_mb = argc > 1 ? std::atof(argv[1]) : 16.0;
  const int repetitions = argc > 2 ? std::atoi(argv[2]) : 5;
  std::string content = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<en-note>";
  for (int n = 0; content.size() < target_mb * 1e6; ++n) content += note_block(n);
  content += "</en-note>";
  const varnholt::AssetPathMap assets{{"5a112233445566778899aabbccddeeff", "../../images/5a112233_01_shot.png"}};

  double best_fragment = 1e300;
  double best_markdown = 1e300;
  std::size_t markdown_bytes = 0;
  for (int r = 0; r < repetitions; ++r) {
    auto start = std::chrono::steady_clock::now();
    const std::string fragment = varnholt::enml_to_html_body(content, assets);
    best_fragment = std::min(best_fragment, seconds_since(start));
    start = std::chrono::steady_clock::now();
    const std::string markdown = varnholt::html_to_markdown(fragment);
    best_markdown = std::min(best_markdown, seconds_since(start));
    markdown_bytes = markdown.size();
  }
  const double mb = content.size() / 1e6;
  std::printf("note content: %.1f MB in one note, best of %d runs\n", mb, repetitions);
  std::printf("ENML to HTML fragment: %.1f ms per MB (%.1f MB/s)\n", best_fragment * 1e3 / mb, mb / best_fragment);
  std::printf("HTML to Markdown:      %.1f ms per MB (%.1f MB/s), %.1f MB of Markdown\n", best_markdown * 1e3 / mb,
              mb / best_markdown, markdown_bytes / 1e6);
  return 0;
}
