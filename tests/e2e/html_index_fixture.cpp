// Writes an HTML export tree of 45 notes in two stacks and its index page, for the
// browser test of the index. Usage: e2e_html_index_fixture <directory>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "varnholt/export/export_file_util.h"
#include "varnholt/export/html_index.h"
#include "varnholt/export/note_html_render.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace varnholt;

struct FixtureNote {
  std::string stack;
  std::string notebook;
  std::string file_stem;
  std::string title;
  std::vector<std::string> tags;
};

std::string two_digits(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// Work/Projects 20, Work/Meetings 10, Personal/Home 15.
std::vector<FixtureNote> fixture_notes() {
  std::vector<FixtureNote> notes;
  for (int i = 1; i <= 20; ++i) {
    std::vector<std::string> tags{"Work"};
    if (i % 5 == 0) tags.push_back("urgent");
    notes.push_back({"Work", "Projects", "Project " + two_digits(i), "Project " + two_digits(i), tags});
  }
  for (int i = 1; i <= 10; ++i) {
    std::vector<std::string> tags{"meeting"};
    if (i == 3) tags = {"Homework", "Urgent-ish"};
    notes.push_back({"Work", "Meetings", "Meeting " + two_digits(i), "Meeting " + two_digits(i), tags});
  }
  for (int i = 1; i <= 12; ++i) {
    notes.push_back({"Personal", "Home", "Chore " + two_digits(i), "Chore " + two_digits(i), {"home"}});
  }
  notes.push_back({"Personal", "Home", "Errand", "Urgent errand", {"urgent"}});
  notes.push_back({"Personal", "Home", "Tagged", "Many tags", {"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8"}});
  notes.push_back({"Personal", "Home", "__script__script_alert(1)__script_",
                   "</script><script>alert(1)</script>", {"home"}});
  return notes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  fs::remove_all(root);
  ordered_json manifest = ordered_json::object();
  const std::int64_t day_ms = 86'400'000;
  std::int64_t created_ts = 1'700'000'000'000;
  for (const auto& note : fixture_notes()) {
    created_ts += day_ms;
    const fs::path relative = fs::path("Notebooks") / note.stack / note.notebook / (note.file_stem + ".html");
    const std::string date = "2023-" + two_digits(static_cast<int>((created_ts / day_ms) % 12) + 1) + "-" +
                             two_digits(static_cast<int>((created_ts / day_ms) % 28) + 1);
    const NotePageInfo info{note.title, note.notebook, note.stack, note.tags, date};
    fs::create_directories((root / relative).parent_path());
    write_file_atomically(root / relative, render_note_page(info, "<div>Body of " + note.title + "</div>", {}));
    manifest[relative.generic_string()] = {{"title", note.title},       {"created", date},
                                           {"created_ts", created_ts},   {"tags", note.tags},
                                           {"notebook_name", note.notebook}, {"notebook_stack", note.stack}};
  }
  const auto index = write_html_index(root, manifest);
  if (!index) {
    std::fprintf(stderr, "no index written\n");
    return 1;
  }
  std::printf("%s\n", index->c_str());
  return 0;
}
