/*
 * Checks that note versions survive being replaced or deleted, by writing notes through
 * SqliteStorage and reading them back through its NoteHistory. Attachment bodies are kept apart
 * from the version records under their MD5, and a version can borrow a body that the current note
 * still holds, so the tests watch sizes as well as contents. The history reads state left by
 * earlier writes, so the order of writes, deletions and switching the history on or off is part of
 * each test. Some tests change the tables directly with SQL to produce damage, fixed times or an
 * older database layout.
 */
#include "varnholt/storage/note_history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "../support/log_capture.h"
#include "../support/storage_fixtures.h"
#include "varnholt/storage/note_bodies.h"
#include "varnholt/storage/record_codec.h"

namespace varnholt {
namespace {

using evernote::edam::Note;
using evernote::edam::Resource;
using testing::make_database;
using testing::make_note;
using testing::make_notebook;
using testing::run_sql;
using testing::LogCapture;
using testing::TempDir;

// Turns the hex text of md5_hex into the raw bytes that the Thrift hash field holds, two digits
// per byte: "0a" becomes the byte 10. A last odd digit would be dropped, and a pair that does not
// start with a hex digit makes std::stoi throw.
std::string history_unhex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// The hash is computed from the body because only a body that matches its hash is moved out of the
// record; a made-up hash would keep it inside.
Resource history_resource(const std::string& body, const std::string& mime) {
  Resource resource;
  resource.__set_mime(mime);
  evernote::edam::Data data;
  data.__set_body(body);
  data.__set_bodyHash(history_unhex(md5_hex(body)));
  data.__set_size(static_cast<std::int32_t>(body.size()));
  resource.__set_data(data);
  return resource;
}

// The fixed seed makes the bytes the same on each run. They look random, so compression cannot
// shrink them, which the size limits below rely on.
std::string history_random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// The text goes into both the title and the content, so versions can be told apart by either. The
// update sequence number and the update time set the age of a version.
Note history_version(const std::string& guid, const std::string& text, std::int32_t usn, std::int64_t updated) {
  Note note = make_note(guid, "Title " + text, "nb");
  note.__set_content("<en-note>" + text + "</en-note>");
  note.__set_updateSequenceNum(usn);
  note.__set_updated(updated);
  return note;
}

// Opens its own connection to the file, so it counts what has really been written there. The table
// name is joined into the SQL because SQLite cannot bind names as parameters; pass only fixed
// names.
std::int64_t history_count(const std::filesystem::path& path, const std::string& table) {
  SqliteStorage storage(path);
  SqliteStatement& query = storage.connection()->prepare("SELECT COUNT(*) AS n FROM " + table);
  query.step();
  const std::int64_t count = query.integer("n");
  // Ends the read, since the statement stays active after the single step.
  query.reset();
  return count;
}

std::vector<std::string> history_reasons(NoteHistory& history, const std::string& guid) {
  std::vector<std::string> reasons;
  for (const NoteVersion& version : history.note_versions(guid)) reasons.push_back(version.reason);
  return reasons;
}

// Expects the version to exist: the result of read_version is dereferenced without a check. The
// decoded note has its attachment bodies put back, so it can be compared with the note as first
// written.
Note history_decoded(NoteHistory& history, const NoteVersion& version) {
  return decode_version(*history.read_version(version.id));
}

// Each replacement keeps the version it replaces, once; the same version stored again or
// an older one arriving late keeps nothing.
TEST(NoteHistory, ReplacedRecordsAreKeptOncePerVersion) {
  TempDir dir;
  SqliteStorage storage = make_database(dir / "db");
  // The notebook has to exist before the notes are replaced, because each version also records the
  // notebook name.
  storage.notebooks().add_notebooks({make_notebook("nb", "Work")});
  const Note first = history_version("g", "one", 1, 1000);
  storage.notes().add_note(first);
  storage.notes().add_note(first);
  EXPECT_TRUE(storage.history().note_versions("g").empty());

  storage.notes().add_note(history_version("g", "two", 2, 2000));
  storage.notes().add_note(history_version("g", "two", 2, 2000));
  storage.notes().add_note(history_version("g", "three", 3, 3000));
  // Both its sequence number 2 and its time 2500 lie behind the stored 3 and 3000, so it neither
  // replaces the current note nor enters the history.
  storage.notes().add_note(history_version("g", "stale", 2, 2500));

  const std::vector<NoteVersion> versions = storage.history().note_versions("g");
  // Three different versions were accepted and the newest is the current note, which leaves two.
  // Stopping here protects the indexing below.
  ASSERT_EQ(versions.size(), 2u);
  // Versions are listed from the oldest to the newest.
  EXPECT_EQ(versions[0].title, "Title one");
  EXPECT_EQ(versions[0].usn, 1);
  EXPECT_EQ(versions[0].updated, 1000);
  EXPECT_EQ(versions[0].created, 1700000000000);
  EXPECT_EQ(versions[0].notebook_name, "Work");
  EXPECT_EQ(versions[0].reason, "changed");
  EXPECT_FALSE(versions[0].is_deletion());
  EXPECT_EQ(versions[1].usn, 2);
  EXPECT_EQ(history_decoded(storage.history(), versions[0]), first);
  EXPECT_EQ(history_decoded(storage.history(), versions[1]).content, "<en-note>two</en-note>");
  // The current note is the newest one, as before.
  storage.notes().iter_notes("nb", [](Note&& note) { EXPECT_EQ(note.content, "<en-note>three</en-note>"); });
  // A note that was replaced but still exists does not count as deleted.
  EXPECT_TRUE(storage.history().deleted_notes().empty());
}

// A note is named by its GUID or by its title; a GUID wins over a title that equals it.
TEST(NoteHistory, NotesAreNamedByGuidOrTitle) {
  TempDir dir;
  SqliteStorage storage = make_database(dir / "db");
  storage.notes().add_note(history_version("g1", "one", 1, 1000));
  storage.notes().add_note(history_version("g1", "two", 2, 2000));
  storage.notes().add_note(make_note("g2", "Title one", "nb"));
  // The title of g3 equals the GUID of g1, so looking up "g1" must return g1 alone.
  storage.notes().add_note(make_note("g3", "g1", "nb"));
  storage.notes().add_note(make_note("gone", "Title one", "nb"));
  // From here on this note exists only in the history, and must still be found by title and by
  // GUID.
  storage.notes().expunge_notes({"gone"});
  using Guids = std::vector<std::string>;
  EXPECT_EQ(storage.history().guids_named("g1"), Guids{"g1"});
  // Old titles count too: g1 is now called "Title two" and matches through its kept version, g2
  // matches through its current title.
  EXPECT_EQ(storage.history().guids_named("Title one"), (Guids{"g1", "g2", "gone"}));
  EXPECT_EQ(storage.history().guids_named("Title two"), Guids{"g1"});
  EXPECT_EQ(storage.history().guids_named("gone"), Guids{"gone"});
  EXPECT_TRUE(storage.history().guids_named("nothing").empty());
}

TEST(NoteHistory, OffKeepsNothingAndChangesNothingElse) {
  TempDir dir;
  SqliteStorage storage = make_database(dir / "db");
  // Switched off before the first write, so that no replacement or removal below can leave a row.
  storage.history().set_enabled(false);
  EXPECT_FALSE(storage.history().is_enabled());
  storage.notebooks().add_notebooks({make_notebook("nb", "Work")});
  storage.notes().add_note(history_version("g", "one", 1, 1000));
  storage.notes().add_note(history_version("g", "two", 2, 2000));
  storage.notes().expunge_notes({"g"});
  storage.notebooks().expunge_notebooks({"nb"});
  // All four history tables must stay empty, including the one for notebooks, since a notebook was
  // removed as well.
  for (const char* table : {"note_history", "history_bodies", "note_history_bodies", "notebook_history"}) {
    EXPECT_EQ(history_count(dir / "db", table), 0) << table;
  }
  storage.history().set_enabled(true);
  EXPECT_TRUE(storage.history().is_enabled());
}

// A version keeps its attachments by MD5: twenty edits of a note with a large attachment
// cost the texts alone (the bodies are lent from the current record), and every version
// comes back whole.
TEST(NoteHistory, AttachmentBodiesAreStoredOnceAndPutBack) {
  TempDir dir;
  SqliteStorage storage = make_database(dir / "db");
  // One body that cannot be compressed and one that shrinks to almost nothing, so the two ways of
  // storing a body can be told apart by size.
  const std::string picture = history_random_bytes(300000, 7);
  const std::string text(200000, 'a');
  std::vector<Note> written;
  for (int edit = 1; edit <= 20; ++edit) {
    Note note = history_version("g", "edit " + std::to_string(edit), edit, edit * 1000);
    // The picture appears twice in the same note, yet must count as one body.
    note.__set_resources({history_resource(picture, "image/png"), history_resource(text, "text/plain"),
                          history_resource(picture, "image/png")});
    storage.notes().add_note(note);
    written.push_back(note);
  }
  // Run again after each change below, since every later write may move the bodies the versions
  // depend on. Index i fits both lists because versions come oldest first and written is filled in
  // the same order.
  const auto check_versions_whole = [&] {
    const std::vector<NoteVersion> versions = storage.history().note_versions("g");
    for (std::size_t i = 0; i < 19; ++i) {
      // A record below 2000 bytes proves that the 300000-byte picture is not inside it.
      EXPECT_LT(versions[i].record_size, 2000);
      EXPECT_EQ(history_decoded(storage.history(), versions[i]), written[i]) << i;
    }
  };
  // Twenty writes leave 19 replaced versions; the twentieth is the current note.
  ASSERT_EQ(storage.history().note_versions("g").size(), 19u);
  check_versions_whole();
  HistorySize size = storage.history().size();
  EXPECT_EQ(size.bodies, 2);
  // Fewer than 38000 bytes for all versions, although the attachments measure 500000: the bodies
  // still lie in the current record.
  EXPECT_LT(size.bytes, 19 * 2000);

  // An edit without the picture keeps it for the versions that have it: compressing it
  // saves nothing, so it is stored as it is. The text stays lent.
  Note without_picture = history_version("g", "no picture", 21, 21000);
  // Once the current note drops the picture, no record is left to borrow it from, so its bytes
  // must move into the history.
  without_picture.__set_resources({history_resource(text, "text/plain")});
  storage.notes().add_note(without_picture);
  written.push_back(without_picture);
  check_versions_whole();
  size = storage.history().size();
  // The lower bound shows that the picture is now stored, the upper bound that it is stored once
  // and that the text is still borrowed.
  EXPECT_GT(size.bytes, static_cast<std::int64_t>(picture.size()));
  EXPECT_LT(size.bytes, static_cast<std::int64_t>(picture.size()) + 20 * 2000);

  // With the history off, a replaced or deleted record still gives up what it lends.
  storage.history().set_enabled(false);
  // Removes the last record that held the text. Older versions still need that body, so it has to
  // be saved even though the deletion itself is not recorded.
  storage.notes().expunge_notes({"g"});
  check_versions_whole();
  // The newest version is edit 20, replaced by edit 21 while the history was still on.
  EXPECT_EQ(history_decoded(storage.history(), storage.history().note_versions("g").back()), written[19]);
  // 19 versions plus edit 20. Edit 21 is missing because it was deleted with the history off.
  EXPECT_EQ(storage.history().note_versions("g").size(), 20u);
  EXPECT_LT(storage.history().size().bytes, static_cast<std::int64_t>(picture.size()) + 30000);
}

TEST(NoteBodies, BodiesWhoseHashIsWrongStayInTheRecord) {
  Note note = make_note("g", "t", "nb");
  Resource wrong = history_resource("body", "text/plain");
  // The length of 16 bytes is right, but the value does not belong to "body".
  wrong.data.__set_bodyHash("0123456789abcdef");
  Resource unhashed = history_resource("other", "text/plain");
  // The hash bytes are still in the field; clearing the flag alone must make it count as absent.
  unhashed.data.__isset.bodyHash = false;
  note.__set_resources({history_resource("body", "text/plain"), wrong, unhashed});
  // The copy is needed because take_note_bodies removes bodies from the note it is given.
  const Note original = note;
  const std::vector<NoteBody> bodies = take_note_bodies(note);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].hash, md5_hex("body"));
  EXPECT_FALSE(note.resources[0].data.__isset.body);
  EXPECT_TRUE(note.resources[1].data.__isset.body);
  EXPECT_TRUE(note.resources[2].data.__isset.body);
  // Fails because the first resource needs a body that the empty list cannot supply.
  EXPECT_FALSE(restore_note_bodies(note, {}));
  Note restored = note;
  EXPECT_TRUE(restore_note_bodies(restored, bodies));
  EXPECT_EQ(restored, original);
}

TEST(NoteBodies, StoredFormIsCompressedOnlyWhereThatSavesSpace) {
  const std::string random = history_random_bytes(600000, 3);
  const std::string text(600000, 'x');
  // Working with pointers lets the check below tell by address which body it has: only the text is
  // expected to be compressed.
  for (const std::string* body : {&random, &text}) {
    const StoredBody stored = store_body(*body);
    EXPECT_EQ(stored.compressed, body == &text);
    // The flag must be stored with the bytes, as load_body is told by its caller whether to
    // decompress.
    EXPECT_EQ(load_body(stored.bytes, stored.compressed), *body);
  }
  // Compressing nothing cannot save space, so an empty body stays as it is.
  EXPECT_FALSE(store_body("").compressed);
  EXPECT_THROW(load_body("not xz", true), RecordDecodeError);
}

// Deleted notes keep the notebook as it was, and say why they went.
TEST(NoteHistory, DeletionsKeepTheNoteAndItsNotebook) {
  TempDir dir;
  SqliteStorage storage = make_database(dir / "db");
  evernote::edam::Notebook work = make_notebook("nb", "Work");
  work.__set_stack("Office");
  storage.notebooks().add_notebooks({work, make_notebook("nb2", "Home"), make_notebook("shared-nb", "Shared")});
  storage.notes().add_note(history_version("in-work", "w", 1, 1000));
  Note home = make_note("in-home", "Home note", "nb2");
  // A time in the trash is set only for this note. deleted_at must prefer it, while the other
  // notes fall back to the time they left the database.
  home.__set_deleted(5000);
  storage.notes().add_note(home);
  storage.notes().add_note(make_note("in-shared", "Shared note", "shared-nb"));
  storage.notes().add_note(make_note("stays", "Stays", "nb2"));
  evernote::edam::LinkedNotebook link;
  link.__set_guid("link");
  // Ties shared-nb to the link, so that removing the link later also takes the notebook and its
  // note.
  storage.notebooks().add_linked_notebook(link, make_notebook("shared-nb", "Shared"));

  // The service deletes a notebook first, then lists its notes.
  storage.notebooks().expunge_notebooks({"nb"});
  // Naming a note that was never stored must neither fail nor leave a version.
  storage.notes().expunge_notes({"in-work", "in-home", "never-stored"});
  storage.notebooks().expunge_linked_notebooks_with_notes({"link"});

  // Exactly one entry, with the reason of the notebook's removal, although expunge_notes names
  // this note afterwards.
  EXPECT_EQ(history_reasons(storage.history(), "in-work"), std::vector<std::string>{"notebook removed"});
  EXPECT_EQ(history_reasons(storage.history(), "in-home"), std::vector<std::string>{"expunged"});
  EXPECT_EQ(history_reasons(storage.history(), "in-shared"), std::vector<std::string>{"linked notebook removed"});
  EXPECT_TRUE(storage.history().note_versions("never-stored").empty());

  const std::vector<NoteVersion> deleted = storage.history().deleted_notes();
  ASSERT_EQ(deleted.size(), 3u);
  // The list does not follow the order of removal: the note from Work went first but comes last.
  EXPECT_EQ(deleted[0].notebook_name, "Home");
  EXPECT_EQ(deleted[0].deleted_at(), 5000);
  EXPECT_EQ(deleted[1].notebook_name, "Shared");
  EXPECT_EQ(deleted[2].notebook_name, "Work");
  // The stack was recorded with the version, so it can still be read after the notebook is gone.
  EXPECT_EQ(deleted[2].notebook_stack, "Office");
  EXPECT_EQ(deleted[2].deleted_at(), deleted[2].left_at);

  const std::vector<RemovedNotebook> notebooks = storage.history().removed_notebooks();
  // Work and Shared, in the order they were removed; Home was never removed, although one of its
  // notes was.
  ASSERT_EQ(notebooks.size(), 2u);
  EXPECT_EQ(notebooks[0].name, "Work");
  EXPECT_EQ(notebooks[0].stack, "Office");
  EXPECT_EQ(notebooks[0].reason, "expunged");
  EXPECT_EQ(notebooks[1].name, "Shared");
  EXPECT_EQ(notebooks[1].reason, "linked notebook removed");
  EXPECT_EQ(storage.history().size().deleted_notes, 3);
  // Only "stays" is left.
  EXPECT_EQ(storage.notes().get_notes_count(), 1);
}

// A record that cannot be decoded is still kept as it was, and checking reports it; so
// is a kept body whose bytes no longer match their hash.
TEST(NoteHistory, CheckReportsUnreadableVersionsAndDamagedBodies) {
  TempDir dir;
  const auto path = dir / "db";
  {
    SqliteStorage storage = make_database(path);
    Note with_body = history_version("pic", "one", 1, 1000);
    with_body.__set_resources({history_resource("picture bytes", "image/png")});
    storage.notes().add_note(with_body);
    storage.notes().add_note(history_version("pic", "two", 2, 2000));
    storage.notes().add_note(history_version("bad", "one", 1, 1000));
  }
  testing::corrupt_note(path, "bad");
  // Gives the damaged row a sequence number below 2, so that the next write counts as newer and
  // replaces it.
  run_sql(path, "UPDATE notes SET usn = 1 WHERE guid = 'bad'");
  SqliteStorage storage(path);
  {
    LogCapture log(LogLevel::WARNING);
    // The old record cannot be decoded here, yet it must go into the history instead of stopping
    // the write.
    storage.notes().add_note(history_version("bad", "two", 2, 2000));
  }
  std::vector<std::pair<std::string, bool>> checked;
  // The callback runs for each version, readable or not; an empty failure means the version could
  // be read whole.
  storage.history().check_versions([&](const NoteVersion& version, const std::optional<std::string>& failure) {
    checked.emplace_back(version.guid, failure.has_value());
  });
  EXPECT_EQ(checked, (std::vector<std::pair<std::string, bool>>{{"pic", false}, {"bad", true}}));

  // The new text has the same 13 characters in length as the old one, so the size cannot give the
  // change away, only the hash.
  run_sql(path, "UPDATE history_bodies SET body = CAST('picture bytez' AS BLOB)");
  std::vector<std::string> failures;
  storage.history().check_versions([&](const NoteVersion&, const std::optional<std::string>& failure) {
    if (failure) failures.push_back(*failure);
  });
  // The version of "pic" now fails because of its body, and the one of "bad" still fails as
  // before.
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_THAT(failures[0], ::testing::HasSubstr("is damaged"));
}

// Versions by note: a (3 versions, seen going at 1000, 2000, 3000; the first with an
// attachment), b (1 at 1000), an attachment body no version refers to, and the current
// notes, which pruning never touches. "now" is 10000.
struct PruneCase {
  const char* name;
  // The first value is a time span in milliseconds, the second a number of newest versions per
  // note. An absent value turns that rule off.
  PrunePolicy policy;
  std::vector<std::int64_t> left;  // left_at of the versions that remain, by id
  std::int64_t bodies_left;  // a's attachment stays only with its version
};

TEST(NoteHistory, PruneRemovesExactlyWhatNoRuleKeeps) {
  // A version stays if either rule keeps it. With "both", the span reaches back to 10000 - 7500 =
  // 2500 and keeps only 3000, while the count of 1 keeps the newest of each note, which adds b's
  // version at 1000. A span of 8500 reaches back to 1500, so 2000 and 3000 stay. A count of 0
  // keeps nothing.
  const std::vector<PruneCase> cases{
      {"keep last 1", {std::nullopt, 1}, {3000, 1000}, 0},
      {"keep last 2", {std::nullopt, 2}, {2000, 3000, 1000}, 0},
      {"keep within 8.5 s", {8500, std::nullopt}, {2000, 3000}, 0},
      {"both", {7500, 1}, {3000, 1000}, 0},
      {"keep within all", {10000, std::nullopt}, {1000, 2000, 3000, 1000}, 1},
      {"keep last 0", {std::nullopt, 0}, {}, 0},
  };
  for (const PruneCase& c : cases) {
    // Names the case in each failure message, since all cases share the same checks.
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "db";
    SqliteStorage storage = make_database(path);
    Note with_body = history_version("a", "1", 1, 1);
    with_body.__set_resources({history_resource("only in a's first version", "text/plain")});
    storage.notes().add_note(with_body);
    // Writing 2, 3 and 4 pushes the versions 1, 2 and 3 of a into the history; 4 stays current.
    for (int usn = 2; usn <= 4; ++usn) storage.notes().add_note(history_version("a", std::to_string(usn), usn, usn));
    storage.notes().add_note(history_version("b", "1", 1, 1));
    storage.notes().add_note(history_version("b", "2", 2, 2));
    storage.notes().add_note(history_version("b", "3", 3, 3));
    // Versions get their leaving time when they are replaced, so fixed times are written over it
    // to make the spans predictable. Of b's two versions one is deleted, and the body 'feed' is
    // added with nothing referring to it.
    run_sql(path,
            "DELETE FROM note_history WHERE guid = 'b' AND usn = 2;"
            "UPDATE note_history SET left_at = 1000 WHERE guid = 'a' AND usn = 1;"
            "UPDATE note_history SET left_at = 2000 WHERE guid = 'a' AND usn = 2;"
            "UPDATE note_history SET left_at = 3000 WHERE guid = 'a' AND usn = 3;"
            "UPDATE note_history SET left_at = 1000 WHERE guid = 'b';"
            "INSERT INTO history_bodies(hash, size, compressed, body) VALUES ('feed', 4, 0, X'01020304');");
    const std::int64_t before = storage.history().size().versions;

    // The dry run must come first, because the real run removes what it reports. Both reports have
    // to agree, while the dry run leaves the number of versions unchanged.
    const PruneReport dry = storage.history().prune(c.policy, 10000, true);
    EXPECT_EQ(storage.history().size().versions, before);
    const PruneReport report = storage.history().prune(c.policy, 10000, false);
    EXPECT_EQ(report.removed.size(), dry.removed.size());
    EXPECT_EQ(report.bytes, dry.bytes);
    EXPECT_EQ(report.bodies, dry.bodies);
    // For example, "keep last 1" starts with 4 versions and keeps 2, so 2 must be reported as
    // removed.
    EXPECT_EQ(static_cast<std::int64_t>(report.removed.size()), before - static_cast<std::int64_t>(c.left.size()));

    std::vector<std::int64_t> left;
    for (const NoteVersion& version : storage.history().all_versions()) left.push_back(version.left_at);
    EXPECT_EQ(left, c.left);
    // The unreferenced body goes whatever the policy; a's body only with its version.
    EXPECT_EQ(storage.history().size().bodies, c.bodies_left);
    // The current notes a and b remain, even where the whole history is removed.
    EXPECT_EQ(storage.notes().get_notes_count(), 2);
  }
}

TEST(UpgradeDb, VersionSevenGainsTheHistoryTurnedOn) {
  TempDir dir;
  const auto path = dir / "v7.db";
  {
    SqliteStorage storage = make_database(path);
    storage.notes().add_note(history_version("g", "one", 1, 1000));
  }
  // Dropping the history tables and setting the version back to 7 turns a new database into one
  // from before the history existed.
  run_sql(path,
          "DROP TABLE note_history; DROP TABLE history_bodies; DROP TABLE note_history_bodies; "
          "DROP TABLE notebook_history; UPDATE config SET value = '7' WHERE name = 'DB_VERSION';");
  {
    // Opening alone does not upgrade: without its tables the history reports itself as off.
    SqliteStorage old(path);
    EXPECT_FALSE(old.history().is_enabled());
  }
  SqliteStorage storage(path);
  // This call performs the upgrade, which creates the tables and turns the history on.
  storage.check_version();
  EXPECT_EQ(storage.config().get_config_value("note_history"), "on");
  EXPECT_TRUE(storage.history().is_enabled());
  // Replaces a note written before the upgrade, which shows that older records enter the history
  // as well.
  storage.notes().add_note(history_version("g", "two", 2, 2000));
  EXPECT_EQ(history_reasons(storage.history(), "g"), std::vector<std::string>{"changed"});
}

}  // namespace
}  // namespace varnholt
