// `varnholt export --only-modified` run again and again over one folder: an export that
// is kept up to date holds one file per notebook and one copy per attachment, however
// many runs it has seen.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../support/export_command.h"
#include "../support/file_fixtures.h"
#include "../support/line_search.h"
#include "../support/resource_fixtures.h"
#include "../support/storage_fixtures.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;
namespace edam = evernote::edam;
using testing::CommandResult;
using testing::contains;
using testing::list_files;
using testing::log_lines;
using testing::make_database;
using testing::make_note;
using testing::make_notebook;
using testing::make_resource;
using testing::read_tree;
using testing::run_export;
using testing::TempDir;

// An own notebook "Recipes" and a linked notebook of the same name, neither in a stack,
// and a stacked notebook of that name too.
void fill_same_names(const fs::path& path) {
  SqliteStorage storage = make_database(path);
  edam::Notebook stacked = make_notebook("nb-stacked", "Recipes");
  stacked.__set_stack("Kitchen");
  // As a sync stores them: the linked notebook's own notebook row, and the link to it.
  const edam::Notebook linked = make_notebook("nb-linked", "Recipes");
  storage.notebooks().add_notebooks({make_notebook("nb-own", "Recipes"), stacked, linked});
  edam::LinkedNotebook link;
  link.__set_guid("link-1");
  link.__set_shareName("Recipes");
  storage.notebooks().add_linked_notebook(link, linked);
  storage.notes().add_note(make_note("n-own", "Soup", "nb-own"));
  storage.notes().add_note(make_note("n-linked", "Bread", "nb-linked"));
  storage.notes().add_note(make_note("n-stacked", "Cake", "nb-stacked"));
}

TEST(ExportConvergence, SameNamedNotebooksKeepTheirFilesFromRunToRun) {
  TempDir dir;
  fill_same_names(dir / "names.db");
  const fs::path out = dir / "out";
  const std::vector<std::string> flags = {"--only-modified", "--no-export-date"};
  const CommandResult first = run_export(dir / "names.db", out, flags);
  ASSERT_EQ(first.exit_status, 0) << first.stderr_text;
  const auto tree = read_tree(out);
  EXPECT_EQ(list_files(out).size(), 4u) << ::testing::PrintToString(list_files(out));  // three notebooks, the state

  for (int run = 2; run <= 3; ++run) {
    const CommandResult again = run_export(dir / "names.db", out, flags);
    ASSERT_EQ(again.exit_status, 0) << again.stderr_text;
    EXPECT_TRUE(contains(log_lines(again.stderr_text), "INFO: ENEX export summary: files_written=0, notes_exported=0, "
                                                       "files_skipped_unchanged=3, empty_batches_skipped=0"))
        << "run " << run << "\n" << again.stderr_text;
    EXPECT_EQ(read_tree(out), tree) << "run " << run;
  }
  // Each notebook's notes are in a file of their own.
  std::map<std::string, int> files_with;
  for (const auto& [file, content] : tree) {
    for (const char* title : {"Soup", "Bread", "Cake"}) {
      if (content.find(std::string("<title>") + title + "</title>") != std::string::npos) ++files_with[title];
    }
  }
  EXPECT_EQ(files_with, (std::map<std::string, int>{{"Bread", 1}, {"Cake", 1}, {"Soup", 1}}));
}

// A note whose attachment (a PDF or an image) changes or goes away.
struct AttachmentChange {
  std::string mime;
  std::string folder;  // of the copies in the Markdown and HTML trees
};

void PrintTo(const AttachmentChange& change, std::ostream* out) { *out << change.mime; }

class AttachmentCopies : public ::testing::TestWithParam<AttachmentChange> {
 protected:
  // Stores the note "Doc" with one resource `body` (none when empty), as a sync of a
  // changed note would.
  void store_note(const std::string& body, std::int64_t updated) {
    SqliteStorage storage(database());
    edam::Note note = make_note("7c0ffee0-doc", "Doc", "nb-1");
    note.__set_updated(updated);
    if (!body.empty()) {
      // A stand-in for the MD5 of the body: it differs with every body, as the service's does.
      const std::string hash = body.front() + std::string(15, '\x11');
      note.__set_resources({make_resource(body, GetParam().mime, "file", hash)});
    }
    storage.notes().add_note(note);
  }

  fs::path database() const { return _dir / "doc.db"; }

  void export_only_modified() {
    const CommandResult result = run_export(database(), _dir / "out", {"--only-modified", "--export-md", "--export-html"});
    ASSERT_EQ(result.exit_status, 0) << result.stderr_text;
  }

  // The copies in the folder of the resource, in both trees.
  std::map<std::string, std::set<std::string>> copies() const {
    return {{"md", testing::files_in(_dir / "out_md" / GetParam().folder)},
            {"html", testing::files_in(_dir / "out_html" / GetParam().folder)}};
  }

  TempDir _dir;
};

TEST_P(AttachmentCopies, AChangedAttachmentLeavesOneCopyAndADeletedOneNone) {
  {
    SqliteStorage storage = make_database(database());
    storage.notebooks().add_notebooks({make_notebook("nb-1", "Docs")});
  }
  std::int64_t updated = 1700000001000;
  for (const std::string body : {"A first version", "B second version", "C third version"}) {
    store_note(body, updated += 1000);
    export_only_modified();
    const auto found = copies();
    for (const auto& [tree, files] : found) {
      ASSERT_EQ(files.size(), 1u) << tree << " after " << body << ": " << ::testing::PrintToString(files);
      const std::string copy = (_dir / ("out_" + tree) / GetParam().folder / *files.begin()).string();
      EXPECT_EQ(testing::read_text(copy), body) << tree;
    }
  }
  store_note("", updated += 1000);
  export_only_modified();
  EXPECT_EQ(copies(), (std::map<std::string, std::set<std::string>>{{"md", {}}, {"html", {}}}));
}

INSTANTIATE_TEST_SUITE_P(ByKind, AttachmentCopies,
                         ::testing::Values(AttachmentChange{"application/pdf", "attachments"},
                                           AttachmentChange{"image/png", "images"}),
                         [](const auto& info) { return info.param.folder; });

}  // namespace
}  // namespace varnholt
