// --json of manage list, manage check and manage ping: standard output holds exactly one
// JSON document, read back here by a JSON parser; the log lines stay on standard error.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../fake_service/fake_service_process.h"
#include "../support/storage_fixtures.h"
#include "run_command.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::CommandOptions;
using testing::CommandResult;
using testing::TempDir;
using Args = std::vector<std::string>;

// Inbox (stack Work) with two notes, Empty without notes, one trashed note; n2 without dates.
void fill_json_sample(const fs::path& path) {
  // The storage object is local, so it is destroyed on return, before a test starts the program on
  // the same file.
  SqliteStorage storage = testing::make_database(path);
  evernote::edam::Notebook inbox = testing::make_notebook("nb-1", "Inbox");
  inbox.__set_stack("Work");
  storage.notebooks().add_notebooks({inbox, testing::make_notebook("nb-2", "Empty")});
  evernote::edam::Note dated = testing::make_note("n1", "Plan \"Q1\"", "nb-1");
  // The two times lie 250 ms apart to pin both output forms: a whole second prints as 03:04:05Z
  // without a fraction, while 1704164645250 prints as 03:04:05.250Z.
  dated.__set_created(1704164645000);  // 2024-01-02T03:04:05Z
  dated.__set_updated(1704164645250);
  storage.notes().add_note(dated);
  evernote::edam::Note undated = testing::make_note("n2", "Budget", "nb-1");
  // Clearing the __isset flags marks the dates as absent whatever value the fields hold. The
  // expected documents then show null for both, not a date near 1970.
  undated.__isset.created = false;
  undated.__isset.updated = false;
  storage.notes().add_note(undated);
  // The last argument makes the note inactive: it is expected under "trash" and not under its
  // notebook nb-2, whose "notes" array stays empty.
  storage.notes().add_note(testing::make_note("n3", "Old", "nb-2", false));
}

// The whole of standard output as one JSON document (parse fails on anything else).
json document_of(const CommandResult& result) {
  // If parsing throws, the assignment never happens and the document stays null, so the comparison
  // with an expected object fails as well instead of the exception ending the test.
  json document;
  EXPECT_NO_THROW(document = json::parse(result.stdout_text)) << result.stdout_text;
  // Text inside a JSON string would still parse, so the separators of an INFO log line are
  // searched for in the raw output too.
  EXPECT_EQ(result.stdout_text.find(" | INFO | "), std::string::npos);
  return document;
}

TEST(JsonOutput, ManageListAndCheckPrintOneDocument) {
  TempDir dir;
  const fs::path db = dir / "json.db";
  fill_json_sample(db);
  const fs::path broken = dir / "broken.db";
  fill_json_sample(broken);
  // The damage goes into a second database, so the first one can still prove a check that finds 0
  // corrupt notes.
  testing::corrupt_note(broken, "n2");

  // Budget comes before Plan although n1 was stored first, and Empty comes before Inbox in the
  // notebook lists, so the expected order is by title or name and not by insertion.
  const json inbox_notes = json::array(
      {{{"guid", "n2"}, {"title", "Budget"}, {"created", nullptr}, {"updated", nullptr}},
       {{"guid", "n1"}, {"title", "Plan \"Q1\""}, {"created", "2024-01-02T03:04:05Z"},
        {"updated", "2024-01-02T03:04:05.250Z"}}});
  // One run of the program. The expected document is compared as a whole, so a surplus or missing
  // key fails the case, while the order of keys inside an object does not matter.
  struct Case {
    std::string name;
    Args args;
    int status;
    json expected;
    // An empty text skips the search, as in the case that lists one notebook.
    std::string log_line;  // a line of standard error
  };
  // Rows run in order, and the two on broken.db depend on it: the plain check must see the note
  // before the marking run works on that file. Finding a corrupt note gives status 1 and an
  // "error" key; marking it gives status 0 although corrupt_notes is still 1. The trashed note
  // counts as checked: 2 + 1 = 3.
  const std::vector<Case> cases = {
      {"list",
       {"manage", "list", "-d", db.string()},
       0,
       {{"ok", true},
        {"notebooks",
         {{{"guid", "nb-2"}, {"name", "Empty"}, {"stack", nullptr}},
          {{"guid", "nb-1"}, {"name", "Inbox"}, {"stack", "Work"}}}}},
       "Reading database json.db..."},
      {"list all",
       {"manage", "list", "--all", "-d", db.string()},
       0,
       {{"ok", true},
        {"notebooks",
         {{{"guid", "nb-2"}, {"name", "Empty"}, {"stack", nullptr}, {"notes", json::array()}},
          {{"guid", "nb-1"}, {"name", "Inbox"}, {"stack", "Work"}, {"notes", inbox_notes}}}},
        {"trash", {{{"guid", "n3"}, {"title", "Old"}, {"created", "2023-11-14T22:13:20Z"},
                    {"updated", "2023-11-14T22:13:21Z"}}}}},
       "Reading database json.db..."},
      {"list one notebook",
       {"manage", "list", "-n", "Inbox", "-d", db.string()},
       0,
       {{"ok", true}, {"notebooks", {{{"guid", "nb-1"}, {"name", "Inbox"}, {"stack", "Work"}, {"notes", inbox_notes}}}}},
       ""},
      {"list a missing notebook",
       {"manage", "list", "-n", "Inbx", "-d", db.string()},
       1,
       {{"ok", false}, {"error", "No stored note matches the notebook and tag filters; nothing to list."}},
       "Notebook 'Inbx' not found in database. Closest existing names: 'Inbox'."},
      {"check",
       {"manage", "check", "-d", db.string()},
       0,
       {{"ok", true},
        {"notes", 2},
        {"trashed_notes", 1},
        {"checked_notes", 3},
        {"corrupt_notes", 0},
        {"corrupt_guids", json::array()},
        {"marked_for_download", false}},
       "Checked notes: 3"},
      {"check finding a corrupt note",
       {"manage", "check", "-d", broken.string()},
       1,
       {{"ok", false},
        {"notes", 2},
        {"trashed_notes", 1},
        {"checked_notes", 3},
        {"corrupt_notes", 1},
        {"corrupt_guids", {"n2"}},
        {"marked_for_download", false},
        {"error",
         "1 note(s) cannot be decoded. Run 'varnholt manage check --mark-corrupted' so that the next sync "
         "downloads them again."}},
       "Note 'Budget' [n2] is corrupt"},
      {"check marking it",
       {"manage", "check", "--mark-corrupted", "-d", broken.string()},
       0,
       {{"ok", true},
        {"notes", 2},
        {"trashed_notes", 1},
        {"checked_notes", 3},
        {"corrupt_notes", 1},
        {"corrupt_guids", {"n2"}},
        {"marked_for_download", true}},
       "Marking 'Budget' [n2] note for re-download"},
  };
  for (const Case& c : cases) {
    Args args = c.args;
    // The option is added to a copy of the row's arguments, after the subcommand and its own
    // options.
    args.push_back("--json");
    const CommandResult result = testing::run_varnholt(args);
    EXPECT_EQ(result.exit_status, c.status) << c.name << "\n" << result.stderr_text;
    EXPECT_EQ(document_of(result), c.expected) << c.name << "\n" << result.stdout_text;
    if (!c.log_line.empty()) {
      EXPECT_NE(result.stderr_text.find(c.log_line), std::string::npos) << c.name << "\n" << result.stderr_text;
    }
    // The listing itself is the document's; it is not repeated as log lines.
    EXPECT_EQ(result.stderr_text.find("Listing notebooks in database..."), std::string::npos) << c.name;
  }
}

TEST(JsonOutput, ManagePingPrintsItsResultOrItsFailure) {
  fake::FakeServiceProcess service{fake::FakeServiceConfig{}};
  CommandOptions options;
  options.set_env = {{"VARNHOLT_SERVICE_URL", service.url()}};
  const CommandResult result = testing::run_varnholt({"manage", "ping", "--json"}, options);
  EXPECT_EQ(result.exit_status, 0) << result.stderr_text;
  const json document = document_of(result);
  EXPECT_EQ(document["ok"], true);
  EXPECT_EQ(document["version_ok"], true);
  // The reported address is derived from the overridden service URL plus a fixed path, which also
  // proves that the override took effect.
  EXPECT_EQ(document["user_store_url"], service.url() + "/edam/user");
  EXPECT_NE(result.stderr_text.find("Connection OK!"), std::string::npos) << result.stderr_text;

  // Assigning replaces the whole list, so the running fake service is no longer used. Nothing is
  // expected to listen on loopback port 1, so the connection fails at once, and the retry count of
  // 1 keeps the run short.
  options.set_env = {{"VARNHOLT_SERVICE_URL", "http://127.0.0.1:1"}};
  const CommandResult refused = testing::run_varnholt({"manage", "ping", "--network-retry-count", "1", "--json"}, options);
  EXPECT_EQ(refused.exit_status, 1);
  const json failure = document_of(refused);
  EXPECT_EQ(failure["ok"], false);
  // This has to stop the test, because get<std::string>() below throws on a value that is not a
  // string.
  ASSERT_TRUE(failure["error"].is_string()) << refused.stdout_text;
  // rfind with start position 0 can match at the very beginning or not at all, which makes it a
  // prefix test.
  EXPECT_EQ(failure["error"].get<std::string>().rfind("Network error: ", 0), 0u) << refused.stdout_text;
  // The same message must appear in both places: as "error" in the document and as the CRITICAL
  // line of the log.
  EXPECT_NE(refused.stderr_text.find("CRITICAL | " + failure["error"].get<std::string>()), std::string::npos)
      << refused.stderr_text;
}

}  // namespace
}  // namespace varnholt
