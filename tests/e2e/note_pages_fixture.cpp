// Exports the notes of the browser test of note pages as HTML: one note full of hostile
// markup, one with checklists, tasks and encrypted text, one with remote styles and fonts. Usage: e2e_note_pages_fixture <directory>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Types_types.h"
#include "varnholt/common/base64.h"
#include "varnholt/export/note_content_exporter.h"
#include "varnholt/model/evernote_types.h"

namespace {

namespace fs = std::filesystem;
using namespace varnholt;

// Every way a note could try to run script or change the page, each setting
// window.__pwned or calling alert when it works.
constexpr const char* HOSTILE_BODY =
    "<div id=\"marker\">Hostile note body</div>"
    "<script>document.title='pwned';window.__pwned=1;alert(1)</script>"
    "<img id=\"badimg\" src=\"missing.png\" onerror=\"window.__pwned=2;alert(2)\"/>"
    "<svg><script>window.__pwned=3</script><circle r=\"5\" onload=\"window.__pwned=3\"/></svg>"
    "<iframe srcdoc=\"&lt;script&gt;parent.__pwned=4;parent.alert(4)&lt;/script&gt;\"></iframe>"
    "<a id=\"jslink\" href=\"javascript:window.__pwned=5;alert(5)\">javascript link</a>"
    "<a id=\"jslink2\" href=\" JaVaScRiPt:window.__pwned=5\">spaced link</a>"
    "<div id=\"hover\" onmouseover=\"window.__pwned=6\">hover me</div>"
    "<object data=\"data:text/html,&lt;script&gt;parent.__pwned=7&lt;/script&gt;\"></object>"
    "<embed src=\"data:text/html,&lt;script&gt;parent.__pwned=8&lt;/script&gt;\"/>"
    "<meta http-equiv=\"refresh\" content=\"0;url=javascript:window.__pwned=9\"/>"
    "<base href=\"https://example.invalid/\"/>"
    "<a id=\"datalink\" href=\"data:text/html,&lt;script&gt;alert(11)&lt;/script&gt;\">data link</a>"
    "<form action=\"javascript:window.__pwned=12\"><button id=\"formbutton\">go</button></form>"
    "<details open=\"open\" ontoggle=\"window.__pwned=13\"><summary>more</summary>x</details>"
    "<div>&lt;script&gt;alert(14)&lt;/script&gt; stays text</div>";

constexpr const char* CHECKLIST_BODY =
    "<div><en-todo checked=\"true\"/>Done thing</div><div><en-todo checked=\"false\"/>Open thing</div>"
    "<div>Secret: <en-crypt hint=\"pet\" cipher=\"AES\" length=\"128\">U2FsdGVkX1CIPHERTEXT==</en-crypt></div>";

// A style sheet that reaches out for another style sheet and a font elsewhere (each
// request would tell a server where and when the page is read), an inline style, and an
// image of the note's own.
constexpr const char* STYLED_BODY =
    "<style>@import url(\"https://example.invalid/remote.css\");"
    "@font-face { font-family: Remote; src: url(\"https://example.invalid/remote.woff2\"); }"
    "#styled { font-family: Remote, sans-serif; }</style>"
    "<div id=\"styled\" style=\"color: rgb(1, 2, 3)\">Styled text</div>"
    "<en-media type=\"image/png\" hash=\"0102030405060708090a0b0c0d0e0f10\"/>";
// A PNG of one pixel.
constexpr const char* PIXEL_PNG_BASE64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";

evernote::edam::Note make_note(const std::string& guid, const std::string& title, const std::string& body) {
  evernote::edam::Note note;
  note.__set_guid(guid);
  note.__set_title(title);
  note.__set_created(1'700'000'000'000);
  note.__set_updated(1'700'086'400'000);
  note.__set_tagNames({"e2e"});
  note.__set_content("<en-note>" + body + "</en-note>");
  return note;
}

evernote::edam::Note make_styled_note() {
  evernote::edam::Note note = make_note("e2e-styled", "Styled", STYLED_BODY);
  evernote::edam::Resource image;
  image.__set_mime("image/png");
  evernote::edam::Data data;
  data.__set_body(*base64_decode(PIXEL_PNG_BASE64));
  data.__set_bodyHash(std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 16));
  image.__set_data(data);
  note.__set_resources({image});
  return note;
}

Task make_task(const std::string& id, const std::string& label, bool done) {
  Task task{id};
  task.label = label;
  task.status = done ? "completed" : "open";
  return task;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  fs::remove_all(root);
  NoteContentExporter exporter(root, ContentFormat::html, false, false);
  exporter.export_note(make_note("e2e-hostile", "Hostile", HOSTILE_BODY), "Pages", std::nullopt);
  exporter.export_note_with_tasks(make_note("e2e-checklist", "Checklist", CHECKLIST_BODY), "Pages", std::nullopt,
                                  {make_task("t1", "Task done", true), make_task("t2", "Task open", false)});
  exporter.export_note(make_styled_note(), "Pages", std::nullopt);
  if (!exporter.write_html_index()) {
    std::fprintf(stderr, "no index written\n");
    return 1;
  }
  std::printf("%s\n", root.c_str());
  return 0;
}
