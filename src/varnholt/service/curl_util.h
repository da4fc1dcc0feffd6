#pragma once
// The one libcurl set-up that every service transfer shares (Thrift calls, OAuth calls,
// the task event stream): global initialisation, URL parts, proxy and bypass rules,
// trust store, time-outs, kept connections, and the mapping of curl's failures to
// network error kinds.

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "varnholt/service/kept_connection.h"

namespace varnholt {

struct CurlSlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// curl_global_init, exactly once per process, safe from any thread.
void ensure_curl_initialized();

// The parts of an http(s) URL a transfer needs.
struct ParsedUrl {
  std::string scheme;  // "http" or "https"
  std::string host;
  int port = 0;        // explicit or the scheme's default
  std::string path;    // with query, "/" when empty

  // "<host>:<port>", an IPv6 host in brackets.
  std::string host_port() const;
  // "<scheme>://<host>:<port><path>" without the query (which may carry ids), for messages.
  std::string display() const;
};
// Throws ConnectionError with the reason for an unparsable URL or another scheme.
ParsedUrl parse_http_url(const std::string& url);

// The proxy URL for a request to `url` from the environment (<scheme>_proxy, lower case
// first, then upper case), or nullopt when none is set or the host is on the bypass
// list (no_proxy / NO_PROXY: "*", host names, domain suffixes, optional ":port").
// Throws ProxySettingError, naming the variable but not its value, when the proxy is no
// URL or its user name or password cannot be decoded (an encoded control character such
// as %00): such a setting is refused, never dropped.
std::optional<std::string> get_proxy_for_url(const ParsedUrl& url);
// Whether `host` (with `port`) matches the comma-separated bypass list.
bool is_proxy_bypassed(std::string_view host, int port, std::string_view no_proxy);

// Connection limits of one transfer. A whole-transfer time-out would cut off large notes
// on slow lines, so a stalled or trickling transfer is detected by a speed floor instead.
struct HttpTimeouts {
  long connect_seconds = 30;     // TCP connect plus TLS handshake (and proxy tunnel)
  long low_speed_bytes = 1024;   // fail when the transfer stays below this rate ...
  long low_speed_seconds = 60;   // ... for this long
};
// The limits of every service call: the defaults above, or the three numbers of
// VARNHOLT_HTTP_TIMEOUTS ("<connect>,<low speed bytes>,<low speed seconds>"; tests
// shorten them). Read once.
HttpTimeouts default_http_timeouts();

// What a transfer is set up with besides its URL.
struct TransferOptions {
  std::optional<std::string> cafile;  // the only trusted CA file; absent: the system store
  HttpTimeouts timeouts = default_http_timeouts();
  // Where the connection waits between transfers (one thread's successive calls); null:
  // a fresh connection, closed when the transfer ends.
  std::shared_ptr<KeptConnection> connection;
};

// A POST body and how much of it libcurl has read.
struct PostBody {
  const std::string* data = nullptr;
  std::size_t offset = 0;
};

// One transfer: http(s) only, no signals, the proxy of get_proxy_for_url (CONNECT tunnel,
// Basic credentials of the proxy URL), the limits, and for https the shared trust store
// of the CA file alone or of the system (trust_store.h), whose TLS sessions a new
// connection resumes. It runs on the connection kept by the options' KeptConnection when
// that one was made under the same trust store and proxy, else on a new one.
class CurlTransfer {
 public:
  // Throws ConnectionError when no handle can be made, TrustStoreError for an https URL
  // when the CA file cannot be read or holds no certificate.
  CurlTransfer(ParsedUrl url, const TransferOptions& options);
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  // For the caller's own options (method, write callback); the handle is owned here.
  CURL* handle() const { return _handle.get(); }
  const ParsedUrl& url() const { return _url; }
  // Adds a "Name: value" request header; call before perform().
  void add_header(const std::string& line);
  // Makes the transfer a POST of `body`, which must outlive perform(). Once any of it has
  // gone out, libcurl may not send it again by itself on a new connection (as it would
  // when a kept connection dies before the reply): the service may have acted on it, so
  // that is a failed attempt (ConnectionError), for the caller's retry policy to judge.
  void set_post_body(const std::string& body);
  // Runs the transfer and returns curl's result.
  CURLcode perform();
  // The HTTP status of the reply, 0 when none arrived.
  long status() const;
  // Hands the connection to the options' KeptConnection for the next transfer; call it
  // only for a transfer that succeeded, and last: the handle is gone afterwards.
  void keep_connection();
  // Throws the network error for a failed perform(): CertificateVerifyError, SslError,
  // ServiceUnreachableError ("Cannot reach <host:port>: ..."; also an unconnected
  // time-out), HostResolutionError, ConnectFailedError (refused "Cannot reach ...", reset
  // during the TLS handshake), ConnectionError (reset, a connection that closed after the
  // request went out), HttpProtocolError, NetworkTimeoutError, else NetworkError. Other
  // messages name the URL.
  [[noreturn]] void raise(CURLcode code) const;

 private:
  void _configure(const HttpTimeouts& timeouts);

  ParsedUrl _url;
  ConnectionSetting _setting;  // outlives the handle, which uses the trust store's caches
  std::shared_ptr<KeptConnection> _connection;
  CurlEasy _handle;
  CurlSlist _headers;
  PostBody _body;
  char _error[CURL_ERROR_SIZE] = {0};
};

// Throws the network error carrying `message` for a failure every transfer maps alike
// (time-out, host resolution, TLS, broken reply, failed connection); returns for any
// other code, which CurlTransfer::raise maps itself.
void throw_common_curl_error(CURLcode code, const std::string& message);

}  // namespace varnholt
