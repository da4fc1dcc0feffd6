#pragma once
// The handle on one account at one backend: service host, user agent, token and
// shard, and fresh store clients (with retries) bound to the right URLs, whose calls
// share one kept connection and the command's patience with an unreachable service.

#include <memory>
#include <optional>
#include <string>

#include "varnholt/service/evernote_client_api_http.h"
#include "varnholt/service/kept_connection.h"
#include "varnholt/service/reachability.h"
#include "varnholt/service/token_util.h"

namespace varnholt {

inline constexpr const char* USER_AGENT_EVERNOTE = "ENScript Windows/309091;";
inline constexpr const char* USER_AGENT_YINXIANG = "YXScript Windows/603139;";

// True for "china" and every backend name beginning with it.
bool is_china_backend(std::string_view backend);
// The service host of a backend; throws std::out_of_range for an unknown backend.
std::string get_service_host(const std::string& backend);

// The backend part alone: host, user agent and device description.
class EvernoteClientBase {
 public:
  // Throws std::out_of_range for a backend outside "evernote", "china", "china:sandbox".
  explicit EvernoteClientBase(std::string backend);
  virtual ~EvernoteClientBase() = default;

  const std::string& backend() const { return _backend; }
  const std::string& service_host() const { return _service_host; }
  const std::string& user_agent() const { return _user_agent; }
  const std::string& device_description() const { return _device_description; }

  // "https://<service host>/<path>", with VARNHOLT_SERVICE_URL applied.
  std::string get_endpoint(const std::string& path = "") const;

 private:
  std::string _backend;
  std::string _service_host;
  std::string _user_agent;
  std::string _device_description;
};

class EvernoteClient : public EvernoteClientBase {
 public:
  // A non-empty token is parsed at once (InvalidTokenError on failure); an absent or
  // empty one leaves token() and shard() empty and sends an empty token text.
  EvernoteClient(std::string backend, std::optional<std::string> token = std::nullopt,
                 int network_error_retry_count = 5, std::optional<std::string> cafile = std::nullopt);

  const std::optional<EvernoteToken>& token() const { return _token; }
  const std::optional<std::string>& shard() const { return _shard; }
  int network_error_retry_count() const { return _network_error_retry_count; }
  const std::optional<std::string>& cafile() const { return _cafile; }

  // A new retrying UserStore client for "edam/user" on every call (on the kept connection).
  std::unique_ptr<UserStoreClientRetryable> user_store() const;
  // A new retrying NoteStore client for "edam/note/<shard>": `shard` when given and
  // non-empty, else the token's own shard.
  std::unique_ptr<NoteStoreClientRetryable> get_note_store(const std::optional<std::string>& shard = std::nullopt) const;
  std::unique_ptr<NoteStoreClientRetryable> note_store() const { return get_note_store(); }

  // Asks the UserStore whether it accepts this protocol version; only `manage ping` calls it.
  bool check_version() const;
  // getUser(); known authentication failures become EvernoteAuthError, the rest propagate.
  // Does not fill the user-name cache.
  void verify_token() const;
  // The account's user name, fetched on first use and kept.
  const std::string& user();

  // The connection the store clients' calls run on, kept between them; the client is used
  // by one thread at a time, so one connection serves it. Clients of the same thread may
  // share one (set_connection).
  const std::shared_ptr<KeptConnection>& connection() const { return _connection; }
  void set_connection(std::shared_ptr<KeptConnection> connection) { _connection = std::move(connection); }
  // How long the store clients go on retrying a connection that cannot be set up; its
  // own (UNREACHABLE_PATIENCE) unless shared with the other clients of the command.
  const std::shared_ptr<Reachability>& reachability() const { return _reachability; }
  void set_reachability(std::shared_ptr<Reachability> reachability) { _reachability = std::move(reachability); }

  // Replaces the wait between retries of every store client made from now on (tests).
  void set_retry_sleep(SleepFunction sleep) { _retry_sleep = std::move(sleep); }
  // Replaces the connection limits of every store client made from now on (tests).
  void set_http_timeouts(HttpTimeouts timeouts) { _timeouts = timeouts; }

 protected:
  StoreClientOptions _store_options(const std::string& path) const;
  RetrySettings _retry_settings() const;

  std::optional<EvernoteToken> _token;
  std::optional<std::string> _shard;
  int _network_error_retry_count;
  std::optional<std::string> _cafile;
  std::optional<std::string> _user;
  // The access token of the task and reminder stream, fetched by the client that reads it.
  std::optional<std::string> _token_jwt;

 private:
  SleepFunction _retry_sleep = real_sleep;
  HttpTimeouts _timeouts = default_http_timeouts();
  std::shared_ptr<KeptConnection> _connection = std::make_shared<KeptConnection>();
  std::shared_ptr<Reachability> _reachability = std::make_shared<Reachability>(UNREACHABLE_PATIENCE);
};

}  // namespace varnholt
