/*
 * Runs whole synchronizations against a local Thrift test server and checks what ends up in
 * SQLite, in the log and in the server's list of recorded calls. The server handlers read an
 * in-memory account at the moment of each request, so a test can change the account between two
 * runs and see how the next one reacts. The stored sync position and download queue live in the
 * database, which stays open for the whole test, and this is what lets a later run resume, retry
 * or find nothing to do. The fixture prepares database, configuration and handlers before a test
 * body starts, so a body fills the account or replaces a handler first and then syncs.
 */
#include "varnholt/sync/note_synchronizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>

#include "../support/log_capture.h"
#include "thrift_test_server.h"

namespace varnholt {
namespace {

namespace edam = evernote::edam;
namespace fs = std::filesystem;
using testing::LogCapture;
using sync_testing::test_token;
using sync_testing::ThriftTestServer;

// An empty stack is left unset rather than set to an empty string, so the notebook reads back as
// having no stack at all.
edam::Notebook notebook(const std::string& guid, const std::string& stack = "") {
  edam::Notebook nb;
  nb.__set_guid(guid);
  nb.__set_name("Notebook " + guid);
  if (!stack.empty()) nb.__set_stack(stack);
  return nb;
}

// Carries metadata only. Content and update sequence number stay unset: add_chunk supplies the
// first, numbered the second.
edam::Note note_stub(const std::string& guid, const std::string& notebook_guid) {
  edam::Note note;
  note.__set_guid(guid);
  note.__set_title("Title " + guid);
  note.__set_notebookGuid(notebook_guid);
  return note;
}

// The service numbers every entity of a chunk within the chunk's range: entities the
// test left unnumbered take the chunk's high USN.
edam::SyncChunk numbered(edam::SyncChunk chunk) {
  // Works on the by-value copy, so the account's own chunk stays unnumbered. In a chunk with high
  // USN 4, a note already numbered 3 keeps 3, while an unnumbered one becomes 4.
  for (auto& note : chunk.notes) {
    if (!note.__isset.updateSequenceNum) note.__set_updateSequenceNum(chunk.chunkHighUSN);
  }
  for (auto& nb : chunk.notebooks) {
    if (!nb.__isset.updateSequenceNum) nb.__set_updateSequenceNum(chunk.chunkHighUSN);
  }
  return chunk;
}

// A small account: chunks served by their starting USN, full notes by GUID.
struct FakeAccount {
  // add_chunk raises this by itself. A test that writes into chunks directly has to set it too.
  std::int32_t update_count = 0;
  // The keys must form a chain: each following chunk is keyed by the high USN of the one before,
  // as in 0 to 3 and then 3 to 5.
  std::map<std::int32_t, edam::SyncChunk> chunks;  // keyed by afterUSN
  // Outer key is the GUID of the linked notebook, inner key the afterUSN within that notebook's
  // own numbering.
  std::map<std::string, std::map<std::int32_t, edam::SyncChunk>> linked_chunks;
  std::vector<edam::LinkedNotebook> linked;
  std::map<std::string, edam::Note> notes;
  // GUIDs for which the note handler throws. It is consulted on every request, so clearing it
  // makes the next download succeed.
  std::set<std::string> failing_notes;

  // Fills both sides of the account from one list: the chunk announces bare stubs, while notes
  // receives the full version that a later download returns.
  void add_chunk(std::int32_t after, std::int32_t high, std::vector<edam::Notebook> notebooks,
                 std::vector<edam::Note> stubs) {
    edam::SyncChunk chunk;
    chunk.__set_chunkHighUSN(high);
    chunk.__set_notebooks(std::move(notebooks));
    for (auto& stub : stubs) {
      // A copy, so that content is added to the full note and not to the stub that goes into the
      // chunk.
      edam::Note full = stub;
      full.__set_content("<en-note>" + stub.guid + "</en-note>");
      full.__set_contentLength(static_cast<int32_t>(full.content.size()));
      full.__set_active(true);
      // Replaces an earlier full note with the same GUID, including any content a test had changed
      // by hand.
      notes[stub.guid] = full;
    }
    // The move has to wait until the loop above has read the stubs.
    chunk.__set_notes(std::move(stubs));
    chunks[after] = chunk;
    // Taking the maximum keeps the count from dropping when a chunk with a lower high USN is added
    // later.
    update_count = std::max(update_count, high);
  }
};

class NoteSynchronizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test processes running at the same time out of each other's
    // directories.
    _dir = fs::temp_directory_path() / ("varnholt-sync-test-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(_dir);
    fs::create_directories(_dir);
    initialize_db(_dir / "test.db");
    storage = std::make_unique<SqliteStorage>(_dir / "test.db");
    // USN 0 makes the first run ask for the chunk keyed 0, and last_connection_tasks 0 is what the
    // first task request sends. The user is compared with the one the server reports.
    for (const auto& [name, value] : std::map<std::string, std::string>{
             {"DB_VERSION", "6"}, {"USN", "0"}, {"user", "alice"}, {"backend", "evernote"},
             {"last_connection_tasks", "0"}}) {
      storage->config().set_config_value(name, value);
    }
    auto& store = server.note_store;
    store.sync_state = [this] {
      edam::SyncState state;
      state.__set_updateCount(account.update_count);
      return state;
    };
    store.sync_chunk = [this](int32_t after, int32_t, const edam::SyncChunkFilter&) {
      // The match is exact: with chunks keyed 0 and 3, a request after 2 gets an empty chunk that
      // has only an update count. The requested maximum is ignored.
      auto found = account.chunks.find(after);
      edam::SyncChunk chunk = found == account.chunks.end() ? edam::SyncChunk() : numbered(found->second);
      chunk.__set_updateCount(account.update_count);
      return chunk;
    };
    store.linked_notebooks = [this] { return account.linked; };
    store.linked_chunk = [this](const edam::LinkedNotebook& l, int32_t after) {
      // Indexing creates an empty map for a GUID without chunks, hence the empty check before the
      // last entry is read.
      auto& chunks = account.linked_chunks[l.guid];
      // The high USN of the last chunk serves as this notebook's update count, separate from the
      // account's own.
      int32_t count = chunks.empty() ? 0 : chunks.rbegin()->second.chunkHighUSN;
      auto found = chunks.find(after);
      edam::SyncChunk chunk = found == chunks.end() ? edam::SyncChunk() : numbered(found->second);
      chunk.__set_updateCount(count);
      return chunk;
    };
    store.share_auth = [](const std::string&) {
      edam::AuthenticationResult result;
      // Differs from the token run_sync passes by default, so a test can tell which one a note
      // request carried.
      result.__set_authenticationToken(test_token("s7", "2b"));
      return result;
    };
    store.note = [this](const std::string& guid) {
      if (account.failing_notes.count(guid)) throw std::runtime_error("bad data");
      // Throws for a GUID that was never put into notes, so a test that fills a chunk by hand must
      // also add the full note here.
      return account.notes.at(guid);
    };
    store.tags = [] { return std::vector<edam::Tag>{}; };
  }
  void TearDown() override {
    // The storage goes first, so the database is no longer in use when its directory is deleted.
    storage.reset();
    fs::remove_all(_dir);
  }

  // Builds a new client and synchronizer on each call, so whatever one run passes on to the next
  // has to come from the storage or the server.
  void run_sync(bool include_tasks = false, const std::string& token = test_token("s1")) {
    EvernoteClientSync client("evernote", token, 1, 200, std::nullopt);
    NoteSynchronizer synchronizer(client, *storage, 3, 16, include_tasks);
    synchronizer.sync();
  }

  std::vector<std::string> stored_notes(const std::string& notebook_guid) {
    std::vector<std::string> guids;
    storage->notes().iter_notes(notebook_guid, [&](edam::Note&& note) { guids.push_back(note.guid); });
    // Sorting lets tests compare against a fixed list without relying on the order in which the
    // storage iterates.
    std::sort(guids.begin(), guids.end());
    return guids;
  }
  std::map<std::string, std::string> stored_notebooks() {
    std::map<std::string, std::string> stacks;
    // The dash marks a stack that is unset, which keeps it distinct from one stored as an empty
    // string.
    storage->notebooks().iter_notebooks([&](edam::Notebook&& nb) { stacks[nb.guid] = nb.__isset.stack ? nb.stack : "-"; });
    return stacks;
  }
  std::string config(const char* name) { return storage->config().get_config_value(name); }

  ThriftTestServer server;
  FakeAccount account;
  std::unique_ptr<SqliteStorage> storage;

 private:
  fs::path _dir;
};

TEST_F(NoteSynchronizerTest, FirstSyncThenNothingToDo) {
  account.add_chunk(0, 3, {notebook("nb1", "Stack")}, {note_stub("a", "nb1"), note_stub("b", "nb1")});
  // Keyed 3 because the first chunk ends there. The run asks after 0, then after 3, and stores 5.
  account.add_chunk(3, 5, {}, {note_stub("c", "nb1")});
  {
    LogCapture logs(LogLevel::INFO);
    run_sync();
    EXPECT_TRUE(logs.has(LogLevel::INFO, "3 note(s) to download..."));
    EXPECT_TRUE(logs.has(LogLevel::INFO, "Updated or added notebooks: 1"));
    EXPECT_TRUE(logs.has(LogLevel::INFO, "Updated or added notes: 3"));
  }
  EXPECT_EQ(config("USN"), "5");
  EXPECT_EQ(stored_notes("nb1"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(stored_notebooks(), (std::map<std::string, std::string>{{"nb1", "Stack"}}));

  LogCapture logs(LogLevel::INFO);
  run_sync();
  const std::vector<std::string> expected{
      "Syncing user notebooks...", "User notebooks are up to date, nothing to sync!", "0 note(s) to download...",
      "Sync summary: notes_queued=0, updated_or_added_notebooks=0, updated_or_added_notes=0, "
      "updated_or_added_tasks=0, updated_or_added_reminders=0, expunged_notebooks=0, expunged_linked_notebooks=0, "
      "expunged_notes=0, expunged_tasks=0, expunged_reminders=0, skipped_notes=0"};
  // Compares the complete list, so one extra message at the captured level fails the test as
  // surely as a missing one.
  EXPECT_EQ(logs.all_messages(), expected);
}

TEST_F(NoteSynchronizerTest, UsnStoredAfterEachChunkAndResumed) {
  account.add_chunk(0, 2, {notebook("nb1")}, {note_stub("a", "nb1")});
  account.add_chunk(2, 4, {}, {note_stub("b", "nb1")});
  bool fail_second = true;
  // Copies the fixture's handler before it is replaced. The wrapper delegates to this copy; going
  // through server.note_store would make it call itself.
  auto chunks = server.note_store.sync_chunk;
  server.note_store.sync_chunk = [&](int32_t after, int32_t max, const edam::SyncChunkFilter& filter) {
    if (after == 2 && fail_second) throw edam::EDAMSystemException();
    return chunks(after, max, filter);
  };
  EXPECT_THROW(run_sync(), edam::EDAMSystemException);
  // The first chunk's position was stored before the second was requested, so the failure costs
  // nothing already received.
  EXPECT_EQ(config("USN"), "2");
  fail_second = false;
  run_sync();
  EXPECT_EQ(config("USN"), "4");
  EXPECT_EQ(stored_notes("nb1"), (std::vector<std::string>{"a", "b"}));
  const auto calls = server.calls("getFilteredSyncChunk");
  // The last request asked after 2. Having reached 4, which equals the update count, the run
  // requested no further chunk.
  EXPECT_EQ(calls.back().argument, "2");
}

TEST_F(NoteSynchronizerTest, SkippedNoteIsFetchedByNextRun) {
  account.add_chunk(0, 2, {notebook("nb1")}, {note_stub("a", "nb1"), note_stub("b", "nb1")});
  account.failing_notes = {"b"};
  {
    LogCapture logs(LogLevel::INFO);
    run_sync();
    EXPECT_TRUE(logs.has(LogLevel::ERROR, "Failed to download note [b] after 5 attempts!"));
    EXPECT_TRUE(logs.has(LogLevel::WARNING,
                         "Note 'Title b' will be skipped for this run and retried during the next sync."));
    // The skipped note is counted as skipped, not as updated.
    EXPECT_TRUE(logs.has(LogLevel::INFO, "Updated or added notes: 1"));
    EXPECT_TRUE(logs.has(LogLevel::INFO,
                         "Sync summary: notes_queued=2, updated_or_added_notebooks=1, updated_or_added_notes=1, "
                         "updated_or_added_tasks=0, updated_or_added_reminders=0, expunged_notebooks=0, "
                         "expunged_linked_notebooks=0, expunged_notes=0, expunged_tasks=0, expunged_reminders=0, "
                         "skipped_notes=1"));
  }
  EXPECT_EQ(stored_notes("nb1"), (std::vector<std::string>{"a"}));
  account.failing_notes.clear();
  LogCapture logs(LogLevel::INFO);
  run_sync();
  // The stored position is already 2, so no chunk announces the note again. The one download below
  // comes from the queue that the first run left in the database.
  EXPECT_TRUE(logs.has(LogLevel::INFO, "User notebooks are up to date, nothing to sync!"));
  EXPECT_TRUE(logs.has(LogLevel::INFO, "1 note(s) to download..."));
  EXPECT_EQ(stored_notes("nb1"), (std::vector<std::string>{"a", "b"}));
}

// A note that the database refuses aborts the download as any write error does, but the
// notes written before it (in the same batch or not) stay stored, the rest stays queued,
// and the next sync stores them all.
TEST_F(NoteSynchronizerTest, NoteTheDatabaseRefusesLeavesTheOthersStoredOrQueued) {
  std::vector<edam::Note> stubs;
  for (const char* guid : {"a", "b", "c", "d", "e", "f"}) stubs.push_back(note_stub(guid, "nb1"));
  account.add_chunk(0, 2, {notebook("nb1")}, stubs);
  // Rows for d can be written while raw_note is null, so queueing it works. Only the update that
  // brings in the downloaded note is aborted.
  storage->connection()->execute_script(
      "CREATE TRIGGER refuse_d BEFORE UPDATE ON notes WHEN NEW.guid = 'd' AND NEW.raw_note IS NOT NULL "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  {
    EvernoteClientSync client("evernote", test_token("s1"), 1, 200, std::nullopt);
    // Built by hand because the third argument is 2 here, where run_sync passes 3.
    NoteSynchronizer synchronizer(client, *storage, 2, 16, false);
    EXPECT_THROW(synchronizer.sync(), DatabaseError);
  }
  // Every note is either stored or still queued, never lost and never both; the refused one is queued.
  const std::vector<std::string> stored = stored_notes("nb1");
  std::vector<std::string> queued;
  for (const NoteForSync& note : storage->notes().get_notes_for_sync()) queued.push_back(note.guid);
  std::sort(queued.begin(), queued.end());
  std::vector<std::string> both;
  // Both inputs must be sorted for this and for the merge below; stored_notes already returns its
  // list in order.
  std::set_intersection(stored.begin(), stored.end(), queued.begin(), queued.end(), std::back_inserter(both));
  // The message is evaluated only when the check fails, so front is not called on an empty vector.
  EXPECT_TRUE(both.empty()) << both.front();
  std::vector<std::string> all;
  // Merge keeps duplicates, so equality with the six GUIDs rules out both a lost note and one that
  // appears twice.
  std::merge(stored.begin(), stored.end(), queued.begin(), queued.end(), std::back_inserter(all));
  EXPECT_EQ(all, (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  EXPECT_TRUE(std::binary_search(queued.begin(), queued.end(), "d"));
  // The position moved past the chunk although the download failed, so the notes still missing can
  // be recovered only from the queue.
  EXPECT_EQ(config("USN"), "2");

  storage->connection()->execute_script("DROP TRIGGER refuse_d;");
  run_sync();
  EXPECT_EQ(stored_notes("nb1"), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  storage->notes().iter_notes("nb1", [&](edam::Note&& note) {
    EXPECT_EQ(note.content, "<en-note>" + note.guid + "</en-note>");
  });
  EXPECT_TRUE(storage->notes().get_notes_for_sync().empty());
}

TEST_F(NoteSynchronizerTest, ChangedNoteKeepsItsRecordUntilItsNewVersionIsStored) {
  // Sets the number explicitly, which numbered then leaves alone, so the note's version can differ
  // from the chunk's high USN.
  const auto versioned = [](int usn) {
    edam::Note stub = note_stub("a", "nb1");
    stub.__set_updateSequenceNum(usn);
    return stub;
  };
  const auto stored_content = [this] {
    std::string content;
    storage->notes().iter_notes("nb1", [&](edam::Note&& note) { content = note.content; });
    return content;
  };
  account.add_chunk(0, 2, {notebook("nb1")}, {versioned(2)});
  run_sync();
  EXPECT_EQ(stored_content(), "<en-note>a</en-note>");

  account.add_chunk(2, 3, {}, {versioned(3)});
  // Must come after add_chunk, which has just reset this note to its default content.
  account.notes["a"].__set_content("<en-note>changed</en-note>");
  account.failing_notes = {"a"};
  run_sync();
  // The failed download leaves the old content readable while the new version waits in the queue.
  EXPECT_EQ(stored_content(), "<en-note>a</en-note>");
  EXPECT_EQ(storage->notes().get_notes_for_sync().size(), 1u);

  account.failing_notes.clear();
  run_sync();
  EXPECT_EQ(stored_content(), "<en-note>changed</en-note>");
  EXPECT_TRUE(storage->notes().get_notes_for_sync().empty());

  // The stored record knows its version: announcing it again (a full resync) queues nothing.
  account.chunks.clear();
  // The chunk ends at 4 but the note still says 3, the version already stored. Without the
  // explicit number it would become 4 and look changed.
  account.add_chunk(0, 4, {}, {versioned(3)});
  // Sends the next run back to the chunk keyed 0, as if nothing had been synced yet.
  storage->config().set_config_value("USN", "0");
  LogCapture logs(LogLevel::INFO);
  run_sync();
  EXPECT_TRUE(logs.has(LogLevel::INFO, "0 note(s) to download..."));
}

TEST_F(NoteSynchronizerTest, ExpungesInOrder) {
  account.add_chunk(0, 2, {notebook("nb1"), notebook("nb2")},
                    {note_stub("a", "nb1"), note_stub("b", "nb2"), note_stub("c", "nb2")});
  run_sync();
  edam::SyncChunk expunges;
  expunges.__set_chunkHighUSN(3);
  expunges.__set_expungedNotebooks({"nb1"});
  expunges.__set_expungedNotes({"c", "never-stored"});
  // Keyed 2, where the first run stopped. The chunk bypasses add_chunk, which takes no expunges,
  // so the update count is raised by hand below.
  account.chunks[2] = expunges;
  account.update_count = 3;
  LogCapture logs(LogLevel::INFO);
  run_sync();
  EXPECT_EQ(stored_notebooks(), (std::map<std::string, std::string>{{"nb2", "-"}}));
  EXPECT_EQ(stored_notes("nb1"), (std::vector<std::string>{"a"}));  // notes of an expunged notebook stay
  EXPECT_EQ(stored_notes("nb2"), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(logs.has(LogLevel::INFO, "Expunged notebooks: 1"));
  // Counts the GUIDs the server announced, not the rows removed: never-stored is included although
  // no such note existed.
  EXPECT_TRUE(logs.has(LogLevel::INFO, "Expunged notes: 2"));
}

TEST_F(NoteSynchronizerTest, LinkedNotebooksWithStackAccessAndExpunge) {
  edam::LinkedNotebook link;
  link.__set_guid("link1");
  link.__set_shareName("Shared");
  link.__set_shardId("s7");
  link.__set_sharedNotebookGlobalId("global");
  // The user's own stack for the link. It is expected to replace the owner's stack that the linked
  // chunk delivers.
  link.__set_stack("My Stack");
  account.linked = {link};
  edam::SyncChunk linked_chunk;
  linked_chunk.__set_chunkHighUSN(9);
  linked_chunk.__set_notebooks({notebook("shared-nb", "Owner Stack")});
  linked_chunk.__set_notes({note_stub("x", "shared-nb")});
  account.linked_chunks["link1"][0] = linked_chunk;
  // Linked chunks are filled without add_chunk, so the full note needs its own entry or the
  // download would find nothing.
  account.notes["x"] = note_stub("x", "shared-nb");
  account.notes["x"].__set_active(true);
  account.add_chunk(0, 1, {notebook("own")}, {});

  run_sync();
  EXPECT_EQ(stored_notebooks(), (std::map<std::string, std::string>{{"own", "-"}, {"shared-nb", "My Stack"}}));
  EXPECT_EQ(stored_notes("shared-nb"), (std::vector<std::string>{"x"}));
  // The link keeps its own position, 9, while the user's account stands at 1.
  EXPECT_EQ(storage->notebooks().get_linked_notebook_usn("link1"), 9);
  const auto auth_calls = server.calls("authenticateToSharedNotebook");
  ASSERT_EQ(auth_calls.size(), 1u);
  EXPECT_EQ(auth_calls[0].argument, "shared-nb");
  const auto note_calls = server.calls("getNote");
  ASSERT_EQ(note_calls.size(), 1u);
  // The note is requested from the link's shard with the token obtained from share authentication,
  // not with the user's own token for s1.
  EXPECT_EQ(note_calls[0].path, "/edam/note/s7");
  EXPECT_EQ(note_calls[0].token, test_token("s7", "2b"));

  edam::SyncChunk expunge;
  expunge.__set_chunkHighUSN(2);
  expunge.__set_expungedLinkedNotebooks({"link1"});
  // Keyed 1, the position reached in the user's account, because the removal of a link is
  // announced there and not in the linked notebook's chunks.
  account.chunks[1] = expunge;
  account.update_count = 2;
  account.linked.clear();
  run_sync();
  EXPECT_EQ(stored_notebooks(), (std::map<std::string, std::string>{{"own", "-"}}));
  // Notes of a removed link disappear with it, unlike those of an expunged notebook of the user,
  // which stay.
  EXPECT_TRUE(stored_notes("shared-nb").empty());
  EXPECT_EQ(storage->notebooks().get_linked_notebook_usn("link1"), 0);
}

TEST_F(NoteSynchronizerTest, WrongUserChangesNothing) {
  account.add_chunk(0, 2, {notebook("nb1")}, {note_stub("a", "nb1")});
  server.user_store.user_name = "mallory";
  try {
    run_sync();
    // Reached only if the sync did not throw. It records a fatal failure and leaves the test, so
    // the checks below do not run.
    FAIL();
  } catch (const WrongAuthUserError& e) {
    EXPECT_EQ(e.local_user, "alice");
    EXPECT_EQ(e.remote_user, "mallory");
  }
  EXPECT_EQ(config("USN"), "0");
  EXPECT_TRUE(stored_notebooks().empty());
  // The user is checked before the first chunk is requested, which is why position and notebooks
  // are untouched.
  EXPECT_TRUE(server.calls("getFilteredSyncChunk").empty());
}

TEST_F(NoteSynchronizerTest, TasksAndRemindersAdvanceLastConnection) {
  std::vector<std::string> targets;
  server.http().Get("/sync/v1/download", [&](const httplib::Request& request, httplib::Response& response) {
    targets.push_back(request.target);
    // Builds one entity. In this test operation 1 adds or updates and 4 expunges, while type 15 is
    // a task and 16 a reminder; the parent is a note for tasks and a task for reminders.
    auto entity = [](int op, int type, const char* id, int parent_type, const char* parent, std::int64_t updated) {
      return nlohmann::json{{"operation", op},
                            {"updated", updated},
                            {"instance",
                             {{"type", 1},
                              {"ref", {{"id", id}, {"type", type}}},
                              {"parentEntity", {{"id", parent}, {"type", parent_type}}}}}};
    };
    const auto first = nlohmann::json::array({entity(1, 15, "t1", 0, "n1", 100), entity(1, 16, "r1", 15, "t1", 150)});
    // The newest timestamp, 170, deliberately precedes 160, so taking the last value seen instead
    // of the highest would give a wrong result.
    const auto second = nlohmann::json::array({entity(4, 15, "t1", 0, "n1", 170), entity(1, 15, "t2", 0, "n1", 160)});
    response.set_content("event: sync\ndata: " + first.dump() + "\n\nevent: sync\ndata: " + second.dump() +
                             "\n\nevent: close\ndata: {}\n\n",
                         "text/event-stream");
  });
  LogCapture logs(LogLevel::INFO);
  run_sync(true);
  // One more than the highest timestamp across both events: max(100, 150, 170, 160) + 1 = 171.
  EXPECT_EQ(config("last_connection_tasks"), "171");
  ASSERT_EQ(targets.size(), 1u);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(targets[0].rfind("/sync/v1/download?lastConnection=0&", 0), 0u);
  std::vector<std::string> tasks;
  storage->tasks().iter_tasks("n1", [&](Task&& task) { tasks.push_back(task.taskId); });
  EXPECT_EQ(tasks, std::vector<std::string>{"t2"});
  std::vector<std::string> reminders;
  storage->reminders().iter_reminders("t1", [&](Reminder&& r) { reminders.push_back(r.reminderId); });
  // The reminder remains although its parent task t1 was expunged by the second event.
  EXPECT_EQ(reminders, std::vector<std::string>{"r1"});
  EXPECT_TRUE(logs.has(LogLevel::INFO, "Syncing tasks..."));
  // Counts t1 and t2. The later expunge of t1 is counted separately and does not reduce this
  // number.
  EXPECT_TRUE(logs.has(LogLevel::INFO, "Updated or added tasks: 2"));
  EXPECT_TRUE(logs.has(LogLevel::INFO, "Updated or added reminders: 1"));
  EXPECT_TRUE(logs.has(LogLevel::INFO, "Expunged tasks: 1"));
}

}  // namespace
}  // namespace varnholt
