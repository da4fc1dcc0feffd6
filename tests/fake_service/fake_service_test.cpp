// Tests of the fake service itself: the behaviours other tests rely on.
#include "fake_content.h"
#include "fake_http.h"
#include "fake_oauth.h"
#include "fake_service_process.h"
#include "fake_tokens.h"

#include "Errors_types.h"
#include "NoteStore.h"
#include "UserStore.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/THttpClient.h>

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <jpeglib.h>

#include <set>
#include <thread>

namespace varnholt::fake {
namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::THttpClient;

// The returned client shares ownership of the protocol, which in turn holds the transport, so the
// connection stays open as long as the client lives. The transport speaks plain HTTP, so the
// service must run with Tls::none.
template <class Client>
Client store(const FakeServiceProcess& service, const std::string& path) {
  auto transport = std::make_shared<THttpClient>("127.0.0.1", service.port(), path);
  transport->open();
  return Client(std::make_shared<TBinaryProtocol>(transport));
}

edam::NoteStoreClient note_store(const FakeServiceProcess& service, const std::string& shard = "s1") {
  return store<edam::NoteStoreClient>(service, "/edam/note/" + shard);
}

edam::UserStoreClient user_store(const FakeServiceProcess& service) {
  return store<edam::UserStoreClient>(service, "/edam/user");
}

edam::SyncChunkFilter client_filter() {
  // The generated __set_ functions also mark the field as present; an optional field assigned
  // directly would not be written to the wire.
  edam::SyncChunkFilter filter;
  filter.__set_includeNotes(true);
  filter.__set_includeNoteResources(true);
  filter.__set_includeNoteAttributes(true);
  filter.__set_includeNotebooks(true);
  filter.__set_includeExpunged(true);
  filter.__set_includeLinkedNotebooks(true);
  return filter;
}

// One service process serves the whole suite, which saves a start per test. SetUp resets only the
// faults and the request log, so notes, notebooks and users that a test adds are still there for
// the next one. Tests therefore compare with counts they have just read, not with fixed totals.
class FakeServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service = new FakeServiceProcess(); }
  static void TearDownTestSuite() { delete service; }
  void SetUp() override {
    service->clear_faults();
    service->clear_requests();
  }
  static FakeServiceProcess* service;
};
FakeServiceProcess* FakeServiceTest::service = nullptr;

// Walks the account the way a syncing client does: each call asks for at most 3 entries after the
// last high-water mark, until that mark equals the update count.
TEST_F(FakeServiceTest, SyncChunksWalkToTheUpdateCountAndCarryEveryNote) {
  std::string token = service->token();
  auto client = note_store(*service);
  edam::SyncState state;
  client.getSyncState(state, token);
  nlohmann::json account = service->account();
  ASSERT_EQ(state.updateCount, account["update_count"].get<int>());

  std::set<std::string> notes, notebooks;
  int32_t after = 0;
  int chunks = 0;
  for (;;) {
    // A new object for every reply: the generated reader sets the __isset flags of fields it finds
    // but does not clear those left from an earlier reply.
    edam::SyncChunk chunk;
    client.getFilteredSyncChunk(chunk, token, after, 3, client_filter());
    ASSERT_TRUE(chunk.__isset.chunkHighUSN);
    // The mark has to grow with each chunk. ASSERT leaves the test when it does not, so a service
    // that stands still cannot keep the loop running for ever.
    ASSERT_GT(chunk.chunkHighUSN, after);
    EXPECT_LE(chunk.notes.size() + chunk.notebooks.size() + chunk.linkedNotebooks.size(), 3u);
    for (const auto& n : chunk.notes) {
      notes.insert(n.guid);
      // Chunks carry only metadata; note text and attachment bytes have to be fetched with
      // getNote.
      EXPECT_FALSE(n.__isset.content);
      for (const auto& r : n.resources) EXPECT_FALSE(r.data.__isset.body);
    }
    for (const auto& nb : chunk.notebooks) notebooks.insert(nb.guid);
    after = chunk.chunkHighUSN;
    ++chunks;
    if (chunk.chunkHighUSN == chunk.updateCount) break;
  }
  // More than two chunks shows that the limit of 3 really split the account. The sets hold
  // distinct guids, so a note sent twice would not make up for one that was left out.
  EXPECT_GT(chunks, 2);
  EXPECT_EQ(notes.size(), account["notes"].size());
  EXPECT_EQ(notebooks.size(), account["notebooks"].size());

  // Nothing after the update count: the chunk has no high-water mark.
  edam::SyncChunk empty;
  client.getFilteredSyncChunk(empty, token, state.updateCount, 10, client_filter());
  EXPECT_FALSE(empty.__isset.chunkHighUSN);
  EXPECT_TRUE(empty.notes.empty());

  // SetUp emptied the log, so it holds the calls of the loop plus the one for the empty chunk: a
  // walk of 5 chunks gives 6 entries.
  auto calls = service->requests_for("getFilteredSyncChunk");
  ASSERT_EQ(calls.size(), static_cast<size_t>(chunks + 1));
  EXPECT_EQ(calls[0].args["maxEntries"], 3);
  EXPECT_EQ(calls[0].args["filter"]["includeLinkedNotebooks"], true);
}

TEST_F(FakeServiceTest, ChangesGetNewUsnsAndExpungesAreReported) {
  std::string token = service->token();
  auto client = note_store(*service);
  int32_t before = service->account()["update_count"];
  // The update count has to rise by 4 in all: one for the new note, one for the expunge and two
  // for the advance. The attachment does not take a number of its own.
  std::string added = service->add_note({{"title", "Added"}, {"attachments", 1}})["guid"];
  std::string victim = service->account()["notes"][0]["guid"];
  service->expunge_note(victim);
  service->advance_update_count(2);
  edam::SyncChunk chunk;
  client.getFilteredSyncChunk(chunk, token, before, 100, client_filter());
  EXPECT_EQ(chunk.updateCount, before + 4);
  // The last two numbers belong to no entry, yet the high-water mark has to cover them, or a
  // client would keep asking for more.
  EXPECT_EQ(chunk.chunkHighUSN, before + 4);
  ASSERT_EQ(chunk.notes.size(), 1u);
  EXPECT_EQ(chunk.notes[0].guid, added);
  EXPECT_EQ(chunk.notes[0].resources.size(), 1u);
  EXPECT_EQ(chunk.expungedNotes, std::vector<std::string>{victim});
}

// Each mode gets a notebook of its own with two notes. After "move" both notes come back as
// changed, inactive and in another notebook; after "expunge" both are listed as expunged; after
// "keep" the chunk does not mention them.
TEST_F(FakeServiceTest, NotebookExpungeTreatsItsNotesAsAsked) {
  struct Case {
    std::string mode;
    size_t changed_notes;
    size_t expunged_notes;
  } cases[] = {{"move", 2, 0}, {"expunge", 0, 2}, {"keep", 0, 0}};
  std::string token = service->token();
  for (const auto& c : cases) {
    std::string notebook = service->add_notebook("Doomed " + c.mode)["guid"];
    service->add_note({{"notebook_guid", notebook}, {"title", "one"}});
    service->add_note({{"notebook_guid", notebook}, {"title", "two"}});
    // Read after the notebook and its notes were added, so the chunk below holds only what the
    // expunge itself caused.
    int32_t before = service->account()["update_count"];
    service->expunge_notebook(notebook, c.mode);
    edam::SyncChunk chunk;
    note_store(*service).getFilteredSyncChunk(chunk, token, before, 100, client_filter());
    EXPECT_EQ(chunk.expungedNotebooks, std::vector<std::string>{notebook}) << c.mode;
    EXPECT_EQ(chunk.notes.size(), c.changed_notes) << c.mode;
    // Has a body to run only for "move"; the other two modes are expected to return no changed
    // notes.
    for (const auto& note : chunk.notes) {
      EXPECT_FALSE(note.active);
      EXPECT_NE(note.notebookGuid, notebook);
    }
    EXPECT_EQ(chunk.expungedNotes.size(), c.expunged_notes) << c.mode;
  }
}

TEST_F(FakeServiceTest, TokensAreCheckedOnEveryCall) {
  auto client = user_store(*service);
  edam::User user;
  client.getUser(user, service->token());
  EXPECT_EQ(user.username, "testuser");

  std::string forged = service->token();
  // Changes the last character to one that is sure to differ: a final 0 becomes 1, and anything
  // else becomes 0. The token keeps its shape, so it has to fail as INVALID_AUTH and not as
  // BAD_DATA_FORMAT like the first case.
  forged.back() = forged.back() == '0' ? '1' : '0';
  struct Case {
    std::string token;
    edam::EDAMErrorCode::type code;
  } cases[] = {{"not a token", edam::EDAMErrorCode::BAD_DATA_FORMAT},
               {forged, edam::EDAMErrorCode::INVALID_AUTH},
               {service->token("", -10), edam::EDAMErrorCode::AUTH_EXPIRED}};
  for (const auto& c : cases) {
    try {
      client.getUser(user, c.token);
      // Reached only when the call did not throw; without it an accepted bad token would let the
      // test pass.
      ADD_FAILURE() << "accepted " << c.token;
    } catch (const edam::EDAMUserException& e) {
      EXPECT_EQ(e.errorCode, c.code);
      EXPECT_EQ(e.parameter, "authenticationToken");
    }
  }
  // The token is valid until the control call revokes it, so the refusal can only come from the
  // revocation.
  std::string revoked = service->token();
  service->revoke_token(revoked);
  EXPECT_THROW(client.getUser(user, revoked), edam::EDAMUserException);

  // A token for a new user: that user, with an empty account.
  std::string other = service->token("someone-else");
  client.getUser(user, other);
  EXPECT_EQ(user.username, "someone-else");
  edam::SyncState state;
  note_store(*service).getSyncState(state, other);
  EXPECT_EQ(state.updateCount, 0);
  // A token is good on its own shard only.
  EXPECT_THROW(note_store(*service, "s2").getSyncState(state, service->token()), edam::EDAMUserException);
}

// Fetches one note twice, with all detail flags on and then with all off. The second reply must
// leave out the text and the attachment bytes but still describe the attachment by its hash.
TEST_F(FakeServiceTest, GetNoteHonoursTheDetailFlags) {
  std::string token = service->token();
  nlohmann::json account = service->account();
  const nlohmann::json* with_attachment = nullptr;
  // Ends up with the last note that has an attachment. The pointer refers into account, which must
  // stay alive and unchanged while it is used.
  for (const auto& n : account["notes"]) {
    if (!n["resources"].empty()) with_attachment = &n;
  }
  ASSERT_NE(with_attachment, nullptr);
  auto client = note_store(*service);
  edam::Note full;
  client.getNote(full, token, (*with_attachment)["guid"], true, true, true, true);
  EXPECT_EQ(full.content.size(), (*with_attachment)["content_length"].get<size_t>());
  ASSERT_EQ(full.resources.size(), (*with_attachment)["resources"].size());
  const auto& r = full.resources[0];
  EXPECT_EQ(r.data.body.size(), static_cast<size_t>(r.data.size));
  // Ties three things together: the body must hash to the MD5 sent with it, and the note's text
  // must contain that hash in hex, which is how it refers to the attachment.
  EXPECT_EQ(to_hex(md5(r.data.body)), to_hex(r.data.bodyHash));
  EXPECT_NE(full.content.find(to_hex(r.data.bodyHash)), std::string::npos);

  edam::Note bare;
  client.getNote(bare, token, (*with_attachment)["guid"], false, false, false, false);
  EXPECT_FALSE(bare.__isset.content);
  EXPECT_FALSE(bare.resources[0].data.__isset.body);
  EXPECT_EQ(bare.resources[0].data.bodyHash, r.data.bodyHash);
}

// Follows the path to a shared notebook: the account lists the link, the link names shard s2, the
// chunk read there gives the notebook's guid, and that guid is traded for a token that opens the
// notes.
TEST_F(FakeServiceTest, LinkedNotebooksNeedTheirSharedToken) {
  std::string token = service->token();
  auto own = note_store(*service);
  std::vector<edam::LinkedNotebook> links;
  own.listLinkedNotebooks(links, token);
  ASSERT_EQ(links.size(), 1u);
  const auto& link = links[0];
  EXPECT_EQ(link.shardId, "s2");
  EXPECT_EQ(link.noteStoreUrl, service->url() + "/edam/note/s2");

  auto shard2 = note_store(*service, "s2");
  edam::SyncChunk chunk;
  // The chunk call takes the account's own token along with the link; only reading a note's
  // content and the tags below uses the shared token.
  shard2.getLinkedNotebookSyncChunk(chunk, token, link, 0, 100, false);
  ASSERT_EQ(chunk.notebooks.size(), 1u);
  ASSERT_FALSE(chunk.notes.empty());
  EXPECT_EQ(chunk.chunkHighUSN, chunk.updateCount);

  edam::AuthenticationResult auth;
  shard2.authenticateToSharedNotebook(auth, chunk.notebooks[0].guid, token);
  edam::Note note;
  shard2.getNote(note, auth.authenticationToken, chunk.notes[0].guid, true, true, false, false);
  EXPECT_EQ(note.notebookGuid, chunk.notebooks[0].guid);
  std::vector<edam::Tag> tags;
  shard2.listTagsByNotebook(tags, auth.authenticationToken, chunk.notebooks[0].guid);
  EXPECT_FALSE(tags.empty());
  // The account's own token and shard do not reach the shared notes.
  EXPECT_THROW(own.getNote(note, token, chunk.notes[0].guid, true, true, false, false), edam::EDAMNotFoundException);

  // The withdrawal stays in force for the rest of the suite, because SetUp does not restore the
  // account.
  service->unshare_linked_notebook(link.guid);
  EXPECT_THROW(shard2.getLinkedNotebookSyncChunk(chunk, token, link, 0, 100, false), edam::EDAMNotFoundException);
}

// Injects one fault after another and makes just enough getNote calls to use each up. A fault made
// with the defaults fires once, so the call after it succeeds again.
TEST_F(FakeServiceTest, FaultsFireForTheirCountThenStop) {
  std::string token = service->token();
  std::string guid = service->account()["notes"][0]["guid"];
  edam::Note note;

  service->inject_fault(make_fault(FaultKind::connection_reset, "getNote"));
  EXPECT_THROW(note_store(*service).getNote(note, token, guid, true, false, false, false),
               apache::thrift::transport::TTransportException);
  // note_store opens a new connection on every use, so the reset of the previous one does not
  // carry over.
  note_store(*service).getNote(note, token, guid, true, false, false, false);

  // This fault names no operation; the getNote call that follows is the one that takes it.
  Fault rate_limit = make_fault(FaultKind::rate_limit);
  rate_limit.rate_limit_seconds = 42;
  service->inject_fault(rate_limit);
  try {
    note_store(*service).getNote(note, token, guid, true, false, false, false);
    ADD_FAILURE() << "no rate limit";
  } catch (const edam::EDAMSystemException& e) {
    EXPECT_EQ(e.errorCode, edam::EDAMErrorCode::RATE_LIMIT_REACHED);
    EXPECT_EQ(e.rateLimitDuration, 42);
  }

  service->inject_fault(make_fault(FaultKind::invalid_utf8, "getNote"));
  note_store(*service).getNote(note, token, guid, true, false, false, false);
  // The byte 0xFF never occurs in valid UTF-8, so finding it in the title proves that the damaged
  // text reached the client unchanged.
  EXPECT_NE(note.title.find('\xFF'), std::string::npos);

  Fault error_page = make_fault(FaultKind::http_error);
  // Selects calls by path instead of operation; the request below goes to /edam/note/s1.
  error_page.path = "/edam/note/";
  service->inject_fault(error_page);
  EXPECT_ANY_THROW(note_store(*service).getNote(note, token, guid, true, false, false, false));
  Fault truncated = make_fault(FaultKind::truncated_reply);
  // With skip at 1 the first matching call passes untouched, the second gets the truncated reply,
  // and the third is normal again because the fault is spent.
  truncated.skip = 1;
  service->inject_fault(truncated);
  note_store(*service).getNote(note, token, guid, true, false, false, false);
  EXPECT_ANY_THROW(note_store(*service).getNote(note, token, guid, true, false, false, false));
  note_store(*service).getNote(note, token, guid, true, false, false, false);

  // The eight calls in order: reset, normal, rate limit, invalid UTF-8, error page, skipped,
  // truncated, normal. Index 4 is therefore the error page with status 503.
  auto log = service->requests_for("getNote");
  ASSERT_EQ(log.size(), 8u);
  EXPECT_EQ(log[0].faults, std::vector<std::string>{"connection_reset"});
  EXPECT_TRUE(log[1].faults.empty());
  EXPECT_EQ(log[4].status, 503);
  // Used-up faults leave the list, so nothing is left over to hit a later call.
  EXPECT_TRUE(service->control("GET", "/__control/faults").empty());
}

// A late reply shows the note as it was when asked, even when it changed meanwhile.
TEST_F(FakeServiceTest, LateReplyShowsTheAccountAsItWasWhenAsked) {
  std::string token = service->token();
  std::string guid = service->account()["notes"][0]["guid"];
  edam::Note before;
  note_store(*service).getNote(before, token, guid, true, false, false, false);
  Fault late = make_fault(FaultKind::late_reply, "getNote");
  // The delay has to outlast the 300 ms pause and the update below, or the reply would be sent
  // before the note has changed.
  late.delay_ms = 1500;
  service->inject_fault(late);

  edam::Note answered;
  // The call blocks until the late reply arrives, so it runs on its own thread while this one
  // changes the note.
  std::thread ask([&] { note_store(*service).getNote(answered, token, guid, true, false, false, false); });
  // The fault disappears from the list when the thread's request takes it, so an empty list tells
  // that the request has reached the service.
  while (!service->control("GET", "/__control/faults").empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The fault is taken just before the reply is made; give that a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  service->update_note(guid, {{"title", "Changed meanwhile"}});
  // The thread writes into answered, which may be read only after the join.
  ask.join();
  EXPECT_EQ(answered.title, before.title);
  EXPECT_EQ(answered.updateSequenceNum, before.updateSequenceNum);
  edam::Note now;
  // A second request after the change must show the new title and a higher sequence number, which
  // proves that the update did take place while the first reply was held.
  note_store(*service).getNote(now, token, guid, true, false, false, false);
  EXPECT_EQ(now.title, "Changed meanwhile");
  EXPECT_GT(now.updateSequenceNum, before.updateSequenceNum);
}

// Logs in as a user created for this test. The password step yields only an interim token, which
// getUser refuses; the one-time code then turns it into a full one.
TEST_F(FakeServiceTest, PasswordLoginWithTwoFactor) {
  service->control("POST", "/__control/users", {{"username", "second"}, {"password", "pw"}, {"two_factor", true}});
  auto client = user_store(*service);
  edam::AuthenticationParameters p;
  p.__set_usernameOrEmail("second");
  p.__set_password("pw");
  p.__set_consumerKey("varnholt-test");
  p.__set_consumerSecret("varnholt-test-secret");
  p.__set_supportsTwoFactor(true);
  edam::AuthenticationResult first;
  client.authenticateLongSessionV2(first, p);
  ASSERT_TRUE(first.secondFactorRequired);
  EXPECT_FALSE(first.secondFactorDeliveryHint.empty());
  edam::User user;
  EXPECT_THROW(client.getUser(user, first.authenticationToken), edam::EDAMUserException);
  try {
    // A wrong code throws and leaves first as it was, so the same interim token can be used again
    // with the right code below.
    client.completeTwoFactorAuthentication(first, first.authenticationToken, "000000", "", "varnholt");
    ADD_FAILURE();
  } catch (const edam::EDAMUserException& e) {
    EXPECT_EQ(e.parameter, "oneTimeCode");
  }
  edam::AuthenticationResult done;
  client.completeTwoFactorAuthentication(done, first.authenticationToken, "123456", "", "varnholt");
  client.getUser(user, done.authenticationToken);
  EXPECT_EQ(user.username, "second");

  // The other login fields keep their earlier values, so the password is the only thing the
  // service can object to.
  p.__set_password("wrong");
  try {
    client.authenticateLongSessionV2(first, p);
    ADD_FAILURE();
  } catch (const edam::EDAMUserException& e) {
    EXPECT_EQ(e.errorCode, edam::EDAMErrorCode::INVALID_AUTH);
    EXPECT_EQ(e.parameter, "password");
  }
  // Entry 0 is the first login, the one with the correct password. The request log must show a
  // mask in its place.
  EXPECT_EQ(service->requests_for("authenticateLongSessionV2")[0].args["password"], "***");
}

// Reads four bytes with the highest first, as PNG stores numbers: 00 00 01 02 gives 258. The
// caller must make sure that at + 4 does not pass the end.
uint32_t read_u32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  // The cast stops a char above 0x7F from being sign-extended, which would set all the higher bits
  // of the result.
  for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Walks the chunks of a PNG, checking every CRC; gives the chunk types in order.
std::vector<std::string> png_chunks(const std::string& png) {
  std::vector<std::string> types;
  // Skips the 8-byte signature. A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte
  // CRC, so it takes 12 bytes plus its data: an IHDR with 13 data bytes runs from 8 to 33. The
  // loop stops once fewer than 12 bytes remain.
  size_t at = 8;
  while (at + 12 <= png.size()) {
    const uint32_t length = read_u32(png, at);
    const std::string type = png.substr(at + 4, 4);
    // The CRC covers the type and the data but not the length field, hence the start at at + 4 and
    // the length of length + 4.
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(png.data() + at + 4), static_cast<uInt>(length + 4)));
    EXPECT_EQ(read_u32(png, at + 8 + length), crc) << type;
    types.push_back(type);
    at += 12 + length;
  }
  // Ending exactly at the size shows that there are no stray bytes after the last chunk and that
  // no length points past the end.
  EXPECT_EQ(at, png.size());
  return types;
}

// Decodes a JPEG with libjpeg; gives its width and height.
std::pair<int, int> decode_jpeg(const std::string& jpeg) {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  // The error manager has to be in place before the decompressor is created, since creation can
  // already report errors. The standard one ends the whole process on a fatal error, so only
  // recoverable damage reaches the check below.
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
  jpeg_read_header(&info, TRUE);
  jpeg_start_decompress(&info);
  // The output width and component count are set by jpeg_start_decompress, so the row can be sized
  // only now. At 48 pixels with 3 components it would take 144 bytes.
  std::vector<unsigned char> row(static_cast<size_t>(info.output_width) * info.output_components);
  // The library advances output_scanline itself. All rows have to be read, because
  // jpeg_finish_decompress treats an early stop as a fatal error.
  while (info.output_scanline < info.output_height) {
    JSAMPROW rows[] = {row.data()};
    jpeg_read_scanlines(&info, rows, 1);
  }
  const std::pair<int, int> size{static_cast<int>(info.output_width), static_cast<int>(info.output_height)};
  jpeg_finish_decompress(&info);
  // libjpeg counts corrupt data it can work around as a warning and goes on, so a zero count is
  // what tells a sound picture. It is read after finishing so that warnings from the tail of the
  // file are included.
  const bool clean = errors.num_warnings == 0;
  jpeg_destroy_decompress(&info);
  EXPECT_TRUE(clean);
  return size;
}

// Pictures and PDFs that a browser or viewer opens, of exactly the size asked for.
TEST(FakeContent, AttachmentBodiesAreViewableFilesOfTheRequestedSize) {
  // Three of these sizes are more than the 16-bit length field of a single JPEG segment can
  // express, so a picture cannot be brought to them with one segment.
  for (const size_t size : {size_t{2048}, size_t{70000}, size_t{65541}, size_t{150000}}) {
    const std::string png = make_body(42, size, "image/png");
    ASSERT_EQ(png.size(), size);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // The lower-case first letter of vaRn marks the chunk as ancillary under the PNG rules, so
    // viewers that do not know it skip it and still show the picture.
    EXPECT_EQ(png_chunks(png), (std::vector<std::string>{"IHDR", "IDAT", "vaRn", "IEND"}));

    const std::string jpeg = make_body(42, size, "image/jpeg");
    ASSERT_EQ(jpeg.size(), size);
    EXPECT_EQ(decode_jpeg(jpeg), (std::pair<int, int>{48, 32}));

    const std::string pdf = make_body(42, size, "application/pdf");
    ASSERT_EQ(pdf.size(), size);
    EXPECT_TRUE(pdf.starts_with("%PDF-1.4\n"));
    EXPECT_TRUE(pdf.ends_with("%%EOF\n"));
    // A PDF is read from its end: the number after the last startxref is the byte offset of the
    // cross-reference table. The keyword and its newline take 10 characters, and stoul stops at
    // the line end after the digits.
    const size_t startxref = pdf.rfind("startxref\n");
    const size_t xref = std::stoul(pdf.substr(startxref + 10));
    EXPECT_EQ(pdf.compare(xref, 5, "xref\n"), 0);
  }
  // The same seed must give the same bytes and another seed different ones, even at equal size and
  // type.
  EXPECT_EQ(make_body(7, 2048, "image/png"), make_body(7, 2048, "image/png"));
  EXPECT_NE(make_body(7, 2048, "image/png"), make_body(8, 2048, "image/png"));
  // Too small for a picture: the old magic header and random bytes, still of that size.
  EXPECT_EQ(make_body(7, 16, "image/png").size(), 16u);
  EXPECT_EQ(make_body(7, 16, "image/png").substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

// Checks the ordering and encoding that both sides of an OAuth signature have to agree on; one
// differing character would give a different signature.
TEST(OAuthSignature, BaseStringMatchesTheRfcExample) {
  std::multimap<std::string, std::string> params = {
      {"b5", "=%3D"},          {"a3", "a"},          {"c@", ""},
      {"a2", "r b"},           {"oauth_consumer_key", "9djdj82h48djs9d2"},
      {"oauth_token", "kkg2d1bg8f75shh5"}, {"oauth_signature_method", "HMAC-SHA1"},
      {"oauth_timestamp", "137131201"},    {"oauth_nonce", "7d8f3e4a"},
      {"c2", ""},              {"a3", "2 q"}};
  // Names are sorted after encoding: c@ becomes c%40 and so comes before c2, though the map holds
  // them the other way round. The two a3 entries are ordered by value, 2 q before a. Values are
  // encoded twice, once alone and once within the whole string, so r b turns into r%20b and then
  // r%2520b.
  EXPECT_EQ(signature_base_string("POST", "http://example.com/request", params),
            "POST&http%3A%2F%2Fexample.com%2Frequest&a2%3Dr%2520b%26a3%3D2%2520q%26a3%3Da%26b5%3D%253D%25253D%26c%2540%"
            "3D%26c2%3D%26oauth_consumer_key%3D9djdj82h48djs9d2%26oauth_nonce%3D7d8f3e4a%26oauth_signature_method%"
            "3DHMAC-SHA1%26oauth_timestamp%3D137131201%26oauth_token%3Dkkg2d1bg8f75shh5");
}

// Signs and sends one OAuth call the way an OAuth 1.0a client does.
httplib::Result oauth_call(const FakeServiceProcess& service, std::multimap<std::string, std::string> params,
                           const std::string& consumer_secret, const std::string& token_secret) {
  // Shared by all calls in this process, so no two requests carry the same nonce.
  static int nonce = 0;
  params.emplace("oauth_signature_method", "HMAC-SHA1");
  params.emplace("oauth_timestamp", std::to_string(now_ms() / 1000));
  params.emplace("oauth_nonce", "nonce" + std::to_string(++nonce));
  params.emplace("oauth_version", "1.0");
  // The base string is built before oauth_signature is added, because the signature cannot cover
  // itself. Parameters added after this line would not be signed.
  std::string base = signature_base_string("POST", service.url() + "/oauth", params);
  // The HMAC key is both secrets, each encoded, joined by an ampersand. Before there is a token
  // its secret is empty, and the key then simply ends in the ampersand.
  params.emplace("oauth_signature",
                 base64(hmac("sha1", percent_encode(consumer_secret) + "&" + percent_encode(token_secret), base)));
  std::string header = "OAuth ";
  // Each pair is followed by a comma and a space; the last two characters are cut off again when
  // the header is sent.
  for (const auto& [key, value] : params) header += key + "=\"" + percent_encode(value) + "\", ";
  httplib::Client http(service.url());
  return http.Post("/oauth", {{"Authorization", header.substr(0, header.size() - 2)}}, "", "text/plain");
}

// Goes through the whole login: a request with a wrong signature, a request token, the user's
// approval as a redirect, the exchange for an access token, a second exchange that must fail, and
// a login that the user declines.
TEST_F(FakeServiceTest, OAuthIssuesATokenForSignedRequestsOnly) {
  const std::string secret = "varnholt-test-secret";
  const std::string callback = "http://localhost:10500/oauth_callback";
  auto refused = oauth_call(*service, {{"oauth_consumer_key", "varnholt-test"}, {"oauth_callback", callback}},
                            "wrong-secret", "");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->body, "oauth_problem=signature_invalid");

  auto requested =
      oauth_call(*service, {{"oauth_consumer_key", "varnholt-test"}, {"oauth_callback", callback}}, secret, "");
  ASSERT_TRUE(requested);
  ASSERT_EQ(requested->status, 200) << requested->body;
  auto request_token = parse_form(requested->body);
  EXPECT_EQ(request_token["oauth_callback_confirmed"], "true");

  httplib::Client http(service->url());
  // The client does not follow redirects by default, so the 302 and its Location header can be
  // examined here; nothing has to listen at the callback address.
  auto page = http.Get("/OAuth.action?oauth_token=" + percent_encode(request_token["oauth_token"]));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 302);
  std::string location = page->get_header_value("Location");
  ASSERT_TRUE(location.starts_with(callback + "?oauth_token=")) << location;
  // The part after the question mark is form-encoded like a token reply. It brings the verifier
  // that the exchange needs.
  auto redirect = parse_form(location.substr(location.find('?') + 1));
  EXPECT_EQ(redirect["oauth_token"], request_token["oauth_token"]);

  std::multimap<std::string, std::string> exchange = {{"oauth_consumer_key", "varnholt-test"},
                                                      {"oauth_token", request_token["oauth_token"]},
                                                      {"oauth_verifier", redirect["oauth_verifier"]}};
  // oauth_call takes its parameters by value, so exchange can be sent several times. This failed
  // attempt must not use up the request token, since the next one has to succeed.
  auto wrong_token_secret = oauth_call(*service, exchange, secret, "not-the-token-secret");
  ASSERT_TRUE(wrong_token_secret);
  EXPECT_EQ(wrong_token_secret->status, 401);
  auto access = oauth_call(*service, exchange, secret, request_token["oauth_token_secret"]);
  ASSERT_TRUE(access);
  ASSERT_EQ(access->status, 200) << access->body << service->log();
  auto answer = parse_form(access->body);
  EXPECT_EQ(answer["edam_shard"], "s1");
  edam::User user;
  // The access token has to work as an ordinary authentication token at the user store, not just
  // look like one.
  user_store(*service).getUser(user, answer["oauth_token"]);
  EXPECT_EQ(user.username, "testuser");
  // A request token is exchanged once.
  EXPECT_EQ(oauth_call(*service, exchange, secret, request_token["oauth_token_secret"])->status, 401);

  // This setting stays on in the service until it is changed, so it is switched off again right
  // after the one redirect that needs it.
  service->control("POST", "/__control/login", {{"oauth_decline", true}});
  auto second = parse_form(
      oauth_call(*service, {{"oauth_consumer_key", "varnholt-test"}, {"oauth_callback", callback}}, secret, "")->body);
  std::string declined = http.Get("/OAuth.action?oauth_token=" + second["oauth_token"])->get_header_value("Location");
  service->control("POST", "/__control/login", {{"oauth_decline", false}});
  EXPECT_TRUE(declined.starts_with(callback + "?"));
  // A declined login returns to the callback without a token, which is how a client can tell it
  // from an approval.
  EXPECT_EQ(declined.find("oauth_token="), std::string::npos);
}

TEST_F(FakeServiceTest, TaskStreamNeedsTheAccessTokenAndSendsEveryTask) {
  std::string jwt;
  user_store(*service).getNAPAccessToken(jwt, service->token());
  httplib::Client http(service->url());
  std::string path = "/sync/v1/download?lastConnection=0&connectionId=abc&entityFilter=[15,16]";
  // One extra character at the end is enough to make the token invalid.
  auto denied = http.Get(path, {{"Authorization", "Bearer " + jwt + "x"}});
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 401);
  // The fault lets a perfectly good token be answered with 401 once; the same request right after
  // it has to succeed.
  service->inject_fault(make_fault(FaultKind::expired_token, "sync_download"));
  EXPECT_EQ(http.Get(path, {{"Authorization", "Bearer " + jwt}})->status, 401);
  auto stream = http.Get(path, {{"Authorization", "Bearer " + jwt}});
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->status, 200);
  // Every event is an event line, a data line and a blank line. The stream opens with the
  // connection id from the query and must finish with a close event, so a cut-off stream would be
  // noticed.
  EXPECT_TRUE(stream->body.starts_with("event: connection\ndata: {\"connectionId\":\"abc\"}\n\n"));
  EXPECT_TRUE(stream->body.ends_with("event: close\ndata: {}\n\n"));
  size_t items = service->account()["task_items"].size();
  EXPECT_NE(stream->body.find("\"documentCount\":" + std::to_string(items)), std::string::npos);
}

// The items of every "sync" event of a stream.
std::vector<nlohmann::json> stream_items(const std::string& body) {
  std::vector<nlohmann::json> items;
  // The data of a sync event is an array on a single line, so the JSON runs from the end of the
  // marker to the next newline. Events of other kinds do not match the marker and are passed over.
  const std::string marker = "event: sync\ndata: ";
  for (size_t at = body.find(marker); at != std::string::npos; at = body.find(marker, at + 1)) {
    size_t start = at + marker.size();
    for (auto& item : nlohmann::json::parse(body.substr(start, body.find('\n', start) - start))) items.push_back(item);
  }
  return items;
}

TEST_F(FakeServiceTest, TaskStreamResumesAfterTheLastConnection) {
  std::string jwt;
  user_store(*service).getNAPAccessToken(jwt, service->token());
  httplib::Client http(service->url());
  // Opens a new stream that starts at the given time in the service's own timestamps and gives
  // back its items.
  auto read = [&](int64_t last_connection) {
    auto reply = http.Get("/sync/v1/download?lastConnection=" + std::to_string(last_connection) +
                              "&connectionId=c&entityFilter=[15,16]",
                          {{"Authorization", "Bearer " + jwt}});
    return stream_items(reply->body);
  };
  auto all = read(0);
  ASSERT_FALSE(all.empty());
  // Starting one past the newest timestamp leaves out everything sent so far, so the next read
  // from the same point returns just what was added in between.
  int64_t newest = 0;
  for (const auto& item : all) newest = std::max(newest, item["updated"].get<int64_t>());
  EXPECT_TRUE(read(newest + 1).empty());

  std::string note = service->account()["notes"][0]["guid"];
  auto added = service->control("POST", "/__control/tasks", {{"note_guid", note}, {"fields", {{"label", "New"}}}});
  auto fresh = read(newest + 1);
  ASSERT_EQ(fresh.size(), 1u);
  // The new task is expected with operation 1, and the deleted one further down with operation 3.
  EXPECT_EQ(fresh[0]["operation"], 1);
  EXPECT_EQ(fresh[0]["instance"]["label"], "New");
  EXPECT_EQ(fresh[0]["instance"]["parentEntity"]["id"], note);

  service->control("DELETE", "/__control/tasks/" + added["id"].get<std::string>());
  // Starts one past the time the task was added, so the addition is not sent again and only the
  // deletion remains.
  auto deleted = read(added["updated"].get<int64_t>() + 1);
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0]["operation"], 3);
  EXPECT_EQ(deleted[0]["instance"]["ref"]["id"], added["id"]);
}

// Each process takes its own copy of the config, so changing the seed afterwards does not affect
// the first two. Content is included in the comparison, so texts have to match as well as the
// listing.
TEST(FakeServiceDeterminism, EqualSeedsGiveEqualAccounts) {
  FakeServiceConfig config;
  config.seed = 7;
  FakeServiceProcess a(config), b(config);
  config.seed = 8;
  FakeServiceProcess c(config);
  EXPECT_EQ(a.account("", true), b.account("", true));
  EXPECT_NE(a.account("", true)["notes"], c.account("", true)["notes"]);
}

// The reply of a service call is held back at least the latency given at start.
TEST(FakeServiceLatency, ServiceRepliesAreHeldBack) {
  FakeServiceConfig config;
  config.extra_args = {"--latency-ms", "300"};
  FakeServiceProcess service(config);
  // The clock starts after the constructor has returned, so the time the process needs to start is
  // not counted. Only a lower bound is checked, since a busy machine may take longer.
  const auto start = std::chrono::steady_clock::now();
  user_store(service).checkVersion("varnholt", 1, 28);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(service.requests_for("checkVersion").size(), 1u);
}

TEST(FakeServiceTls, ServesTheTestCertificate) {
  FakeServiceConfig config;
  config.tls = Tls::trusted;
  FakeServiceProcess trusted(config);
  httplib::Client ok(trusted.url());
  // Gives the client the test CA to verify against, so a successful request shows that both the
  // certificate chain and the address were accepted.
  ok.set_ca_cert_path(trusted.ca_file().c_str());
  auto reply = ok.Get("/__control/health");
  ASSERT_TRUE(reply) << httplib::to_string(reply.error());
  EXPECT_EQ(reply->status, 200);

  config.tls = Tls::untrusted;
  FakeServiceProcess untrusted(config);
  httplib::Client refused(untrusted.url());
  // This is the CA file of the second process, made in its own folder. The served certificate does
  // not come from it, so the handshake has to fail and the result is empty.
  refused.set_ca_cert_path(untrusted.ca_file().c_str());
  EXPECT_FALSE(refused.Get("/__control/health"));
  // The fixture's own client skips verification and still gets an answer, which shows that the
  // service is running and that the refusal above was due to the certificate.
  EXPECT_EQ(untrusted.account()["user"]["username"], "testuser");
}

}  // namespace
}  // namespace varnholt::fake
