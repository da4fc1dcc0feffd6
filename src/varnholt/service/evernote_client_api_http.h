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

#include <thrift/transport/TVirtualTransport.h>

#include "varnholt/model/bounded_protocol.h"
#include "varnholt/service/curl_util.h"
#include "varnholt/service/evernote_client_api_tokenized.h"
#include "varnholt/service/evernote_client_util.h"
#include "varnholt/service/network_errors.h"

namespace varnholt {

// Header name and value, in the order they are sent.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The largest reply accepted; a larger or endless reply is cut off here.
inline constexpr std::size_t REPLY_SIZE_MAX = MESSAGE_SIZE_MAX;

// The bytes of one reply, kept in blocks so that growing never copies nor doubles them.
class ReplyBuffer {
 public:
  void append(const char* data, std::size_t size);
  // Copies up to `size` unread bytes into `out`; returns how many.
  std::size_t read(char* out, std::size_t size);
  std::size_t size() const { return _size; }
  std::size_t remaining() const { return _size - _consumed; }
  // The first unread byte, or -1 when none is left.
  int peek() const;
  void clear();

 private:
  std::vector<std::string> _blocks;
  std::size_t _size = 0;
  std::size_t _consumed = 0;
  std::size_t _block = 0;   // block of the next unread byte
  std::size_t _offset = 0;  // its position in that block
};

// The HTTP client transport. Writes are buffered; flush() POSTs the buffer (CurlTransfer)
// on the connection kept by the options' KeptConnection, or a new one, and keeps the
// reply, at most `reply_size_max` bytes, for the reads that follow. Only a call that
// succeeded leaves its connection kept. Curl failures become the kinds of
// network_errors.h; a non-2xx status becomes a TTransportException naming the URL (the
// page is no Thrift reply and is not retried); an oversized reply or an HTML page is an
// InvalidReplyError.
class CurlHttpTransport
    : public apache::thrift::transport::TVirtualTransport<CurlHttpTransport> {
 public:
  // `url` must be parsed already.
  CurlHttpTransport(ParsedUrl url, HttpHeaders headers, TransferOptions options,
                    std::size_t reply_size_max = REPLY_SIZE_MAX);

  const std::string& host() const { return _url.host; }
  int port() const { return _url.port; }
  // The URL for messages: scheme, host, port and path.
  std::string display_url() const { return _url.display(); }
  // Unread bytes of the current reply; no length read from it can be larger.
  std::size_t remaining() const { return _response.remaining(); }
  // Closes the kept connection: its last reply could not be read.
  void close_connection();

  bool isOpen() const override { return true; }
  bool peek() override { return _response.remaining() > 0; }
  void open() override {}
  void close() override {}

  // Throws InvalidReplyError when the reply ends before `len` bytes could be read.
  uint32_t read(uint8_t* buf, uint32_t len);
  void write(const uint8_t* buf, uint32_t len);
  void flush() override;

 private:
  ParsedUrl _url;
  HttpHeaders _headers;
  TransferOptions _options;
  std::size_t _reply_size_max;
  std::string _request;
  ReplyBuffer _response;
};

// The protocol of the service's replies over `transport`: lenient text (`string` fields
// decoded as UTF-8 with U+FFFD for invalid sequences) and every length checked against
// what is left of the reply (BoundedBinaryProtocol).
std::shared_ptr<BoundedBinaryProtocol> reply_protocol(const std::shared_ptr<CurlHttpTransport>& transport);

// Runs one complete call on `endpoint`; a reply that cannot be decoded as the call's
// answer (bad version, unknown type, missing result) becomes InvalidReplyError. The
// service's own exceptions and TTransportException pass unchanged.
template <typename Call>
auto decode_reply(const std::string& endpoint, Call&& call) -> decltype(call());

// One HTTP endpoint for Thrift calls: the header map, transport and protocol.
class BinaryHttpThriftClient {
 public:
  // Throws ConnectionError "Failed to create Thrift binary http client: <reason>" for an
  // unparsable URL, a scheme other than http(s) or an unreadable CA file. The calls run
  // on the connection that `connection` keeps (shared with the caller's other clients on
  // the same thread); without one, the client keeps its own.
  BinaryHttpThriftClient(std::string url, std::optional<std::string> user_agent = std::nullopt,
                         const HttpHeaders& headers = {}, std::optional<std::string> cafile = std::nullopt,
                         HttpTimeouts timeouts = default_http_timeouts(),
                         std::shared_ptr<KeptConnection> connection = nullptr);

  const std::string& url() const { return _url; }
  const std::optional<std::string>& cafile() const { return _cafile; }
  const HttpHeaders& headers() const { return _headers; }
  std::shared_ptr<apache::thrift::protocol::TProtocol> protocol() const { return _protocol; }
  // The host name and port the transport connects to (not the proxy's).
  const std::string& host() const { return _transport->host(); }
  int port() const { return _transport->port(); }
  // Scheme, host, port and path, for messages.
  std::string display_url() const { return _transport->display_url(); }

  // Runs one complete call (decode_reply) whose reply's lists, sets and maps may take
  // `elements_memory_max` bytes; a call that fails other than with the service's own
  // answer leaves no connection kept.
  template <typename Call>
  auto call(Call&& call, std::size_t elements_memory_max = ELEMENTS_MEMORY_MAX) -> decltype(call());

 private:
  std::string _url;
  std::optional<std::string> _cafile;
  HttpHeaders _headers;
  std::shared_ptr<CurlHttpTransport> _transport;
  std::shared_ptr<BoundedBinaryProtocol> _protocol;
};

// What every store client is built from: the token, the store's URL, the user agent,
// extra headers, the CA file (absent: the system trust store), the connection limits and
// where the connection is kept between calls (null: by the client itself).
struct StoreClientOptions {
  std::string auth_token;
  std::string store_url;
  std::optional<std::string> user_agent;
  HttpHeaders headers;
  std::optional<std::string> cafile;
  HttpTimeouts timeouts = default_http_timeouts();
  std::shared_ptr<KeptConnection> connection;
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
class UserStoreClientRetryable : public RetryPolicy, public UserStoreClient {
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

 private:
  template <typename Call>
  auto _call(Call&& call) {
    return _call_with_retry([&] { return _base_client->call(call); });
  }
};

// Every public NoteStore operation under the retry policy.
class NoteStoreClientRetryable : public RetryPolicy, public NoteStoreClient {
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

 private:
  template <typename Call>
  auto _call(Call&& call, std::size_t elements_memory_max = ELEMENTS_MEMORY_MAX) {
    return _call_with_retry([&] { return _base_client->call(call, elements_memory_max); });
  }
};

// Rethrows the Thrift exception being handled, as InvalidReplyError for the kinds that
// mean an undecodable reply from `endpoint`; must be called inside a catch block.
[[noreturn]] void rethrow_reply_error(const std::string& endpoint);

template <typename Call>
auto decode_reply(const std::string& endpoint, Call&& call) -> decltype(call()) {
  try {
    return call();
  } catch (const apache::thrift::TException&) {
    rethrow_reply_error(endpoint);
  }
}

template <typename Call>
auto BinaryHttpThriftClient::call(Call&& call, std::size_t elements_memory_max) -> decltype(call()) {
  _protocol->set_memory_max(elements_memory_max);
  try {
    return decode_reply(display_url(), call);
  } catch (const NetworkError&) {
    // The transfer kept its connection, but what came over it was no readable reply.
    _transport->close_connection();
    throw;
  }
}

}  // namespace varnholt
