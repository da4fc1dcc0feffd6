// Notebook and tag filters of `export` and `manage list`: a name that matches nothing is
// named with the nearest real names, and filters that select no note end the command
// with status 1 before anything is written.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "../support/export_command.h"
#include "../support/file_fixtures.h"
#include "../support/line_search.h"
#include "../support/storage_fixtures.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;
using testing::CommandResult;
using testing::contains;
using testing::list_files;
using testing::log_lines;
using testing::TempDir;
using Lines = std::vector<std::string>;

// Journal (tagged urgent and home), Jokes (untagged), an empty notebook Archive, and a
// trashed note tagged old.
void fill_filter_sample(const fs::path& path) {
  // Being local, the storage is gone by the time the test runs the first command on this file.
  SqliteStorage storage = testing::make_database(path);
  storage.notebooks().add_notebooks({testing::make_notebook("nb-j", "Journal"), testing::make_notebook("nb-k", "Jokes"),
                                     testing::make_notebook("nb-a", "Archive")});
  evernote::edam::Note tagged = testing::make_note("n1", "Monday", "nb-j");
  // The tag is stored in lower case, so that the filter "Home" can miss it by case alone.
  tagged.__set_tagNames({"urgent", "home"});
  storage.notes().add_note(tagged);
  storage.notes().add_note(testing::make_note("n2", "Pun", "nb-k"));
  // The tag "old" occurs on this inactive note only. A filter on it names a known tag and gives no
  // warning, yet selects nothing unless the trash is included.
  evernote::edam::Note trashed = testing::make_note("n3", "Gone", "nb-k", false);
  trashed.__set_tagNames({"old"});
  storage.notes().add_note(trashed);
}

// Export and list fail for the same reason but end their message differently, so each has its own
// constant.
const std::string NOTHING_EXPORTED =
    "CRITICAL: No stored note matches the notebook and tag filters; nothing was exported.";
const std::string NOTHING_LISTED = "CRITICAL: No stored note matches the notebook and tag filters; nothing to list.";

TEST(NoteFilters, MisspeltNamesAndEmptySelections) {
  TempDir dir;
  const fs::path db = dir / "filters.db";
  fill_filter_sample(db);
  // One command with its expected outcome. The list of files is compared only for exports that
  // succeed; a failing case must leave no output folder at all.
  struct Case {
    std::string name;
    std::vector<std::string> args;  // after "-d <db>"; export cases get the output folder
    bool is_export;
    int status;
    Lines expected_lines;  // each must be among the log lines
    std::set<std::string> files;
  };
  // The cases separate two reasons for an empty selection: an unknown name, which brings a warning
  // before the error, and known names that select no note, where only the error is listed. A
  // suggestion appears only for a near name: "Jurnal" lacks one letter of "Journal", while
  // "Zzzzzzzzzz" resembles nothing.
  const std::vector<Case> cases = {
      {"misspelt notebook alone",
       {"-n", "Jurnal"},
       true,
       1,
       {"WARNING: Notebook 'Jurnal' not found in database. Closest existing names: 'Journal'.",
        NOTHING_EXPORTED},
       {}},
      {"misspelt tag alone",
       {"-t", "urgnt"},
       true,
       1,
       {"WARNING: Tag 'urgnt' not found in database. Closest existing names: 'urgent'.", NOTHING_EXPORTED},
       {}},
      {"tag named in another case",
       {"-t", "Home"},
       true,
       1,
       {"WARNING: Tag 'Home' not found in database. Closest existing names: 'home'.", NOTHING_EXPORTED},
       {}},
      {"name far from every name",
       {"-n", "Zzzzzzzzzz"},
       true,
       1,
       {"WARNING: Notebook 'Zzzzzzzzzz' not found in database.", NOTHING_EXPORTED},
       {}},
      {"existing tag outside the chosen notebook",
       {"-n", "Jokes", "-t", "urgent"},
       true,
       1,
       {NOTHING_EXPORTED},
       {}},
      {"tag only in the trash, trash left out",
       {"-t", "old"},
       true,
       1,
       {NOTHING_EXPORTED},
       {}},
      {"existing notebook without notes",
       {"-n", "Archive"},
       true,
       1,
       {NOTHING_EXPORTED},
       {}},
      {"one good and one misspelt name still export",
       {"-n", "Journal", "-n", "Jurnal", "-t", "urgnt", "-t", "urgent"},
       true,
       0,
       {"WARNING: Notebook 'Jurnal' not found in database. Closest existing names: 'Journal'.",
        "WARNING: Tag 'urgnt' not found in database. Closest existing names: 'urgent'.",
        "INFO: All notes have been exported!"},
       {"Journal.enex"}},
      {"tag only in the trash, trash included",
       {"-t", "old", "--include-trash"},
       true,
       0,
       {"INFO: All notes have been exported!"},
       {"Trash.enex"}},
      {"list a misspelt notebook", {"-n", "Jurnal"}, false, 1,
       {"WARNING: Notebook 'Jurnal' not found in database. Closest existing names: 'Journal'.",
        NOTHING_LISTED},
       {}},
      {"list an empty notebook", {"-n", "Archive"}, false, 1, {NOTHING_LISTED}, {}},
      {"list a notebook", {"-n", "Jokes"}, false, 0, {"INFO: - 'Pun'"}, {}},
  };
  for (const Case& c : cases) {
    const fs::path out = dir / "out";
    // All cases share one output path. Without this removal, files of a successful export would
    // break the check for a missing folder in a later case or add to its file list.
    fs::remove_all(out);
    CommandResult result;
    if (c.is_export) {
      result = testing::run_export(db, out, c.args);
    } else {
      // Listing writes no files, so these cases pass no output path and the database option is
      // placed here by hand.
      std::vector<std::string> args = {"manage", "list", "-d", db.string()};
      args.insert(args.end(), c.args.begin(), c.args.end());
      result = testing::run_varnholt(args);
    }
    EXPECT_EQ(result.exit_status, c.status) << c.name << "\n" << result.stderr_text;
    const Lines lines = log_lines(result.stderr_text);
    // Only the presence of the lines is checked; other log lines and their order are left open.
    for (const std::string& line : c.expected_lines) EXPECT_TRUE(contains(lines, line)) << c.name << ": " << line;
    if (c.status == 1) {
      // Searching backwards from position 0 can match only at the start, so this tests whether the
      // last line begins with the prefix.
      EXPECT_EQ(lines.back().rfind("CRITICAL: ", 0), 0u) << c.name;
      EXPECT_FALSE(fs::exists(out)) << c.name << ": nothing may be created";
      // The filters have to be checked before the listing starts, so its heading may not appear
      // ahead of the error.
      if (!c.is_export) EXPECT_FALSE(contains(lines, "INFO: Listing notebooks in database...")) << c.name;
    } else if (c.is_export) {
      // The exact set shows that a misspelt name beside a good one neither widens nor empties the
      // selection: just Journal.enex is written.
      EXPECT_EQ(list_files(out), c.files) << c.name;
    }
  }
}

}  // namespace
}  // namespace varnholt
