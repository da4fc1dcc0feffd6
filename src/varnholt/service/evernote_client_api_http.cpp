#include "varnholt/service/evernote_client_api_http.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <thrift/TConfiguration.h>
#include <thrift/transport/TTransportException.h>

#include "varnholt/service/curl_util.h"
#include "varnholt/service/network_errors.h"

namespace varnholt {
namespace {

using apache::thrift::TConfiguration;
using apache::thrift::transport::TTransportException;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct SslCtxDeleter {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

std::string url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return {};
  std::string text(value);
  curl_free(value);
  return text;
}

std::string lower(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

const char* getenv_nonempty(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// A CA file must be readable and hold at least one certificate OpenSSL accepts.
void check_ca_file(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error(fmt::format("cannot read CA file '{}': {}", path, std::strerror(errno)));
  std::unique_ptr<SSL_CTX, SslCtxDeleter> context(SSL_CTX_new(TLS_client_method()));
  if (!context || SSL_CTX_load_verify_locations(context.get(), path.c_str(), nullptr) != 1) {
    throw std::runtime_error(fmt::format("CA file '{}' holds no usable certificate", path));
  }
}

HttpHeaders build_headers(const std::optional<std::string>& user_agent, const HttpHeaders& extra) {
  HttpHeaders headers{{"x-feature-version", "3"}, {"accept", "application/x-thrift"}, {"cache-control", "no-cache"}};
  if (user_agent && !user_agent->empty()) headers.emplace_back("User-Agent", *user_agent);
  for (const auto& [name, value] : extra) {
    auto same = std::find_if(headers.begin(), headers.end(), [&](const auto& entry) { return entry.first == name; });
    if (same != headers.end()) {
      same->second = value;
    } else {
      headers.emplace_back(name, value);
    }
  }
  return headers;
}

// Curl's failure as the network error kind the retry policy understands.
[[noreturn]] void raise_curl_error(CURLcode code, const char* detail) {
  const std::string message = *detail != '\0' ? detail : curl_easy_strerror(code);
  // A reset while the TLS handshake runs is a network failure, not a certificate problem.
  if (code == CURLE_SSL_CONNECT_ERROR && message.find("reset by peer") != std::string::npos) {
    throw ConnectionError(message);
  }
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

size_t append_body(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// UTF-8 lead byte: sequence length and the allowed range of the second byte.
struct LeadByte {
  int length;
  unsigned char low;
  unsigned char high;
};

LeadByte classify_lead(unsigned char byte) {
  if (byte < 0x80) return {1, 0, 0};
  if (byte >= 0xC2 && byte <= 0xDF) return {2, 0x80, 0xBF};
  if (byte == 0xE0) return {3, 0xA0, 0xBF};
  if (byte == 0xED) return {3, 0x80, 0x9F};
  if (byte >= 0xE1 && byte <= 0xEF) return {3, 0x80, 0xBF};
  if (byte == 0xF0) return {4, 0x90, 0xBF};
  if (byte >= 0xF1 && byte <= 0xF3) return {4, 0x80, 0xBF};
  if (byte == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

ParsedUrl parse_http_url(const std::string& url) {
  std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
  const CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0);
  if (code != CURLUE_OK) {
    throw ConnectionError(fmt::format("invalid URL '{}': {}", url, curl_url_strerror(code)));
  }
  ParsedUrl parsed;
  parsed.scheme = lower(url_part(handle.get(), CURLUPART_SCHEME));
  if (parsed.scheme != "http" && parsed.scheme != "https") {
    throw ConnectionError(fmt::format("unsupported URL scheme '{}'", parsed.scheme));
  }
  parsed.host = url_part(handle.get(), CURLUPART_HOST);
  if (parsed.host.empty()) throw ConnectionError(fmt::format("invalid URL '{}': no host", url));
  parsed.port = std::stoi(url_part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT));
  parsed.path = url_part(handle.get(), CURLUPART_PATH);
  const std::string query = url_part(handle.get(), CURLUPART_QUERY);
  if (!query.empty()) parsed.path += "?" + query;
  if (parsed.path.empty()) parsed.path = "/";
  return parsed;
}

bool is_proxy_bypassed(std::string_view host, int port, std::string_view no_proxy) {
  const std::string name = lower(host);
  const std::string name_with_port = name + ":" + std::to_string(port);
  std::size_t start = 0;
  while (start <= no_proxy.size()) {
    const std::size_t comma = std::min(no_proxy.find(',', start), no_proxy.size());
    std::string entry = lower(trim(no_proxy.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() == '.') entry.erase(0, 1);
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
  if (no_proxy != nullptr && is_proxy_bypassed(url.host, url.port, no_proxy)) return std::nullopt;
  const char* proxy = getenv_nonempty(url.scheme + "_proxy");
  if (proxy == nullptr) proxy = getenv_nonempty(lower(url.scheme) == "http" ? "HTTP_PROXY" : "HTTPS_PROXY");
  if (proxy == nullptr) return std::nullopt;
  return std::string(proxy);
}

std::string repair_utf8(std::string_view text) {
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string result;
  result.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const LeadByte lead = classify_lead(byte);
    if (lead.length == 1) {
      result.push_back(static_cast<char>(byte));
      ++i;
      continue;
    }
    // Count the bytes that still form a valid prefix of the sequence.
    std::size_t valid = lead.length == 0 ? 0 : 1;
    while (valid > 0 && valid < static_cast<std::size_t>(lead.length) && i + valid < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + valid]);
      const unsigned char low = valid == 1 ? lead.low : 0x80;
      const unsigned char high = valid == 1 ? lead.high : 0xBF;
      if (next < low || next > high) break;
      ++valid;
    }
    if (lead.length > 0 && valid == static_cast<std::size_t>(lead.length)) {
      result.append(text.substr(i, valid));
      i += valid;
    } else {
      result.append(REPLACEMENT);
      i += std::max<std::size_t>(valid, 1);
    }
  }
  return result;
}

THttpClientHotfix::THttpClientHotfix(ParsedUrl url, HttpHeaders headers, std::optional<std::string> cafile,
                                     HttpTimeouts timeouts)
    // Whole notes with attachments can exceed Thrift's default 100 MB message limit.
    : TVirtualTransport(std::make_shared<TConfiguration>(INT_MAX)),
      _url(std::move(url)),
      _headers(std::move(headers)),
      _cafile(std::move(cafile)),
      _timeouts(timeouts) {}

std::string THttpClientHotfix::_full_url() const {
  const std::string host = _url.host.find(':') != std::string::npos ? "[" + _url.host + "]" : _url.host;
  return fmt::format("{}://{}:{}{}", _url.scheme, host, _url.port, _url.path);
}

uint32_t THttpClientHotfix::read(uint8_t* buf, uint32_t len) {
  const std::size_t count = std::min<std::size_t>(len, _response.size() - _read_pos);
  std::memcpy(buf, _response.data() + _read_pos, count);
  _read_pos += count;
  return static_cast<uint32_t>(count);
}

void THttpClientHotfix::write(const uint8_t* buf, uint32_t len) {
  _request.append(reinterpret_cast<const char*>(buf), len);
}

void THttpClientHotfix::flush() {
  init_curl_once();
  const std::string request = std::move(_request);
  _request.clear();
  _response.clear();
  _read_pos = 0;

  CurlEasy curl(curl_easy_init());
  if (!curl) throw ConnectionError("cannot create an HTTP handle");
  CurlSlist header_list;
  auto add_header = [&](const std::string& line) {
    curl_slist* extended = curl_slist_append(header_list.get(), line.c_str());
    if (extended == nullptr) throw std::bad_alloc();
    header_list.release();
    header_list.reset(extended);
  };
  add_header("Content-Type: application/x-thrift");
  for (const auto& [name, value] : _headers) add_header(name + ": " + value);
  add_header("Expect:");  // no 100-continue round trip for large bodies

  const std::string full_url = _full_url();
  char error_text[CURL_ERROR_SIZE] = {0};
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, full_url.c_str());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.data());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.size()));
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &_response);
  curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, _timeouts.connect_seconds);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, _timeouts.low_speed_bytes);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, _timeouts.low_speed_seconds);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (_cafile) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, _cafile->c_str());
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);  // the file alone is trusted
  }
  // The proxy is chosen here, never by curl's own environment reading, so the bypass
  // rules are ours; an empty string switches curl's proxy off.
  const std::optional<std::string> proxy = get_proxy_for_url(_url);
  curl_easy_setopt(handle, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  if (proxy) {
    curl_easy_setopt(handle, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  }

  const CURLcode code = curl_easy_perform(handle);
  if (code != CURLE_OK) {
    _response.clear();
    long tunnel_status = 0;
    curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &tunnel_status);
    // A proxy that refuses the tunnel will refuse it again: not a retried kind.
    if (proxy && tunnel_status >= 300) throw NetworkError(fmt::format("Tunnel connection failed: {}", tunnel_status));
    raise_curl_error(code, error_text);
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) {
    _response.clear();
    throw TTransportException(TTransportException::UNKNOWN,
                              fmt::format("HTTP status {} from {}://{}{}", status, _url.scheme, _url.host, _url.path));
  }
  // Bound every length the protocol reads by the size of this reply.
  resetConsumedMessageSize();
  resetConsumedMessageSize(static_cast<long>(_response.size()));
}

BinaryHttpThriftClient::BinaryHttpThriftClient(std::string url, std::optional<std::string> user_agent,
                                               const HttpHeaders& headers, std::optional<std::string> cafile,
                                               HttpTimeouts timeouts)
    : _url(std::move(url)), _cafile(std::move(cafile)), _headers(build_headers(user_agent, headers)) {
  try {
    ParsedUrl parsed = parse_http_url(_url);
    if (_cafile) check_ca_file(*_cafile);
    _transport = std::make_shared<THttpClientHotfix>(std::move(parsed), _headers, _cafile, timeouts);
    _protocol = std::make_shared<TBinaryProtocolHotfix>(_transport);
  } catch (const std::exception& error) {
    throw ConnectionError(std::string("Failed to create Thrift binary http client: ") + error.what());
  }
}

UserStoreClient::UserStoreClient(std::unique_ptr<BinaryHttpThriftClient> base, std::string auth_token)
    : TokenizedUserStoreClient(std::move(auth_token), base->protocol()), _base_client(std::move(base)) {}

UserStoreClient::UserStoreClient(const StoreClientOptions& options)
    : UserStoreClient(std::make_unique<BinaryHttpThriftClient>(options.store_url, options.user_agent, options.headers,
                                                               options.cafile, options.timeouts),
                      options.auth_token) {}

NoteStoreClient::NoteStoreClient(std::unique_ptr<BinaryHttpThriftClient> base, std::string auth_token)
    : TokenizedNoteStoreClient(std::move(auth_token), base->protocol()), _base_client(std::move(base)) {}

NoteStoreClient::NoteStoreClient(const StoreClientOptions& options)
    : NoteStoreClient(std::make_unique<BinaryHttpThriftClient>(options.store_url, options.user_agent, options.headers,
                                                               options.cafile, options.timeouts),
                      options.auth_token) {}

using namespace evernote::edam;

// The retry settings are stored before the store client (and its transport) is built.
UserStoreClientRetryable::UserStoreClientRetryable(const StoreClientOptions& options, RetrySettings retry)
    : RetryableMixin(std::move(retry)), UserStoreClient(options) {}

bool UserStoreClientRetryable::checkVersion(const std::string& clientName, int16_t edamVersionMajor,
                                            int16_t edamVersionMinor) {
  return _call_with_retry([&] { return UserStoreClient::checkVersion(clientName, edamVersionMajor, edamVersionMinor); });
}

AuthenticationResult UserStoreClientRetryable::authenticateLongSessionV2(const AuthenticationParameters& authParams) {
  return _call_with_retry([&] { return UserStoreClient::authenticateLongSessionV2(authParams); });
}

AuthenticationResult UserStoreClientRetryable::completeTwoFactorAuthentication(const std::string& oneTimeCode,
                                                                               const std::string& deviceIdentifier,
                                                                               const std::string& deviceDescription) {
  return _call_with_retry([&] {
    return UserStoreClient::completeTwoFactorAuthentication(oneTimeCode, deviceIdentifier, deviceDescription);
  });
}

User UserStoreClientRetryable::getUser() {
  return _call_with_retry([&] { return UserStoreClient::getUser(); });
}

std::string UserStoreClientRetryable::getNAPAccessToken() {
  return _call_with_retry([&] { return UserStoreClient::getNAPAccessToken(); });
}

NoteStoreClientRetryable::NoteStoreClientRetryable(const StoreClientOptions& options, RetrySettings retry)
    : RetryableMixin(std::move(retry)), NoteStoreClient(options) {}

SyncState NoteStoreClientRetryable::getSyncState() {
  return _call_with_retry([&] { return NoteStoreClient::getSyncState(); });
}

SyncChunk NoteStoreClientRetryable::getFilteredSyncChunk(int32_t afterUSN, int32_t maxEntries,
                                                         const SyncChunkFilter& filter) {
  return _call_with_retry([&] { return NoteStoreClient::getFilteredSyncChunk(afterUSN, maxEntries, filter); });
}

std::vector<LinkedNotebook> NoteStoreClientRetryable::listLinkedNotebooks() {
  return _call_with_retry([&] { return NoteStoreClient::listLinkedNotebooks(); });
}

SyncChunk NoteStoreClientRetryable::getLinkedNotebookSyncChunk(const LinkedNotebook& linkedNotebook, int32_t afterUSN,
                                                               int32_t maxEntries, bool fullSyncOnly) {
  return _call_with_retry([&] {
    return NoteStoreClient::getLinkedNotebookSyncChunk(linkedNotebook, afterUSN, maxEntries, fullSyncOnly);
  });
}

AuthenticationResult NoteStoreClientRetryable::authenticateToSharedNotebook(const std::string& shareKeyOrGlobalId) {
  return _call_with_retry([&] { return NoteStoreClient::authenticateToSharedNotebook(shareKeyOrGlobalId); });
}

Note NoteStoreClientRetryable::getNote(const Guid& guid, bool withContent, bool withResourcesData,
                                       bool withResourcesRecognition, bool withResourcesAlternateData) {
  return _call_with_retry([&] {
    return NoteStoreClient::getNote(guid, withContent, withResourcesData, withResourcesRecognition,
                                    withResourcesAlternateData);
  });
}

std::vector<Tag> NoteStoreClientRetryable::listTags() {
  return _call_with_retry([&] { return NoteStoreClient::listTags(); });
}

std::vector<Tag> NoteStoreClientRetryable::listTagsByNotebook(const Guid& notebookGuid) {
  return _call_with_retry([&] { return NoteStoreClient::listTagsByNotebook(notebookGuid); });
}

}  // namespace varnholt
