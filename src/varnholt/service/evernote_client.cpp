/*
 * Turns a backend name and an optional token into store clients that are ready to call. The
 * constructors settle host, user agent, token and shard once; after that, user_store() and
 * get_note_store() build a new client from the settings of that moment. A setter such as
 * set_connection() therefore affects only clients built later. The connection and the reachability
 * are shared pointers, so clients built between two such changes work on the same two objects.
 */
#include "varnholt/service/evernote_client.h"

#include <map>
#include <stdexcept>

#include "UserStore_constants.h"
#include "varnholt/service/evernote_client_util.h"

namespace varnholt {

bool is_china_backend(std::string_view backend) { return backend.starts_with("china"); }

std::string get_service_host(const std::string& backend) {
  static const std::map<std::string, std::string> HOSTS = {
      {"evernote", "www.evernote.com"},
      {"china", "app.yinxiang.com"},
      {"china:sandbox", "sandbox.yinxiang.com"},
  };
  const auto found = HOSTS.find(backend);
  if (found == HOSTS.end()) throw std::out_of_range("Unknown backend: " + backend);
  return found->second;
}

// _backend is declared first in the class, so it is already filled when the other initializers
// read it; they must not use the moved-from parameter. An unknown backend throws in
// get_service_host(), before a user agent is chosen.
EvernoteClientBase::EvernoteClientBase(std::string backend)
    : _backend(std::move(backend)),
      _service_host(get_service_host(_backend)),
      _user_agent(is_china_backend(_backend) ? USER_AGENT_YINXIANG : USER_AGENT_EVERNOTE),
      _device_description(get_device_description(get_node_name())) {}

std::string EvernoteClientBase::get_endpoint(const std::string& path) const {
  return apply_service_url_override("https://" + _service_host + "/" + path);
}

EvernoteClient::EvernoteClient(std::string backend, std::optional<std::string> token, int network_error_retry_count,
                               std::optional<std::string> cafile)
    : EvernoteClientBase(std::move(backend)),
      _network_error_retry_count(network_error_retry_count),
      _cafile(std::move(cafile)) {
  if (token && !token->empty()) {
    _token = EvernoteToken::from_string(*token);
    _shard = _token->shard;
  }
}

StoreClientOptions EvernoteClient::_store_options(const std::string& path) const {
  StoreClientOptions options;
  options.auth_token = _token ? _token->raw : std::string();
  options.store_url = get_endpoint(path);
  options.user_agent = user_agent();
  options.cafile = _cafile;
  options.timeouts = _timeouts;
  options.connection = _connection;
  return options;
}

RetrySettings EvernoteClient::_retry_settings() const {
  RetrySettings settings;
  settings.retry_max = _network_error_retry_count;
  settings.sleep = _retry_sleep;
  settings.reachability = _reachability;
  return settings;
}

std::unique_ptr<UserStoreClientRetryable> EvernoteClient::user_store() const {
  return std::make_unique<UserStoreClientRetryable>(_store_options("edam/user"), _retry_settings());
}

std::unique_ptr<NoteStoreClientRetryable> EvernoteClient::get_note_store(const std::optional<std::string>& shard) const {
  // An empty argument counts as none. With neither an argument nor a token the path is
  // "edam/note/", with nothing after the slash.
  const std::string chosen = shard && !shard->empty() ? *shard : _shard.value_or("");
  return std::make_unique<NoteStoreClientRetryable>(_store_options("edam/note/" + chosen), _retry_settings());
}

bool EvernoteClient::check_version() const {
  return user_store()->checkVersion(user_agent(), evernote::edam::g_UserStore_constants.EDAM_VERSION_MAJOR,
                                    evernote::edam::g_UserStore_constants.EDAM_VERSION_MINOR);
}

void EvernoteClient::verify_token() const {
  try {
    user_store()->getUser();
  } catch (const evernote::edam::EDAMUserException& error) {
    // Returns for an error it does not translate; the bare throw then passes on the original
    // exception with its type intact.
    raise_auth_error(error);
    throw;
  } catch (const evernote::edam::EDAMSystemException& error) {
    raise_auth_error(error);
    throw;
  }
}

const std::string& EvernoteClient::user() {
  // Only a successful getUser() fills the cache: if it throws, _user stays empty and the next call
  // asks the service again.
  if (!_user) _user = user_store()->getUser().username;
  return *_user;
}

}  // namespace varnholt
