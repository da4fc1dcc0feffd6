// Test fixture: runs `varnholt-fake-service` as a child process on a free
// loopback port and talks to its control API.
//
//   varnholt::fake::FakeServiceProcess service;            // plain HTTP, default account
//   setenv("VARNHOLT_SERVICE_URL", service.url().c_str(), 1);
//   std::string token = service.token();
//   service.inject_fault(make_fault(FaultKind::connection_reset, "getNote", 2));
//   ... run the client ...
//   EXPECT_EQ(service.requests_for("getNote").size(), 3);
//
// With `tls = Tls::trusted` the service speaks HTTPS with a certificate from
// a fresh test CA (`ca_file()`); `untrusted` and `wrong_host` serve
// certificates that fail verification against that CA. Link the target
// `varnholt_fake_service_fixture`. The destructor stops the child.
#pragma once

#include "fake_faults.h"
#include "fake_recorder.h"
#include "fake_world.h"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace varnholt::fake {

enum class Tls { none, trusted, untrusted, wrong_host };

struct FakeServiceConfig {
  Tls tls = Tls::none;
  uint64_t seed = 1;
  AccountSize size;
  std::string user = "testuser";
  std::string password = "test-password";
  bool two_factor = false;
  std::string consumer_key = "varnholt-test";
  std::string consumer_secret = "varnholt-test-secret";
  std::vector<std::string> extra_args;  // further command-line options of the executable
};

class FakeServiceProcess {
 public:
  // Starts the service and waits until it listens; throws with its log when it does not.
  explicit FakeServiceProcess(FakeServiceConfig config = {});
  ~FakeServiceProcess();
  FakeServiceProcess(const FakeServiceProcess&) = delete;
  FakeServiceProcess& operator=(const FakeServiceProcess&) = delete;

  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>"; paths are the service's own.
  const std::string& url() const { return _url; }
  int port() const { return _port; }
  // The test CA's PEM file (empty for plain HTTP); clients that trust it accept `trusted` only.
  const std::string& ca_file() const { return _ca_file; }
  const FakeServiceConfig& config() const { return _config; }
  // What the service wrote to stderr so far.
  std::string log() const;

  // A fresh token of the main user (or of `user`, created with an empty account when
  // unknown), valid for `expires_in_seconds` (negative: already expired), optionally
  // claiming another shard.
  std::string token(const std::string& user = "", int64_t expires_in_seconds = 365LL * 86400,
                    const std::string& shard = "");
  void revoke_token(const std::string& token);

  void inject_fault(const Fault& fault);
  void clear_faults();
  // Requests received (control calls excluded), oldest first, with seq > since.
  std::vector<RecordedRequest> requests(uint64_t since = 0);
  std::vector<RecordedRequest> requests_for(const std::string& operation);
  void clear_requests();

  // The account as JSON: user, update_count, notebooks, tags, notes (with
  // resources: guid, mime, file_name, size, hash), linked_notebooks, task_items.
  nlohmann::json account(const std::string& user = "", bool with_content = false);
  // Field names: notebook_guid, title, content, tag_guids, active, author,
  // attachments (a count, or a list of {mime, size, file_name, body}). Returns {guid, usn}.
  nlohmann::json add_note(const nlohmann::json& fields);
  nlohmann::json update_note(const std::string& guid, const nlohmann::json& fields);
  void expunge_note(const std::string& guid);
  nlohmann::json add_notebook(const std::string& name, const std::string& stack = "");
  nlohmann::json update_notebook(const std::string& guid, const nlohmann::json& fields);
  // notes_mode: "move" (to the trash of another notebook), "expunge" or "keep".
  void expunge_notebook(const std::string& guid, const std::string& notes_mode = "move");
  // Fields: share_name, stack, public, notes. Returns the link as account() lists it.
  nlohmann::json add_linked_notebook(const nlohmann::json& fields);
  void expunge_linked_notebook(const std::string& guid);
  // The owner withdraws the share: chunk calls for the link fail with EDAMNotFoundException.
  void unshare_linked_notebook(const std::string& guid);
  void advance_update_count(int count);
  // Any control call: method GET/POST/DELETE, path below the service URL. Throws on an error status.
  nlohmann::json control(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nlohmann::json::object());

 private:
  void start();
  void stop();
  FakeServiceConfig _config;
  std::string _dir;
  std::string _url;
  std::string _ca_file;
  int _port = 0;
  pid_t _pid = -1;
};

}  // namespace varnholt::fake
