#pragma once
// One HTTP connection kept open between the successive calls of one thread: the libcurl
// handle of the last transfer that succeeded, which holds that connection, together with
// the trust store and proxy it was made under. A connection is never used under another
// trust store or proxy, and a transfer that failed never gives its handle back, so its
// connection is closed and the next call starts on a new one.

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace varnholt {

class TrustStore;

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

// What a connection was made under: its trust store (null for plain HTTP) and its proxy.
struct ConnectionSetting {
  std::shared_ptr<const TrustStore> trust;
  std::optional<std::string> proxy;

  bool operator==(const ConnectionSetting& other) const {
    return trust == other.trust && proxy == other.proxy;
  }
};

// A handle and the setting its connection belongs to. The handle is declared last so that
// it goes first: it uses the trust store's shared caches until it is cleaned up.
struct SettledHandle {
  ConnectionSetting setting;
  CurlEasy handle;
};

// Holds at most one handle; safe to use from several threads, though it is meant for one.
// A thread that finds it empty (or holding another setting's handle) makes a new one.
class KeptConnection {
 public:
  KeptConnection() = default;
  KeptConnection(const KeptConnection&) = delete;
  KeptConnection& operator=(const KeptConnection&) = delete;

  // The kept handle when it was made under `setting`, else null; a handle of another
  // setting is closed. The handle is the caller's until it is kept again.
  CurlEasy take(const ConnectionSetting& setting);
  // Keeps the handle of a transfer that succeeded, its options cleared, for the next one;
  // a handle kept before is closed.
  void keep(SettledHandle settled);
  // Closes the kept connection, if any.
  void close();

 private:
  std::mutex _mutex;
  SettledHandle _kept;
};

}  // namespace varnholt
