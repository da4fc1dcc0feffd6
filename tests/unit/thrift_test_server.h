/*
 * Answers Thrift calls sent as HTTP POST bodies from a server thread inside the test process. A
 * route handler wraps the body in a memory buffer, a generated processor decodes it and calls one
 * of the two fake stores, and the encoded reply becomes the HTTP response. Note store operations
 * first record themselves in a mutex-guarded list and then ask a function set by the test. The
 * server's constructor publishes its address in an environment variable, so a test creates the
 * server and sets the functions it needs before the client makes its calls.
 */
#pragma once
// An in-process loopback service for client tests: UserStore and NoteStore over HTTP
// POST (Thrift binary), answered by test-supplied functions, every call recorded.

#include <httplib.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NoteStore.h"
#include "UserStore.h"

namespace varnholt::sync_testing {

namespace edam = evernote::edam;

// A token the client accepts, for shard `shard`.
inline std::string test_token(const std::string& shard = "s1", const std::string& user = "1a") {
  // E is the expiry in hexadecimal milliseconds since 1970: 2540be3ff00 is 2559999999744, a moment
  // in February 2051, so the token stays unexpired while tests run.
  return "S=" + shard + ":U=" + user + ":E=2540be3ff00:C=18f0a0b0c0d:P=1cd:A=en-devtoken:V=2:H=abc";
}

// One recorded call: the store path ("/edam/note/s1"), the operation and its key argument.
struct RecordedCall {
  std::string path;
  std::string operation;
  std::string argument;
  std::string token;
};

// The overrides record the call before they compute the answer, so a call is listed even when the
// test's function throws. A function left unset throws std::bad_function_call once its operation
// arrives.
class FakeNoteStore : public edam::NoteStoreIf {
 public:
  std::function<edam::SyncState()> sync_state;
  std::function<edam::SyncChunk(int32_t after_usn, int32_t max, const edam::SyncChunkFilter&)> sync_chunk;
  std::function<std::vector<edam::LinkedNotebook>()> linked_notebooks;
  std::function<edam::SyncChunk(const edam::LinkedNotebook&, int32_t after_usn)> linked_chunk;
  std::function<edam::AuthenticationResult(const std::string& key)> share_auth;
  std::function<edam::Note(const std::string& guid)> note;
  std::function<std::vector<edam::Tag>()> tags;
  std::function<std::vector<edam::Tag>(const std::string& notebook_guid)> notebook_tags;

  // Has to be set before the first call; ThriftTestServer does so in its constructor.
  std::function<void(const std::string& operation, const std::string& argument, const std::string& token)> record;

  void getSyncState(edam::SyncState& out, const std::string& token) override {
    record("getSyncState", "", token);
    out = sync_state();
  }
  void getFilteredSyncChunk(edam::SyncChunk& out, const std::string& token, const int32_t after, const int32_t max,
                            const edam::SyncChunkFilter& filter) override {
    record("getFilteredSyncChunk", std::to_string(after), token);
    out = sync_chunk(after, max, filter);
  }
  void listLinkedNotebooks(std::vector<edam::LinkedNotebook>& out, const std::string& token) override {
    record("listLinkedNotebooks", "", token);
    out = linked_notebooks();
  }
  void getLinkedNotebookSyncChunk(edam::SyncChunk& out, const std::string& token, const edam::LinkedNotebook& l,
                                  const int32_t after, const int32_t, const bool) override {
    // Joins both values into one argument: guid "abc" with USN 100 is recorded as "abc@100".
    record("getLinkedNotebookSyncChunk", l.guid + "@" + std::to_string(after), token);
    out = linked_chunk(l, after);
  }
  void authenticateToSharedNotebook(edam::AuthenticationResult& out, const std::string& key,
                                    const std::string& token) override {
    record("authenticateToSharedNotebook", key, token);
    out = share_auth(key);
  }
  void getNote(edam::Note& out, const std::string& token, const edam::Guid& guid, const bool, const bool, const bool,
               const bool) override {
    record("getNote", guid, token);
    out = note(guid);
  }
  void listTags(std::vector<edam::Tag>& out, const std::string& token) override {
    record("listTags", "", token);
    out = tags();
  }
  void listTagsByNotebook(std::vector<edam::Tag>& out, const std::string& token, const edam::Guid& nb) override {
    record("listTagsByNotebook", nb, token);
    out = notebook_tags(nb);
  }
};

// Has no record function, so calls to this store do not appear in ThriftTestServer::calls().
class FakeUserStore : public edam::UserStoreIf {
 public:
  std::string user_name = "alice";
  std::function<std::string()> nap_token = [] { return std::string("jwt-token"); };

  bool checkVersion(const std::string&, const int16_t, const int16_t) override { return true; }
  // The empty body leaves the result as the processor default-constructed it.
  void authenticateLongSessionV2(edam::AuthenticationResult&, const edam::AuthenticationParameters&) override {}
  void completeTwoFactorAuthentication(edam::AuthenticationResult&, const std::string&, const std::string&,
                                       const std::string&, const std::string&) override {}
  // The generated setter also marks the optional field as set; a plain assignment would leave it
  // out of the reply.
  void getUser(edam::User& out, const std::string&) override { out.__set_username(user_name); }
  void getNAPAccessToken(std::string& out, const std::string&) override { out = nap_token(); }
};

class ThriftTestServer {
 public:
  ThriftTestServer() {
    // Captures this, which stays valid because the server can be neither copied nor moved. It runs
    // on server threads while the test may be reading calls(), hence the lock.
    note_store.record = [this](const std::string& op, const std::string& arg, const std::string& token) {
      std::lock_guard lock(_mutex);
      _calls.push_back({current_path(), op, arg, token});
    };
    _server.Post(R"(/edam/note/(.*))", [this](const httplib::Request& request, httplib::Response& response) {
      // The store methods do not receive the HTTP path. It is left in a thread-local here, and
      // record picks it up on the same thread, because serve runs the whole call before it
      // returns.
      current_path() = request.path;
      // The empty deleter makes a shared_ptr that does not own the store, which is a member and
      // must not be deleted.
      serve(std::make_shared<edam::NoteStoreProcessor>(
                std::shared_ptr<edam::NoteStoreIf>(&note_store, [](edam::NoteStoreIf*) {})),
            request, response);
    });
    _server.Post("/edam/user", [this](const httplib::Request& request, httplib::Response& response) {
      serve(std::make_shared<edam::UserStoreProcessor>(
                std::shared_ptr<edam::UserStoreIf>(&user_store, [](edam::UserStoreIf*) {})),
            request, response);
    });
    // Binding happens before the thread starts, so the port chosen by the system is known to url()
    // and a failure to listen cannot race with it.
    _port = _server.bind_to_any_port("127.0.0.1");
    _thread = std::thread([this] { _server.listen_after_bind(); });
    while (!_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Set only once the server is running, so that a client reading the variable finds it
    // reachable. The variable is process-wide, so one server at a time can own it.
    setenv("VARNHOLT_SERVICE_URL", url().c_str(), 1);
  }
  ~ThriftTestServer() {
    unsetenv("VARNHOLT_SERVICE_URL");
    // stop makes listen_after_bind return, which lets join finish. Both must happen before the
    // members are destroyed, since the thread uses the server, the stores and the call list.
    _server.stop();
    _thread.join();
  }
  ThriftTestServer(const ThriftTestServer&) = delete;
  ThriftTestServer& operator=(const ThriftTestServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(_port); }
  httplib::Server& http() { return _server; }

  std::vector<RecordedCall> calls() const {
    std::lock_guard lock(_mutex);
    return _calls;
  }
  // The recorded calls of one operation.
  std::vector<RecordedCall> calls(const std::string& operation) const {
    std::vector<RecordedCall> result;
    // Iterates over a copy, so the mutex is held only while the list is copied and not during the
    // filtering.
    for (auto& call : calls()) {
      if (call.operation == operation) result.push_back(call);
    }
    return result;
  }

  FakeNoteStore note_store;
  FakeUserStore user_store;

 private:
  // The path of the request that the calling server thread handles.
  static std::string& current_path() {
    // One string per thread keeps requests handled at the same time from overwriting each other's
    // path.
    thread_local std::string path;
    return path;
  }

  void serve(std::shared_ptr<apache::thrift::TProcessor> processor, const httplib::Request& request,
             httplib::Response& response) {
    using apache::thrift::transport::TMemoryBuffer;
    // The buffer's constructor wants a non-const pointer, but COPY gives it memory of its own, so
    // the request body is not modified.
    auto in = std::make_shared<TMemoryBuffer>(
        reinterpret_cast<uint8_t*>(const_cast<char*>(request.body.data())), static_cast<uint32_t>(request.body.size()),
        TMemoryBuffer::COPY);
    auto out = std::make_shared<TMemoryBuffer>();
    auto in_protocol = std::make_shared<apache::thrift::protocol::TBinaryProtocol>(in);
    auto out_protocol = std::make_shared<apache::thrift::protocol::TBinaryProtocol>(out);
    // The call is synchronous: the reply is complete in the out buffer when it returns.
    processor->process(in_protocol, out_protocol, nullptr);
    response.set_content(out->getBufferAsString(), "application/x-thrift");
  }

  httplib::Server _server;
  int _port = 0;
  std::thread _thread;
  // Mutable so that the const calls() can lock it.
  mutable std::mutex _mutex;
  std::vector<RecordedCall> _calls;
};

}  // namespace varnholt::sync_testing
