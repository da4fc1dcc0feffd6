#pragma once
// Thrift over HTTP(S) POST: the libcurl transport, the lenient binary protocol, the
// endpoint object that owns both, and the four store clients bound to it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TVirtualProtocol.h>
#include <thrift/transport/TVirtualTransport.h>

#include "varnholt/service/evernote_client_api_tokenized.h"
#include "varnholt/service/evernote_client_util.h"

namespace varnholt {

// Header name and value, in the order they are sent.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Connection limits of one call. A whole-call time-out would cut off large notes on
// slow lines, so a stalled transfer is detected by a speed floor instead.
struct HttpTimeouts {
  long connect_seconds = 60;      // TCP connect plus TLS handshake (and proxy tunnel)
  long low_speed_bytes = 1;       // fail when the transfer stays below this rate ...
  long low_speed_seconds = 120;   // ... for this long
};

// The parts of an http(s) URL the transport needs.
struct ParsedUrl {
  std::string scheme;  // "http" or "https"
  std::string host;
  int port = 0;        // explicit or the scheme's default
  std::string path;    // with query, "/" when empty
};
// Throws ConnectionError with the reason for an unparsable URL or another scheme.
ParsedUrl parse_http_url(const std::string& url);

// The proxy URL for a request to `url` from the environment (<scheme>_proxy, lower case
// first, then upper case), or nullopt when none is set or the host is on the bypass
// list (no_proxy / NO_PROXY: "*", host names, domain suffixes, optional ":port").
std::optional<std::string> get_proxy_for_url(const ParsedUrl& url);
// Whether `host` (with `port`) matches the comma-separated bypass list.
bool is_proxy_bypassed(std::string_view host, int port, std::string_view no_proxy);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD (one per maximal
// invalid subpart, as the Unicode standard recommends).
std::string repair_utf8(std::string_view text);

// The HTTP client transport. Writes are buffered; flush() POSTs the buffer on a fresh
// connection (new easy handle, no reuse) and keeps the reply for the reads that follow.
// Curl failures become the kinds of network_errors.h; a non-2xx status becomes a
// TTransportException (the page is no Thrift reply and is not retried).
class THttpClientHotfix
    : public apache::thrift::transport::TVirtualTransport<THttpClientHotfix> {
 public:
  // `url` must be parsed already; `cafile`, when given, replaces the system trust store.
  THttpClientHotfix(ParsedUrl url, HttpHeaders headers, std::optional<std::string> cafile,
                    HttpTimeouts timeouts = {});

  const std::string& host() const { return _url.host; }
  int port() const { return _url.port; }

  bool isOpen() const override { return true; }
  bool peek() override { return _read_pos < _response.size(); }
  void open() override {}
  void close() override {}

  uint32_t read(uint8_t* buf, uint32_t len);
  void write(const uint8_t* buf, uint32_t len);
  void flush() override;

 private:
  std::string _full_url() const;

  ParsedUrl _url;
  HttpHeaders _headers;
  std::optional<std::string> _cafile;
  HttpTimeouts _timeouts;
  std::string _request;
  std::string _response;
  std::size_t _read_pos = 0;
};

// The binary protocol with lenient text: `string` fields are decoded as UTF-8 with
// U+FFFD for invalid sequences; `binary` fields stay raw.
class TBinaryProtocolHotfix
    : public apache::thrift::protocol::TVirtualProtocol<
          TBinaryProtocolHotfix, apache::thrift::protocol::TBinaryProtocolT<apache::thrift::transport::TTransport>> {
 public:
  explicit TBinaryProtocolHotfix(std::shared_ptr<apache::thrift::transport::TTransport> transport)
      : TVirtualProtocol(std::move(transport)) {}

  template <typename StrType>
  uint32_t readString(StrType& str) {
    const uint32_t size = TBinaryProtocolT::readString(str);
    str = repair_utf8(str);
    return size;
  }
};

// One HTTP endpoint for Thrift calls: the header map, transport and protocol.
class BinaryHttpThriftClient {
 public:
  // Throws ConnectionError "Failed to create Thrift binary http client: <reason>" for an
  // unparsable URL, a scheme other than http(s) or an unreadable CA file.
  BinaryHttpThriftClient(std::string url, std::optional<std::string> user_agent = std::nullopt,
                         const HttpHeaders& headers = {}, std::optional<std::string> cafile = std::nullopt,
                         HttpTimeouts timeouts = {});

  const std::string& url() const { return _url; }
  const std::optional<std::string>& cafile() const { return _cafile; }
  const HttpHeaders& headers() const { return _headers; }
  const std::shared_ptr<apache::thrift::protocol::TProtocol>& protocol() const { return _protocol; }
  // The host name and port the transport connects to (not the proxy's).
  const std::string& host() const { return _transport->host(); }
  int port() const { return _transport->port(); }

 private:
  std::string _url;
  std::optional<std::string> _cafile;
  HttpHeaders _headers;
  std::shared_ptr<THttpClientHotfix> _transport;
  std::shared_ptr<apache::thrift::protocol::TProtocol> _protocol;
};

// What every store client is built from: the token, the store's URL, the user agent,
// extra headers, the CA file (absent: the system trust store) and the connection limits.
struct StoreClientOptions {
  std::string auth_token;
  std::string store_url;
  std::optional<std::string> user_agent;
  HttpHeaders headers;
  std::optional<std::string> cafile;
  HttpTimeouts timeouts;
};

class UserStoreClient : public TokenizedUserStoreClient {
 public:
  explicit UserStoreClient(const StoreClientOptions& options);
  const BinaryHttpThriftClient& base_client() const { return *_base_client; }

 protected:
  std::unique_ptr<BinaryHttpThriftClient> _base_client;

 private:
  UserStoreClient(std::unique_ptr<BinaryHttpThriftClient> base, std::string auth_token);
};

class NoteStoreClient : public TokenizedNoteStoreClient {
 public:
  explicit NoteStoreClient(const StoreClientOptions& options);
  const BinaryHttpThriftClient& base_client() const { return *_base_client; }

 protected:
  std::unique_ptr<BinaryHttpThriftClient> _base_client;

 private:
  NoteStoreClient(std::unique_ptr<BinaryHttpThriftClient> base, std::string auth_token);
};

// Every public UserStore operation under the retry policy.
class UserStoreClientRetryable : public RetryableMixin, public UserStoreClient {
 public:
  UserStoreClientRetryable(const StoreClientOptions& options, RetrySettings retry = {});

  bool checkVersion(const std::string& clientName, int16_t edamVersionMajor, int16_t edamVersionMinor) override;
  evernote::edam::AuthenticationResult authenticateLongSessionV2(
      const evernote::edam::AuthenticationParameters& authParams) override;
  evernote::edam::AuthenticationResult completeTwoFactorAuthentication(const std::string& oneTimeCode,
                                                                      const std::string& deviceIdentifier,
                                                                      const std::string& deviceDescription) override;
  evernote::edam::User getUser() override;
  std::string getNAPAccessToken() override;
};

// Every public NoteStore operation under the retry policy.
class NoteStoreClientRetryable : public RetryableMixin, public NoteStoreClient {
 public:
  NoteStoreClientRetryable(const StoreClientOptions& options, RetrySettings retry = {});

  evernote::edam::SyncState getSyncState() override;
  evernote::edam::SyncChunk getFilteredSyncChunk(int32_t afterUSN, int32_t maxEntries,
                                                 const evernote::edam::SyncChunkFilter& filter) override;
  std::vector<evernote::edam::LinkedNotebook> listLinkedNotebooks() override;
  evernote::edam::SyncChunk getLinkedNotebookSyncChunk(const evernote::edam::LinkedNotebook& linkedNotebook,
                                                       int32_t afterUSN, int32_t maxEntries,
                                                       bool fullSyncOnly) override;
  evernote::edam::AuthenticationResult authenticateToSharedNotebook(const std::string& shareKeyOrGlobalId) override;
  evernote::edam::Note getNote(const evernote::edam::Guid& guid, bool withContent, bool withResourcesData,
                               bool withResourcesRecognition, bool withResourcesAlternateData) override;
  std::vector<evernote::edam::Tag> listTags() override;
  std::vector<evernote::edam::Tag> listTagsByNotebook(const evernote::edam::Guid& notebookGuid) override;
};

}  // namespace varnholt
