/*
 * Turns a URL, the environment and the caller's options into one configured libcurl transfer, and
 * turns a failed one into a typed exception. A CurlTransfer settles its proxy and trust store
 * first, because a kept handle is requested by that setting, and then applies the options. The
 * caller adds headers and a body, calls perform(), and then either hands the handle on with
 * keep_connection() or passes the result code to raise(). raise() reads the same handle and error
 * buffer, so it has to come before the handle is given away. The initialisation flag and the
 * time-outs read from the environment are shared by the whole process.
 */
#include "varnholt/service/curl_util.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <sstream>

#include <fmt/format.h>

#include "varnholt/common/ascii_util.h"
#include "varnholt/service/network_errors.h"
#include "varnholt/service/trust_store.h"

namespace varnholt {
namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Returns an empty string both for a part the URL lacks and for a failed read, so callers test for
// empty. The text is copied because libcurl allocates it and it must go back through curl_free.
std::string url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return {};
  std::string text(value);
  curl_free(value);
  return text;
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

// A variable set to nothing counts as unset, which lets a lookup fall through to the next name.
// The pointer leads into the environment itself, so copy the text if it has to last.
const char* getenv_nonempty(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr && *value != '\0' ? value : nullptr;
}

HttpTimeouts read_timeouts_from_environment() {
  HttpTimeouts timeouts;
  const char* text = getenv_nonempty("VARNHOLT_HTTP_TIMEOUTS");
  if (text == nullptr) return timeouts;
  std::istringstream in(text);
  char comma = 0;
  HttpTimeouts parsed;
  // The three numbers count only together: "10,0,30" stores 10 and 0, fails the check on the
  // second, and yields the defaults 30, 1024 and 60. Zero is refused because libcurl reads it as
  // no speed floor, or as its own connect limit. Parsing into a separate object keeps a half-read
  // setting out of the result.
  if (in >> parsed.connect_seconds >> comma >> parsed.low_speed_bytes >> comma >> parsed.low_speed_seconds &&
      parsed.connect_seconds > 0 && parsed.low_speed_bytes > 0 && parsed.low_speed_seconds > 0) {
    return parsed;
  }
  return timeouts;
}

// libcurl calls this each time it has room. With a 65536-byte buffer, a 100000-byte body goes out
// as 65536 and then 34464 bytes; a further call would return 0, which means the end. The offset
// persists between calls, so the PostBody must stay at the same address throughout the transfer.
size_t read_post_body(char* buffer, size_t size, size_t count, void* target) {
  auto* body = static_cast<PostBody*>(target);
  const std::size_t taken = std::min(size * count, body->data->size() - body->offset);
  std::memcpy(buffer, body->data->data() + body->offset, taken);
  body->offset += taken;
  return taken;
}

// A failure to set up the connection at all, as opposed to one on an open connection.
bool is_unreachable(CURL* handle, CURLcode code) {
  if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST) return true;
  if (code != CURLE_OPERATION_TIMEDOUT) return false;
  // A time-out alone does not tell whether the host was reached. The connect time stays 0 until
  // the TCP connection stands, so a stall during the TLS handshake or the reply is not counted as
  // unreachable.
  curl_off_t connect_time = 0;
  curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connect_time);
  return connect_time == 0;
}

// The proxy URL must be one curl reads as given, credentials included: curl drops
// credentials it cannot decode.
void check_proxy_setting(const std::string& variable, const char* proxy) {
  std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
  // Guessing the scheme admits the common short form "proxy:3128", and the second flag admits
  // schemes this libcurl build does not support.
  if (curl_url_set(handle.get(), CURLUPART_URL, proxy, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    throw ProxySettingError(fmt::format("The proxy setting {} is not a URL.", variable));
  }
  for (const CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
    char* text = nullptr;
    // Decoding is requested only for its result code; the text is freed unread. A proxy without
    // credentials reports a missing user or password, which is fine.
    const CURLUcode code = curl_url_get(handle.get(), part, &text, CURLU_URLDECODE);
    curl_free(text);
    if (code != CURLUE_OK && code != CURLUE_NO_USER && code != CURLUE_NO_PASSWORD) {
      throw ProxySettingError(fmt::format("The proxy setting {} cannot be used: its user name or password holds an "
                                          "encoded control character such as %00.",
                                          variable));
    }
  }
}

}  // namespace

void ensure_curl_initialized() {
  // Concurrent first callers wait here until the initialisation has finished, so none of them goes
  // on to use a half-prepared library.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string ParsedUrl::host_port() const {
  // A colon in the host can only mean an IPv6 address, since the port is held apart: "::1" with
  // port 443 becomes "[::1]:443".
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return shown + ":" + std::to_string(port);
}

std::string ParsedUrl::display() const {
  return scheme + "://" + host_port() + path.substr(0, path.find('?'));
}

ParsedUrl parse_http_url(const std::string& url) {
  ensure_curl_initialized();
  std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
  const CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0);
  if (code != CURLUE_OK) {
    throw ConnectionError(fmt::format("invalid URL '{}': {}", url, curl_url_strerror(code)));
  }
  ParsedUrl parsed;
  parsed.scheme = to_lower_ascii(url_part(handle.get(), CURLUPART_SCHEME));
  // libcurl itself can parse other schemes, such as ftp, so they have to be turned away here.
  if (parsed.scheme != "http" && parsed.scheme != "https") {
    throw ConnectionError(fmt::format("unsupported URL scheme '{}'", parsed.scheme));
  }
  parsed.host = url_part(handle.get(), CURLUPART_HOST);
  if (parsed.host.empty()) throw ConnectionError(fmt::format("invalid URL '{}': no host", url));
  // curl keeps the brackets of an IPv6 host; the parts here hold the bare address.
  if (parsed.host.front() == '[' && parsed.host.back() == ']') parsed.host = parsed.host.substr(1, parsed.host.size() - 2);
  // The flag supplies 443 for https or 80 for http when the URL names no port, so the conversion
  // has digits to read.
  parsed.port = std::stoi(url_part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT));
  parsed.path = url_part(handle.get(), CURLUPART_PATH);
  const std::string query = url_part(handle.get(), CURLUPART_QUERY);
  if (!query.empty()) parsed.path += "?" + query;
  if (parsed.path.empty()) parsed.path = "/";
  return parsed;
}

bool is_proxy_bypassed(std::string_view host, int port, std::string_view no_proxy) {
  const std::string name = to_lower_ascii(host);
  const std::string name_with_port = name + ":" + std::to_string(port);
  std::size_t start = 0;
  while (start <= no_proxy.size()) {
    // Clamping to the length makes the last entry end at the end of the list; the next start then
    // lies one past it and stops the loop. An empty list gives one empty entry, which is skipped.
    const std::size_t comma = std::min(no_proxy.find(',', start), no_proxy.size());
    std::string entry = to_lower_ascii(trim(no_proxy.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() == '.') entry.erase(0, 1);
    // An entry without a port matches the bare name on every port, and one with a port matches
    // only the second form. The character before a suffix must be a dot: for "example.org",
    // "api.example.org" has one at index 3 and matches, while "badexample.org" has a "d" at index
    // 2 and does not.
    for (const std::string& candidate : {name, name_with_port}) {
      if (candidate == entry ||
          (candidate.size() > entry.size() && candidate.ends_with(entry) &&
           candidate[candidate.size() - entry.size() - 1] == '.')) {
        return true;
      }
    }
  }
  return false;
}

std::optional<std::string> get_proxy_for_url(const ParsedUrl& url) {
  const char* no_proxy = getenv_nonempty("no_proxy");
  if (no_proxy == nullptr) no_proxy = getenv_nonempty("NO_PROXY");
  // The bypass is decided before the proxy is looked up, so an unusable proxy setting does not
  // fail a request that would not use it.
  if (no_proxy != nullptr && is_proxy_bypassed(url.host, url.port, no_proxy)) return std::nullopt;
  std::string variable = url.scheme + "_proxy";
  const char* proxy = getenv_nonempty(variable);
  if (proxy == nullptr) {
    variable = url.scheme == "http" ? "HTTP_PROXY" : "HTTPS_PROXY";
    proxy = getenv_nonempty(variable);
  }
  if (proxy == nullptr) return std::nullopt;
  check_proxy_setting(variable, proxy);
  return std::string(proxy);
}

HttpTimeouts default_http_timeouts() {
  // Initialised on the first call, thread-safely; later changes to the variable have no effect.
  static const HttpTimeouts timeouts = read_timeouts_from_environment();
  return timeouts;
}

CurlTransfer::CurlTransfer(ParsedUrl url, const TransferOptions& options)
    : _url(std::move(url)), _connection(options.connection) {
  ensure_curl_initialized();
  _setting.proxy = get_proxy_for_url(_url);
  if (_url.scheme == "https") {
    try {
      _setting.trust = options.cafile ? ca_file_trust_store(*options.cafile) : system_trust_store();
    } catch (const TrustStoreError& error) {
      throw TrustStoreError(fmt::format("{} ({})", error.what(), _url.display()));
    }
  }
  // The setting must be complete by now, since it is what the kept handle is requested with. If no
  // handle comes back, a new one is made.
  if (_connection) _handle = _connection->take(_setting);
  if (!_handle) _handle.reset(curl_easy_init());
  if (!_handle) throw ConnectionError("Cannot create an HTTP handle");
  _configure(options.timeouts);
}

void CurlTransfer::_configure(const HttpTimeouts& timeouts) {
  CURL* h = _handle.get();
  const std::string address =
      fmt::format("{}://{}{}", _url.scheme, _url.host_port(), _url.path);
  curl_easy_setopt(h, CURLOPT_URL, address.c_str());  // curl copies option strings
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, _error);
  // Without this, libcurl may use signals for time-outs, which is unsafe in a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (_connection) {
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);  // the one kept; another host's replaces it
  } else {
    // Without a place to keep the connection, the transfer neither picks up an existing one nor
    // leaves its own open.
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  }
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, timeouts.connect_seconds);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, timeouts.low_speed_bytes);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, timeouts.low_speed_seconds);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (_setting.trust) _setting.trust->attach(h);
  // The proxy is chosen here, never by curl's own environment reading, so the bypass
  // rules are ours; an empty string switches curl's proxy off.
  curl_easy_setopt(h, CURLOPT_PROXY, _setting.proxy ? _setting.proxy->c_str() : "");
  // Left unset, libcurl would read no_proxy by itself and could bypass the proxy chosen above.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  if (_setting.proxy) {
    // Plain http requests go through a CONNECT tunnel too, not only https ones.
    curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  }
}

void CurlTransfer::add_header(const std::string& line) {
  curl_slist* extended = curl_slist_append(_headers.get(), line.c_str());
  if (extended == nullptr) throw std::bad_alloc();
  // Appending to a non-empty list returns the same head, so the old pointer is released first; a
  // plain reset would free the list just extended. On failure the old list is still owned and
  // intact.
  _headers.release();
  _headers.reset(extended);
}

void CurlTransfer::set_post_body(const std::string& body) {
  _body = PostBody{&body, 0};
  CURL* h = _handle.get();
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // Read as it goes out and never rewound (no seek function): libcurl sends a request
  // again by itself when a kept connection dies before any reply, which it may do only
  // while none of the body has gone out.
  curl_easy_setopt(h, CURLOPT_READFUNCTION, read_post_body);
  curl_easy_setopt(h, CURLOPT_READDATA, &_body);
}

CURLcode CurlTransfer::perform() {
  // Set at this late point because the list has no head until the first header is added.
  curl_easy_setopt(_handle.get(), CURLOPT_HTTPHEADER, _headers.get());
  return curl_easy_perform(_handle.get());
}

long CurlTransfer::status() const {
  long status = 0;
  curl_easy_getinfo(_handle.get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

void CurlTransfer::keep_connection() {
  // The setting goes along with the handle, so a later transfer can be matched against it.
  if (_connection) _connection->keep(SettledHandle{_setting, std::move(_handle)});
}

void CurlTransfer::raise(CURLcode code) const {
  long tunnel_status = 0;
  // Stays 0 when no proxy answered a CONNECT; a 407 reply ends as "Tunnel connection failed: 407".
  curl_easy_getinfo(_handle.get(), CURLINFO_HTTP_CONNECTCODE, &tunnel_status);
  // A proxy that refuses the tunnel will refuse it again: not a retried kind.
  if (_setting.proxy && tunnel_status >= 300) {
    throw NetworkError(fmt::format("Tunnel connection failed: {}", tunnel_status));
  }
  const std::string detail = _error[0] != '\0' ? _error : curl_easy_strerror(code);
  if (is_unreachable(_handle.get(), code)) {
    // With a proxy, the connection that failed is the one to the proxy; curl's text names it.
    const std::string message =
        fmt::format("Cannot reach {}{}: {}", _url.host_port(), _setting.proxy ? " through the proxy" : "", detail);
    if (code == CURLE_COULDNT_CONNECT) throw ConnectFailedError(message);  // refused
    if (code == CURLE_COULDNT_RESOLVE_HOST) throw HostResolutionError(message);
    // Only a time-out before the connection stood is left here; a later one becomes
    // NetworkTimeoutError below.
    throw ServiceUnreachableError(message);
  }
  // A reset while the TLS handshake runs is a network failure, not a certificate problem.
  if (code == CURLE_SSL_CONNECT_ERROR && detail.find("reset by peer") != std::string::npos) {
    throw ConnectFailedError(fmt::format("{} ({})", detail, _url.display()));
  }
  // libcurl would have sent the body again: the service may have acted on it already.
  if (code == CURLE_SEND_FAIL_REWIND) {
    throw ConnectionError(fmt::format("The connection closed after the request was sent, before any reply ({})",
                                      _url.display()));
  }
  // The TLS library's text comes first: callers quote it after their own words.
  const std::string message = fmt::format("{} ({})", detail, _url.display());
  // Returns only for codes it does not map, so it must run before the switch, whose default throws
  // for everything else.
  throw_common_curl_error(code, message);
  switch (code) {
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      throw HttpProtocolError(message);
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      throw SslError(message);
    default:
      throw NetworkError(message);
  }
}

void throw_common_curl_error(CURLcode code, const std::string& message) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      throw NetworkTimeoutError(message);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      throw HostResolutionError(message);
    case CURLE_PEER_FAILED_VERIFICATION:
      throw CertificateVerifyError(message);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      throw SslError(message);
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
      throw HttpProtocolError(message);
    // raise() has already dealt with this code in its own way, so this case serves direct callers.
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      throw ConnectionError(message);
    default:
      return;
  }
}

}  // namespace varnholt
