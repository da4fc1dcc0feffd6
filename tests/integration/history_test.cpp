// The note history end to end against the fake service: what syncs keep when notes
// change or go, and the manage commands that show, switch and prune it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../support/storage_fixtures.h"
#include "fake_service_process.h"
#include "run_command.h"
#include "varnholt/storage/note_storage.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;
using fake::FakeServiceConfig;
using fake::FakeServiceProcess;
using nlohmann::json;
using testing::CommandOptions;
using testing::CommandResult;
using testing::log_lines;
using testing::run_varnholt;
using testing::TempDir;
using ::testing::Contains;
using ::testing::HasSubstr;
using HistoryLines = std::vector<std::string>;

// With two own notebooks one can be expunged while the other stays, and the two linked notes are
// the 2 in the sums of the deletion test. Without generated attachments, the bodies in the history
// come from the notes the tests add.
FakeServiceConfig history_account() {
  FakeServiceConfig config;
  config.size.notebooks = 2;
  config.size.notes = 4;
  config.size.attachments_per_note = 0;
  config.size.linked_notebooks = 1;
  config.size.linked_notes = 2;
  config.size.trash = 0;
  config.size.tasks = 0;
  return config;
}

// The text goes in as it is, without escaping, so it has to be free of characters such as & and <,
// which would break the XML.
std::string history_enml(const std::string& text) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<!DOCTYPE en-note SYSTEM \"http://xml.evernote.com/pub/enml2.dtd\"><en-note><div>" +
         text + "</div></en-note>";
}

// State passes between the commands through the database file alone: each command is a process of
// its own, and the tests look into the file between runs or change it by SQL.
class HistoryTest : public ::testing::Test {
 protected:
  HistoryTest() : service(history_account()) {
    database = (dir.path() / "history.db").string();
    const CommandResult init = varnholt({"init-db", "--database", database, "--token", service.token()});
    EXPECT_EQ(init.exit_status, 0) << init.stderr_text;
  }

  // Used directly where a test needs stdout or the status itself, as for the JSON output, since
  // run() returns nothing but log lines.
  CommandResult varnholt(std::vector<std::string> args) {
    CommandOptions options;
    options.set_env = {{"VARNHOLT_SERVICE_URL", service.url()}};
    // The limit applies to each command, not to a whole test, which may run more than twenty
    // syncs.
    options.timeout = std::chrono::minutes(3);
    return run_varnholt(args, options);
  }
  // Runs a command on the database; returns its log lines after checking its status.
  HistoryLines run(std::vector<std::string> args, int expected_status = 0) {
    // The database goes in here, so callers of run() leave it out; with varnholt() they pass it
    // themselves.
    args.insert(args.end(), {"--database", database});
    const CommandResult result = varnholt(args);
    EXPECT_EQ(result.exit_status, expected_status) << result.stderr_text;
    return log_lines(result.stderr_text);
  }
  HistoryLines sync() { return run({"sync"}); }

  // The first active note of the account's own notebooks.
  json own_note() {
    const json account = service.account();
    for (const auto& note : account["notes"]) {
      if (note["active"].get<bool>()) return note;
    }
    // Marks the test as failed without ending it. The caller gets a null value, from which no GUID
    // can be read.
    ADD_FAILURE() << "no own note";
    return {};
  }
  // Opens the database anew on each call, so a test sees what the last command wrote. Used as a
  // temporary, it is gone at the end of the statement, before the next command starts.
  SqliteStorage storage() { return SqliteStorage(database); }

  TempDir dir;
  FakeServiceProcess service;
  std::string database;
};

// Every change a sync sees is kept; the versions come back whole, and `manage history`
// shows them by GUID or title.
TEST_F(HistoryTest, EveryChangeIsKeptAndShown) {
  // Brings the note in with its generated text. Without it the first edit would arrive as a new
  // note and replace nothing.
  sync();
  const json note = own_note();
  const std::string guid = note["guid"];
  // Each sync keeps the text it replaces: the one that brings "first" keeps the generated text,
  // and the one that brings "third" keeps "second".
  for (const char* text : {"first", "second", "third"}) {
    service.update_note(guid, {{"content", history_enml(text)}});
    EXPECT_THAT(sync(), Contains("INFO: Kept in the note history: 1 note version(s)"));
  }
  const std::vector<NoteVersion> versions = storage().history().note_versions(guid);
  // The count must hold before contents[1] and contents[2] are read below.
  ASSERT_EQ(versions.size(), 3u);
  std::vector<std::string> contents;
  for (const NoteVersion& version : versions) {
    EXPECT_EQ(version.reason, "changed");
    contents.push_back(decode_version(*storage().history().read_version(version.id)).content);
  }
  // The versions come oldest first and run one behind the edits: index 0 is the generated text, 1
  // is "first", 2 is "second". "third" is in no version, as it is the current note.
  EXPECT_THAT(contents[1], HasSubstr("first"));
  EXPECT_THAT(contents[2], HasSubstr("second"));

  // Both ways of naming the note must lead to the same listing, headed by its title and GUID.
  for (const std::string& named : {guid, note["title"].get<std::string>()}) {
    const HistoryLines lines = run({"manage", "history", named});
    EXPECT_THAT(lines, Contains("INFO: Note '" + note["title"].get<std::string>() + "' [" + guid + "]"));
    // Three replaced versions carry this mark. The current note closes the list without being one
    // of them, so the lines run from old to new.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("; changed, seen ") != std::string::npos; }),
              3);
    EXPECT_THAT(lines.back(), HasSubstr("(current)"));
  }
  const HistoryLines status = run({"manage", "history"});
  EXPECT_THAT(status, Contains("INFO: Note history is on: the sync keeps the notes the service changes or deletes."));
  EXPECT_THAT(status, Contains("INFO: Kept versions: 3 of 1 note(s), 0 of them deleted in the service"));

  const CommandResult missing = varnholt({"manage", "history", "no such note", "--database", database});
  // A name that is not found gives status 1, while wrong usage gives 2.
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_THAT(log_lines(missing.stderr_text),
              Contains("CRITICAL: No note with the GUID or title 'no such note' is in the database or its history."));
}

// A note expunged, a notebook expunged with its notes and a linked notebook withdrawn all
// stay in the history and are listed as deleted, by notebook.
TEST_F(HistoryTest, DeletedNotesNotebooksAndLinkedNotebooksAreListed) {
  const json note = own_note();
  std::string other_notebook;
  const json before = service.account();
  // With two notebooks in the account this finds the one that does not hold `note`. The two
  // removals then concern different notes, and none is counted twice.
  for (const auto& notebook : before["notebooks"]) {
    if (notebook["guid"] != note["notebook_guid"]) other_notebook = notebook["guid"];
  }
  ASSERT_FALSE(other_notebook.empty());
  // Makes sure that at least one note goes with the notebook, wherever the service has put the
  // generated ones.
  service.add_note({{"notebook_guid", other_notebook}, {"title", "In the other notebook"}});
  sync();
  // Read again after the note was added, so that the count below includes it. It also keeps the
  // link's guid at hand for the withdrawal.
  const json account = service.account();
  std::int64_t notes_in_other = 0;
  // Adds 1 for each note whose comparison is true.
  for (const auto& n : account["notes"]) notes_in_other += n["notebook_guid"] == other_notebook;
  service.expunge_note(note["guid"]);
  service.expunge_notebook(other_notebook, "expunge");
  service.expunge_linked_notebook(account["linked_notebooks"][0]["guid"]);
  sync();

  const std::vector<NoteVersion> deleted = storage().history().deleted_notes();
  // One note by itself, those of the other notebook and the two linked ones. With three notes in
  // the other notebook that makes 6.
  EXPECT_EQ(static_cast<std::int64_t>(deleted.size()), 1 + notes_in_other + 2);
  std::map<std::string, int> reasons;
  for (const NoteVersion& version : deleted) ++reasons[version.reason];
  // A reason that did not occur is created here with the value 0, so a missing one fails the
  // comparison instead of throwing.
  EXPECT_EQ(reasons["expunged"], 1);
  EXPECT_EQ(reasons["notebook removed"], notes_in_other);
  EXPECT_EQ(reasons["linked notebook removed"], 2);
  // The own notebook and the linked one. The notebook of the single expunged note is still there
  // and does not count.
  EXPECT_EQ(storage().history().removed_notebooks().size(), 2u);

  const HistoryLines lines = run({"manage", "list", "--deleted"});
  EXPECT_EQ(lines.at(1), "INFO: Listing notes deleted in the service that the backup keeps...");
  EXPECT_THAT(lines, Contains(::testing::StartsWith("INFO: - '" + note["title"].get<std::string>() + "' (deleted ")));
  // The three notebooks are that of the expunged note, the other own one and the linked one. An
  // extra log line from the command would break this sum.
  EXPECT_EQ(lines.size(), 3 + deleted.size() + 3);  // reading, headers, notes, three notebooks

  const CommandResult as_json = varnholt({"manage", "list", "--deleted", "--json", "--database", database});
  ASSERT_EQ(as_json.exit_status, 0) << as_json.stderr_text;
  // Standard output must hold the JSON document and nothing else, since all of it is parsed. The
  // log goes to stderr.
  const json document = json::parse(as_json.stdout_text);
  EXPECT_TRUE(document["ok"].get<bool>());
  EXPECT_EQ(document["deleted_notes"].size(), deleted.size());
  // The document keeps the order of deleted_notes(), so the first entries belong together. value()
  // gives an empty text for a missing key, which then fails the comparison.
  EXPECT_EQ(document["deleted_notes"][0].value("reason", ""), deleted[0].reason);
}

// The bytes the database's pages hold, free pages left out.
std::int64_t history_used_bytes(SqliteStorage& storage) {
  SqliteStatement& query = storage.connection()->prepare(
      "SELECT ((SELECT page_count FROM pragma_page_count()) - (SELECT freelist_count FROM pragma_freelist_count())) * "
      "(SELECT page_size FROM pragma_page_size()) AS bytes");
  query.step();
  const std::int64_t bytes = query.integer("bytes");
  // The statement belongs to the connection and outlives this function. Left on its row it would
  // keep its read open; reset() ends that and leaves it ready for another call.
  query.reset();
  return bytes;
}

// A note with a 5 MB attachment whose text is edited 20 times: each edit costs its text,
// not another copy of the attachment. (The file itself grows once by about the note's
// size whatever the history: SQLite writes a changed row anew before freeing the old one,
// and later changes reuse those pages.)
TEST_F(HistoryTest, EditsOfANoteWithALargeAttachmentCostTheirTextAlone) {
  const json notebook = service.account()["notebooks"][0];
  // 5 << 20 is 5,242,880 bytes, far above the allowance of 1 MB below, so that even one extra copy
  // of the body would fail the test.
  const json added = service.add_note({{"notebook_guid", notebook["guid"]},
                                       {"title", "Scan"},
                                       {"attachments", json::array({{{"mime", "image/jpeg"}, {"size", 5 << 20}}})}});
  sync();
  // The lambda bounds the life of the storage object: it is closed before the syncs begin to
  // write.
  const std::int64_t used_before = [&] {
    SqliteStorage db = storage();
    return history_used_bytes(db);
  }();
  const std::uintmax_t file_before = fs::file_size(database);
  // Every edit needs its own sync, otherwise fewer than 20 versions would be kept.
  for (int edit = 1; edit <= 20; ++edit) {
    service.update_note(added["guid"], {{"content", history_enml("edit " + std::to_string(edit))}});
    sync();
  }
  SqliteStorage db = storage();
  EXPECT_EQ(db.history().note_versions(added["guid"].get<std::string>()).size(), 20u);
  // 1 << 20 is 1,048,576 bytes, about 52 KB for each of the 20 edits. A copy of the attachment
  // with each version would take about 100 MB.
  EXPECT_LT(history_used_bytes(db), used_before + (1 << 20));
  // Room for one rewrite of the 5 MB row plus the 1 MB for the texts.
  EXPECT_LT(fs::file_size(database), file_before + (6 << 20));
  const CommandResult check = varnholt({"manage", "check", "--database", database});
  EXPECT_EQ(check.exit_status, 0) << check.stderr_text;
  // The check covers all 20 versions, which shows that they can still be put together although
  // they share one attachment body.
  EXPECT_THAT(log_lines(check.stderr_text), Contains("INFO: Checked kept versions: 20"));
}

// With the history off a sync keeps nothing; on again, it keeps what changes next.
TEST_F(HistoryTest, OffKeepsNothingUntilTurnedOnAgain) {
  sync();
  const std::string guid = own_note()["guid"];
  // Switched through the command here, so its message and its effect on the next sync are tested
  // together.
  EXPECT_THAT(run({"manage", "history", "--off"}),
              Contains(::testing::StartsWith("INFO: Note history turned off: the sync keeps no replaced")));
  service.update_note(guid, {{"content", history_enml("unkept")}});
  // With the change above, this covers both ways into the history, a replaced text and a removed
  // note; neither may leave a version.
  service.expunge_note(service.account()["notes"][1]["guid"]);
  sync();
  EXPECT_EQ(storage().history().size().versions, 0);
  EXPECT_THAT(run({"manage", "history"}),
              Contains("INFO: Note history is off: the sync keeps no replaced or deleted notes."));
  EXPECT_THAT(run({"manage", "list", "--deleted"}), Contains("INFO: No note deleted in the service is kept."));
  run({"manage", "history", "--on"});
  service.update_note(guid, {{"content", history_enml("kept")}});
  sync();
  // Turning it on does not reach back: the one version is the text "unkept", replaced by this
  // sync. The change and the removal from before stay lost.
  EXPECT_EQ(storage().history().size().versions, 1);

  const CommandResult both = varnholt({"manage", "history", "--on", "--off", "--database", database});
  // Contradictory switches are refused as wrong usage instead of letting one of them win.
  EXPECT_EQ(both.exit_status, 2) << both.stderr_text;
}

// Pruning removes exactly what its rules do not keep, a dry run removes nothing, the
// current notes stay, and --vacuum gives the space back.
TEST_F(HistoryTest, PruneRemovesWhatTheRulesDoNotKeep) {
  const json notebook = service.account()["notebooks"][0];
  // The 2 MB body makes the shrinking of the file at the end plain to see.
  const json big = service.add_note({{"notebook_guid", notebook["guid"]},
                                     {"title", "Big"},
                                     {"attachments", json::array({{{"mime", "image/png"}, {"size", 2 << 20}}})}});
  sync();
  const std::string guid = own_note()["guid"];
  // These syncs keep versions 1 to 3, all of the edited note. The removal of the big note
  // afterwards adds version 4, so four are kept in all.
  for (int edit = 1; edit <= 3; ++edit) {
    service.update_note(guid, {{"content", history_enml("edit " + std::to_string(edit))}});
    sync();
  }
  service.expunge_note(big["guid"]);
  sync();
  // Ids rise in the order in which the versions were kept, so 1 and 2 are the two oldest of the
  // edited note. left_at is in milliseconds, and 40 * 86400000 moves it back by 40 days, past the
  // 30 that the rule keeps.
  testing::run_sql(database, "UPDATE note_history SET left_at = left_at - 40 * 86400000 WHERE id <= 2");
  // The yardstick for the current notes, taken after the big one has gone; it must be the same
  // after every prune.
  const std::int64_t notes = storage().notes().get_notes_count();

  // Versions 1 and 2 are 40 days old and would go, 3 and 4 are from today and stay. Each version
  // that would go gets a line of its own.
  const HistoryLines dry = run({"manage", "prune", "--keep-within", "30d", "--dry-run"});
  EXPECT_THAT(dry, Contains(::testing::StartsWith("INFO: Dry run, nothing removed. Would remove 2 version(s) of 1 "
                                                  "note(s), 0 deleted notebook(s) and 0 attachment body(ies): ")));
  EXPECT_EQ(std::count_if(dry.begin(), dry.end(), [](const std::string& l) { return l.starts_with("INFO: - '"); }), 2);
  // The proof that the dry run removed nothing: all four are still there.
  EXPECT_EQ(storage().history().size().versions, 4);

  // The rule counts for each note by itself. The edited note has three versions and loses the
  // oldest, the big one has a single version and keeps it.
  const HistoryLines last = run({"manage", "prune", "--keep-last", "2"});
  EXPECT_THAT(last, Contains(::testing::StartsWith("INFO: Removed 1 version(s) of 1 note(s), 0 deleted notebook(s) "
                                                   "and 0 attachment body(ies): ")));
  // Version 1 is gone already, so this takes version 2 and leaves one version of each note.
  run({"manage", "prune", "--keep-within", "30d"});
  EXPECT_EQ(storage().history().note_versions(guid).size(), 1u);
  EXPECT_EQ(storage().history().note_versions(big["guid"].get<std::string>()).size(), 1u);
  EXPECT_EQ(storage().notes().get_notes_count(), notes);

  // The deleted big note goes with its attachment; the file shrinks on --vacuum.
  testing::run_sql(database, "UPDATE note_history SET left_at = 0");
  // Measured while the history still holds the big body. Deleting rows would just free pages
  // inside the file; --vacuum is what makes it smaller.
  const std::uintmax_t before = fs::file_size(database);
  const HistoryLines vacuumed = run({"manage", "prune", "--keep-within", "1d", "--vacuum"});
  EXPECT_THAT(vacuumed, Contains(::testing::StartsWith("INFO: Removed 2 version(s) of 2 note(s), 0 deleted "
                                                       "notebook(s) and 2 attachment body(ies): ")));
  EXPECT_THAT(vacuumed, Contains(::testing::StartsWith("INFO: The database file went from ")));
  EXPECT_LT(fs::file_size(database), before);
  EXPECT_EQ(storage().history().size().versions, 0);
  EXPECT_EQ(storage().notes().get_notes_count(), notes);

  // No rule at all, a span without its unit, a span of zero, a count of zero and an unknown unit.
  // Each is refused, so a slip in the command cannot turn into a prune that removes everything.
  for (const std::vector<std::string>& usage : std::vector<std::vector<std::string>>{
           {"manage", "prune"}, {"manage", "prune", "--keep-within", "90"}, {"manage", "prune", "--keep-within", "0d"},
           {"manage", "prune", "--keep-last", "0"}, {"manage", "prune", "--keep-within", "3x"}}) {
    std::vector<std::string> args = usage;
    args.insert(args.end(), {"--database", database});
    const CommandResult result = varnholt(args);
    // The arguments are printed with a failure, since the five cases share this line.
    EXPECT_EQ(result.exit_status, 2) << ::testing::PrintToString(usage) << result.stderr_text;
  }
}

// A kept attachment body damaged in the file is reported by manage check, apart from the
// notes, and fails it.
TEST_F(HistoryTest, CheckReportsDamagedKeptVersions) {
  const json notebook = service.account()["notebooks"][0];
  // The picture is what gives the history a body of its own to damage; an edit of text alone would
  // leave the table used below without one.
  const json added = service.add_note({{"notebook_guid", notebook["guid"]},
                                       {"title", "Pictured"},
                                       {"attachments", json::array({{{"mime", "image/png"}, {"size", 4096}}})}});
  sync();
  // Takes the picture out, so its body is needed by the kept version alone and the current note
  // has none.
  service.update_note(added["guid"], {{"attachments", json::array()}, {"content", history_enml("no picture")}});
  sync();
  // With compressed set to 0 the new bytes are read as they stand, so the damage shows in the body
  // itself and not as a failure to unpack it.
  testing::run_sql(database, "UPDATE history_bodies SET body = CAST('damaged' AS BLOB), compressed = 0");
  const CommandResult check = varnholt({"manage", "check", "--database", database});
  // Damage in the history is enough to fail the check, even with every current note intact.
  EXPECT_EQ(check.exit_status, 1);
  const HistoryLines lines = log_lines(check.stderr_text);
  // MatchesRegex has to match the whole line. The version's id, the GUID and the hex name of the
  // body vary from run to run and are left open, and the brackets around the GUID are escaped to
  // be taken literally.
  EXPECT_THAT(lines, Contains(::testing::MatchesRegex("WARNING: Kept version [0-9]+ of note 'Pictured' \\[.*\\] is "
                                                      "corrupt: Attachment body [0-9a-f]+ is damaged")));
  EXPECT_THAT(lines, Contains(::testing::StartsWith("CRITICAL: 1 kept version(s) of the note history cannot be "
                                                    "decoded")));
  const CommandResult as_json = varnholt({"manage", "check", "--json", "--database", database});
  EXPECT_EQ(as_json.exit_status, 1);
  const json document = json::parse(as_json.stdout_text);
  EXPECT_FALSE(document["ok"].get<bool>());
  EXPECT_EQ(document["checked_versions"], 1);
  EXPECT_EQ(document["corrupt_versions"], 1);
  // The current note has no attachment any more, so the damage must be counted under the versions
  // and not under the notes.
  EXPECT_EQ(document["corrupt_notes"], 0);
}

}  // namespace
}  // namespace varnholt
