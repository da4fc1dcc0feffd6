/*
 * Drives EvernoteClientSync against a Thrift server whose replies are lambdas that each test
 * installs. A test sets the handlers it needs, runs the client, then checks two sides: the values
 * or exceptions the client produced, and the calls the server recorded with their path, token and
 * argument. Paging, linked notebook access, tag lookup, token refresh and the event stream are
 * covered this way. Call records add up over a whole test, so a later count includes the requests
 * made earlier in the same test.
 */
#include "varnholt/service/evernote_client_sync.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../support/log_capture.h"
#include "thrift_test_server.h"

namespace varnholt {
namespace {

using testing::LogCapture;
using sync_testing::test_token;
using sync_testing::ThriftTestServer;
namespace edam = evernote::edam;

// Sets just the two numbers that steer paging: how far this reply reaches and where the sequence
// ends.
edam::SyncChunk chunk_to(std::int32_t high, std::int32_t update_count) {
  edam::SyncChunk chunk;
  chunk.__set_chunkHighUSN(high);
  chunk.__set_updateCount(update_count);
  return chunk;
}

// A public notebook gets a uri and no global id, a private one the reverse. LinkedNotebookAccess
// relies on that difference, and the "Share " prefix turns up in the log lines it expects.
edam::LinkedNotebook linked(const std::string& guid, const std::string& shard, bool is_public = false) {
  edam::LinkedNotebook l;
  l.__set_guid(guid);
  l.__set_shareName("Share " + guid);
  l.__set_shardId(shard);
  if (is_public) {
    l.__set_uri("public-uri");
  } else {
    l.__set_sharedNotebookGlobalId("global-" + guid);
  }
  return l;
}

edam::Tag tag(const std::string& guid, const std::string& name) {
  edam::Tag t;
  t.__set_guid(guid);
  t.__set_name(name);
  return t;
}

class EvernoteClientSyncTest : public ::testing::Test {
 protected:
  // The token names shard s1, which is why calls on the account's own data are expected under
  // /edam/note/s1.
  EvernoteClientSync make_client(int max_chunk_results = 200) {
    return EvernoteClientSync("evernote", test_token("s1"), 1, max_chunk_results, std::nullopt);
  }
  // GoogleTest builds a new fixture for each test, so handlers and recorded calls don't leak from
  // one test into the next.
  ThriftTestServer server;
};

TEST_F(EvernoteClientSyncTest, RemoteUsnAndAccountChunksUntilUpdateCount) {
  server.note_store.sync_state = [] {
    edam::SyncState state;
    state.__set_updateCount(1000);
    return state;
  };
  edam::SyncChunkFilter seen_filter;
  int32_t seen_max = 0;
  // Each reply reaches max further than the request and stops at 1000: after 0 gives 200, after
  // 800 gives 1000.
  server.note_store.sync_chunk = [&](int32_t after, int32_t max, const edam::SyncChunkFilter& filter) {
    seen_filter = filter;
    seen_max = max;
    return chunk_to(std::min(after + max, 1000), 1000);
  };
  auto client = make_client(200);
  EXPECT_EQ(client.get_remote_usn(), 1000);
  std::vector<int32_t> highs;
  client.iter_sync_chunks(0, [&](edam::SyncChunk&& chunk) { highs.push_back(chunk.chunkHighUSN); });
  // The fifth chunk reaches the update count of 1000, which ends the loop without a sixth request.
  EXPECT_EQ(highs, (std::vector<int32_t>{200, 400, 600, 800, 1000}));
  EXPECT_EQ(seen_max, 200);
  EXPECT_TRUE(seen_filter.includeNotes && seen_filter.includeNoteResources && seen_filter.includeNoteAttributes &&
              seen_filter.includeNotebooks && seen_filter.includeExpunged && seen_filter.includeLinkedNotebooks);
  // Checks __isset rather than the values, because these fields must be left out of the request
  // altogether and not sent as false.
  EXPECT_FALSE(seen_filter.__isset.includeTags || seen_filter.__isset.includeSearches ||
               seen_filter.__isset.includeResources);
  const auto calls = server.calls("getFilteredSyncChunk");
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].path, "/edam/note/s1");
  // The argument recorded for this call is the USN to continue after, so the fifth request starts
  // where the fourth chunk ended.
  EXPECT_EQ(calls[4].argument, "800");
  EXPECT_EQ(calls[0].token, test_token("s1"));
}

TEST_F(EvernoteClientSyncTest, ChunkWithoutHighUsnOrWithoutProgressEndsTheSequence) {
  // The reply carries no chunkHighUSN, so there is nothing to continue from: the callback isn't
  // run and no second request follows.
  server.note_store.sync_chunk = [](int32_t, int32_t, const edam::SyncChunkFilter&) {
    edam::SyncChunk chunk;
    chunk.__set_updateCount(5);
    return chunk;
  };
  auto client = make_client();
  int handed = 0;
  client.iter_sync_chunks(9, [&](edam::SyncChunk&&) { ++handed; });
  EXPECT_EQ(handed, 0);
  EXPECT_EQ(server.calls("getFilteredSyncChunk").size(), 1u);

  // A reply that does not advance would otherwise be asked for again and again.
  server.note_store.sync_chunk = [](int32_t after, int32_t, const edam::SyncChunkFilter&) {
    // Starting at 3 this answers high 3 with update count 13, so it claims more data but gives no
    // progress.
    return chunk_to(after, after + 10);
  };
  client.iter_sync_chunks(3, [&](edam::SyncChunk&&) { ++handed; });
  // The stalled chunk is still handed over once before the loop stops. The two calls counted next
  // are one from each half of the test.
  EXPECT_EQ(handed, 1);
  EXPECT_EQ(server.calls("getFilteredSyncChunk").size(), 2u);
}

TEST_F(EvernoteClientSyncTest, LinkedNotebookChunks) {
  // For a reachable notebook the chunks end at 10 and then 15; the guid "gone" stands for one the
  // service no longer finds.
  server.note_store.linked_chunk = [](const edam::LinkedNotebook& l, int32_t after) -> edam::SyncChunk {
    if (l.guid == "gone") throw edam::EDAMNotFoundException();
    return chunk_to(std::min(after + 10, 15), 15);
  };
  LogCapture logs(LogLevel::INFO);
  auto client = make_client();
  std::vector<int32_t> highs;
  client.iter_linked_notebook_sync_chunks(linked("l1", "s7"), 0,
                                          [&](edam::SyncChunk&& chunk) { highs.push_back(chunk.chunkHighUSN); });
  EXPECT_EQ(highs, (std::vector<int32_t>{10, 15}));
  const auto calls = server.calls("getLinkedNotebookSyncChunk");
  ASSERT_EQ(calls.size(), 2u);
  // The request goes to the linked notebook's shard, s7, but still carries the account's own
  // token.
  EXPECT_EQ(calls[0].path, "/edam/note/s7");
  EXPECT_EQ(calls[0].token, test_token("s1"));

  highs.clear();
  // Starting at 15 the reply would be min(25, 15) = 15, which is no newer than the start, so
  // nothing may reach the callback.
  client.iter_linked_notebook_sync_chunks(linked("l1", "s7"), 15,
                                          [&](edam::SyncChunk&& chunk) { highs.push_back(chunk.chunkHighUSN); });
  EXPECT_TRUE(highs.empty());

  // The not-found exception must not escape: the notebook is skipped with a warning so that a sync
  // can go on with the others.
  client.iter_linked_notebook_sync_chunks(linked("gone", "s7"), 0,
                                          [&](edam::SyncChunk&& chunk) { highs.push_back(chunk.chunkHighUSN); });
  EXPECT_TRUE(highs.empty());
  EXPECT_TRUE(logs.has(LogLevel::WARNING, "Linked notebook 'Share gone' [gone] is not accessible, skipping..."));
}

TEST_F(EvernoteClientSyncTest, LinkedNotebookAccess) {
  server.note_store.linked_notebooks = [] {
    return std::vector<edam::LinkedNotebook>{linked("private", "s7"), linked("public", "s8", true)};
  };
  // Appending the key to the token lets the test see in the result which key the client asked
  // with.
  server.note_store.share_auth = [](const std::string& key) {
    edam::AuthenticationResult result;
    result.__set_authenticationToken(test_token("s7", "2b") + key);
    return result;
  };
  LogCapture logs(LogLevel::DEBUG);
  auto client = make_client();
  ASSERT_EQ(client.linked_notebooks().size(), 2u);
  EXPECT_EQ(client.linked_notebooks()[0].guid, "private");

  // A public notebook needs no authentication call: the result pairs the account's own token with
  // the notebook's shard.
  const NotebookAuth open = client.auth_linked_notebook("public", "nb-public");
  EXPECT_EQ(open, (NotebookAuth{test_token("s1"), "s8"}));
  EXPECT_TRUE(server.calls("authenticateToSharedNotebook").empty());
  EXPECT_TRUE(logs.has(LogLevel::DEBUG, "Requesting access to linked notebook Share public [public] [PUBLIC]"));

  // A private notebook is authenticated on its own shard, and the token from that reply is the one
  // returned.
  const NotebookAuth shared = client.auth_linked_notebook("private", "nb-shared");
  EXPECT_EQ(shared, (NotebookAuth{test_token("s7", "2b") + "nb-shared", "s7"}));
  const auto auth_calls = server.calls("authenticateToSharedNotebook");
  ASSERT_EQ(auth_calls.size(), 1u);
  EXPECT_EQ(auth_calls[0].argument, "nb-shared");
  EXPECT_EQ(auth_calls[0].path, "/edam/note/s7");
  EXPECT_TRUE(logs.has(LogLevel::DEBUG, "Requesting access to linked notebook Share private [private]"));

  // An unknown guid throws and doesn't trigger a new listing; the count below shows that one
  // fetched list served all the lookups.
  EXPECT_THROW(client.auth_linked_notebook("unknown", "x"), std::out_of_range);
  EXPECT_EQ(server.calls("listLinkedNotebooks").size(), 1u);
}

TEST_F(EvernoteClientSyncTest, NoteTagNamesInGuidOrderWithCaches) {
  // Tag guids come as t2 before t1, the reverse of the tag lists below, so the expected names
  // prove that the note's order is kept. "plain" has no tags, and "broken" has its guids replaced
  // by one that isn't in any list.
  server.note_store.note = [](const std::string& guid) {
    edam::Note note;
    note.__set_guid(guid);
    note.__set_notebookGuid(guid == "n3" ? "nb-b" : "nb-a");
    if (guid != "plain") note.__set_tagGuids({"t2", "t1"});
    if (guid == "broken") note.__set_tagGuids({"t9"});
    return note;
  };
  server.note_store.tags = [] { return std::vector<edam::Tag>{tag("t1", "one"), tag("t2", "two")}; };
  server.note_store.notebook_tags = [](const std::string& nb) {
    return std::vector<edam::Tag>{tag("t1", nb + "-one"), tag("t2", nb + "-two")};
  };

  auto client = make_client();
  // A note without tags must not cost a tag listing.
  EXPECT_TRUE(client.get_note("plain").tagNames.empty());
  EXPECT_TRUE(server.calls("listTags").empty());
  EXPECT_EQ(client.get_note("n1").tagNames, (std::vector<std::string>{"two", "one"}));
  EXPECT_EQ(client.get_note("n2").tagNames, (std::vector<std::string>{"two", "one"}));
  EXPECT_EQ(server.calls("listTags").size(), 1u);
  // An unknown tag guid is an error, not a name silently dropped from the note.
  EXPECT_THROW(client.get_note("broken"), std::out_of_range);

  // A separate client is used because shared mode changes where tag names come from; it also
  // starts with empty caches.
  auto shared = EvernoteClientSync("evernote", test_token("s1"), 1, 200, std::nullopt);
  shared.set_shard("s7");
  shared.set_shared_mode(true);
  EXPECT_EQ(shared.get_note("n1").tagNames, (std::vector<std::string>{"nb-a-two", "nb-a-one"}));
  EXPECT_EQ(shared.get_note("n2").tagNames, (std::vector<std::string>{"nb-a-two", "nb-a-one"}));
  EXPECT_EQ(shared.get_note("n3").tagNames, (std::vector<std::string>{"nb-b-two", "nb-b-one"}));
  const auto by_notebook = server.calls("listTagsByNotebook");
  // Three notes but two listings: n1 and n2 share nb-a, and n3 adds nb-b, so the cache is kept per
  // notebook.
  ASSERT_EQ(by_notebook.size(), 2u);
  EXPECT_EQ(by_notebook[0].path, "/edam/note/s7");
  EXPECT_EQ(server.calls("listTags").size(), 1u);
}

TEST_F(EvernoteClientSyncTest, JwtTokenPermissionMessage) {
  auto client = make_client();
  // A denied permission becomes an EvernoteAuthError with a message for the user.
  server.user_store.nap_token = []() -> std::string {
    edam::EDAMUserException e;
    e.__set_errorCode(edam::EDAMErrorCode::PERMISSION_DENIED);
    throw e;
  };
  try {
    client.refresh_jwt_token();
    FAIL();
  } catch (const EvernoteAuthError& e) {
    EXPECT_STREQ(e.what(), TASKS_PERMISSION_MESSAGE);
  }
  // Other service errors have to pass through with their own type.
  server.user_store.nap_token = []() -> std::string {
    edam::EDAMSystemException e;
    e.__set_errorCode(edam::EDAMErrorCode::INTERNAL_ERROR);
    throw e;
  };
  EXPECT_THROW(client.refresh_jwt_token(), edam::EDAMSystemException);
}

TEST_F(EvernoteClientSyncTest, StreamBatchesWithFetchedAccessToken) {
  std::vector<std::string> authorizations;
  std::vector<std::string> targets;
  // Answers each download with the same three events whatever lastConnection says, which is why
  // both runs below yield a chunk.
  server.http().Get("/sync/v1/download", [&](const httplib::Request& request, httplib::Response& response) {
    authorizations.push_back(request.get_header_value("Authorization"));
    targets.push_back(request.target);
    const nlohmann::json items = nlohmann::json::array(
        {{{"operation", 1},
          {"updated", 42},
          {"instance",
           {{"type", 1}, {"ref", {{"id", "t1"}, {"type", 15}}}, {"parentEntity", {{"id", "n1"}, {"type", 0}}}}}}});
    response.set_content("event: connection\ndata: {\"connectionId\":\"c\"}\n\nevent: sync\ndata: " + items.dump() +
                             "\n\nevent: close\ndata: {}\n\n",
                         "text/event-stream");
  });
  auto client = make_client();
  std::vector<SyncChunkV2> chunks;
  client.iter_sync_chunks_v2(7, [&](SyncChunkV2&& chunk) { chunks.push_back(std::move(chunk)); });
  client.iter_sync_chunks_v2(43, [&](SyncChunkV2&& chunk) { chunks.push_back(std::move(chunk)); });
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].last_timestamp, 42);
  ASSERT_EQ(chunks[0].tasks.size(), 1u);
  EXPECT_EQ(chunks[0].tasks[0].parentId, "n1");
  EXPECT_EQ(authorizations, (std::vector<std::string>{"Bearer jwt-token", "Bearer jwt-token"}));
  ASSERT_EQ(targets.size(), 2u);
  // rfind with position 0 is a starts-with test. It stops before the connection id, whose value
  // the test can't predict.
  EXPECT_EQ(targets[0].rfind("/sync/v1/download?lastConnection=7&connectionId=", 0), 0u);
  EXPECT_NE(targets[0].find("&entityFilter=[15,16]"), std::string::npos);
}

}  // namespace
}  // namespace varnholt
