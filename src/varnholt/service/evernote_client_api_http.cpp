/*
 * Carries Thrift calls as HTTP POSTs through libcurl and guards what comes back. A retryable
 * method hands a lambda to the retry policy; each attempt writes the request into the transport's
 * buffer, flush() posts it and stores the whole reply, and the protocol then reads from that
 * stored reply. Size, status and HTML are checked in flush(), before any decoding, while replies
 * that fail to decode are translated by rethrow_reply_error(). Transport and protocol hold the
 * state of one call at a time, so calls on one client must not overlap.
 */
#include "varnholt/service/evernote_client_api_http.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <curl/curl.h>
#include <fmt/format.h>
#include <thrift/TApplicationException.h>
#include <thrift/TConfiguration.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>

#include "varnholt/service/network_errors.h"
#include "varnholt/service/trust_store.h"

namespace varnholt {
namespace {

using apache::thrift::TApplicationException;
using apache::thrift::TConfiguration;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TTransportException;

// Starts from the fixed headers and lets the extra ones win. An extra entry with exactly the same
// name replaces the value in place, so {"accept", "x"} changes the second header and keeps the
// order; other names go to the end.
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

// Where the write callback puts a reply, and whether the reply outgrew its cap.
struct ReplySink {
  // Refers to the transport's own buffer, so the bytes stay readable after the sink is gone.
  ReplyBuffer& buffer;
  std::size_t size_max;
  bool too_large = false;
};

// Write callback for curl, called once for each piece of the body. A piece that would pass the cap
// is dropped whole: with a cap of 100 and 90 bytes held, a piece of 20 stores nothing. The flag is
// needed because curl reports the refusal only as a general write error, which flush() could not
// tell from other failures.
size_t append_reply(char* data, size_t size, size_t count, void* target) {
  auto* sink = static_cast<ReplySink*>(target);
  const std::size_t bytes = size * count;
  if (sink->buffer.size() + bytes > sink->size_max) {
    sink->too_large = true;
    return 0;  // curl ends the transfer
  }
  sink->buffer.append(data, bytes);
  return bytes;
}

}  // namespace

void ReplyBuffer::append(const char* data, std::size_t size) {
  // Blocks grow with the reply (64 KiB up to 8 MiB each), so small replies stay small
  // and large ones never hold more than one partly filled block beyond their bytes.
  constexpr std::size_t BLOCK_MIN = 64 * 1024, BLOCK_MAX = 8 * 1024 * 1024;
  // With blocks of exactly the reserved size, 100 KiB appended to an empty buffer fills a first
  // block of 64 KiB and puts 36 KiB into a second one. A block is added only while bytes are left
  // to store, so no block is ever empty.
  while (size > 0) {
    if (_blocks.empty() || _blocks.back().size() == _blocks.back().capacity()) {
      _blocks.emplace_back();
      _blocks.back().reserve(std::clamp(_size, BLOCK_MIN, BLOCK_MAX));
    }
    std::string& block = _blocks.back();
    // Taking no more than the free capacity keeps the string from reallocating, which would copy
    // the block.
    const std::size_t taken = std::min(size, block.capacity() - block.size());
    block.append(data, taken);
    data += taken;
    size -= taken;
    _size += taken;
  }
}

// Copies across block borders and returns less than `size` only when the blocks run out. Reading
// must start after the last append: a read that reaches the end of a partly filled block moves
// past it, and bytes added to that block later would be skipped. flush() keeps this order by
// storing the full reply first.
std::size_t ReplyBuffer::read(char* out, std::size_t size) {
  std::size_t copied = 0;
  while (copied < size && _block < _blocks.size()) {
    const std::string& block = _blocks[_block];
    const std::size_t taken = std::min(size - copied, block.size() - _offset);
    std::memcpy(out + copied, block.data() + _offset, taken);
    copied += taken;
    _offset += taken;
    // Stepping on at once keeps the position on a real byte as long as remaining() is above zero;
    // peek() indexes without a further check and depends on this.
    if (_offset == block.size()) {
      ++_block;
      _offset = 0;
    }
  }
  _consumed += copied;
  return copied;
}

int ReplyBuffer::peek() const {
  if (remaining() == 0) return -1;
  // Without the cast a byte of 0xFF could become -1 where char is signed, and look like the end of
  // the reply.
  return static_cast<unsigned char>(_blocks[_block][_offset]);
}

// Assigning a new buffer also frees the blocks, so a large reply does not hold its memory until
// the next one, and resets the counters and the read position together.
void ReplyBuffer::clear() { *this = ReplyBuffer(); }

CurlHttpTransport::CurlHttpTransport(ParsedUrl url, HttpHeaders headers, TransferOptions options,
                                     std::size_t reply_size_max)
    // Whole notes with attachments can exceed Thrift's default 100 MB message limit;
    // the reply cap and the protocol's length checks bound what is read instead.
    : TVirtualTransport(std::make_shared<TConfiguration>(INT_MAX)),
      _url(std::move(url)),
      _headers(std::move(headers)),
      _options(std::move(options)),
      _reply_size_max(reply_size_max) {}

uint32_t CurlHttpTransport::read(uint8_t* buf, uint32_t len) {
  // Fewer bytes than asked for is a normal result: Thrift's readAll() asks again for the rest, and
  // it is that next read, finding nothing, that throws.
  const std::size_t count = _response.read(reinterpret_cast<char*>(buf), len);
  if (count == 0 && len > 0) {
    throw InvalidReplyError(fmt::format("Invalid reply from {}: it ends in the middle of the message", display_url()));
  }
  return static_cast<uint32_t>(count);
}

void CurlHttpTransport::write(const uint8_t* buf, uint32_t len) {
  _request.append(reinterpret_cast<const char*>(buf), len);
}

void CurlHttpTransport::close_connection() {
  if (_options.connection) _options.connection->close();
}

void CurlHttpTransport::flush() {
  // The request leaves the member before anything can fail, so a repeated attempt starts with an
  // empty buffer instead of appending to the failed message. The clear() is needed because a
  // moved-from string has no guaranteed content. The local copy lives through perform().
  const std::string request = std::move(_request);
  _request.clear();
  _response.clear();

  CurlTransfer transfer(_url, _options);
  transfer.add_header("Content-Type: application/x-thrift");
  for (const auto& [name, value] : _headers) transfer.add_header(name + ": " + value);
  transfer.add_header("Expect:");  // no 100-continue round trip for large bodies

  transfer.set_post_body(request);
  ReplySink sink{_response, _reply_size_max};
  CURL* handle = transfer.handle();
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, append_reply);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
  // A declared length above the cap is refused before any of the body is read.
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(_reply_size_max));

  const CURLcode code = transfer.perform();
  // Must come before the general check of the code, since a transfer stopped by append_reply()
  // also ends with a curl error. The cap is shown in MiB only when it divides evenly: 2097152
  // gives "2 MiB", 1000 gives "1000 bytes".
  if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    _response.clear();
    constexpr std::size_t MIB = 1024 * 1024;
    throw InvalidReplyError(fmt::format("Invalid reply from {}: larger than {}", display_url(),
                                        _reply_size_max % MIB == 0 ? fmt::format("{} MiB", _reply_size_max / MIB)
                                                                   : fmt::format("{} bytes", _reply_size_max)));
  }
  if (code != CURLE_OK) {
    // Drops the partial reply first, so that no later read can take it for an answer.
    _response.clear();
    transfer.raise(code);
  }
  const long status = transfer.status();
  if (status < 200 || status >= 300) {
    _response.clear();
    throw TTransportException(TTransportException::UNKNOWN, fmt::format("HTTP status {} from {}", status, display_url()));
  }
  // Stays null when the reply has no content type; otherwise the text belongs to curl and must not
  // be freed. The prefix test also matches "text/html; charset=utf-8". As a name length, a leading
  // '<' (0x3C) means at least 0x3C000000, or 1006632960 bytes. An empty body peeks as -1, passes
  // here and fails at the first read.
  char* content_type = nullptr;
  curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &content_type);
  // No Thrift reply under the cap can begin with '<': its name length would exceed it.
  if ((content_type != nullptr && std::string_view(content_type).starts_with("text/html")) || _response.peek() == '<') {
    _response.clear();
    throw InvalidReplyError(fmt::format("Invalid reply from {}: an HTML page (HTTP {}) instead of a service reply",
                                        display_url(), status));
  }
  // Has to stay last, so that each throw above leaves the connection unkept. If decoding fails
  // afterwards, BinaryHttpThriftClient::call() closes it again.
  transfer.keep_connection();
}

std::shared_ptr<BoundedBinaryProtocol> reply_protocol(const std::shared_ptr<CurlHttpTransport>& transport) {
  const CurlHttpTransport* reply = transport.get();  // the protocol keeps the transport alive
  // The callback asks for the unread bytes at the time of each check, so the limit shrinks as the
  // reply is read. The memory limit given here is only a starting value;
  // BinaryHttpThriftClient::call() sets it anew for each call.
  return std::make_shared<BoundedBinaryProtocol>(
      transport, [reply] { return reply->remaining(); }, TextForm::repaired, ELEMENTS_MEMORY_MAX);
}

void rethrow_reply_error(const std::string& endpoint) {
  try {
    // Raises the current exception again only to sort it by type. One that matches neither
    // handler, such as a TTransportException or the service's own exceptions, leaves the function
    // unchanged. With no exception being handled, this line would end the program.
    throw;
  } catch (const TProtocolException& error) {
    throw InvalidReplyError(fmt::format("Invalid reply from {}: not a service reply ({})", endpoint, error.what()));
  } catch (const TApplicationException& error) {
    // These kinds are found by the client in what it read, not sent by the service.
    switch (error.getType()) {
      case TApplicationException::INVALID_MESSAGE_TYPE:
      case TApplicationException::WRONG_METHOD_NAME:
      case TApplicationException::BAD_SEQUENCE_ID:
      case TApplicationException::MISSING_RESULT:
        throw InvalidReplyError(fmt::format("Invalid reply from {}: not a service reply ({})", endpoint, error.what()));
      default:
        // Other kinds, such as UNKNOWN_METHOD, can be the service's real answer and keep their
        // type.
        throw;
    }
  }
}

BinaryHttpThriftClient::BinaryHttpThriftClient(std::string url, std::optional<std::string> user_agent,
                                               const HttpHeaders& headers, std::optional<std::string> cafile,
                                               HttpTimeouts timeouts, std::shared_ptr<KeptConnection> connection)
    : _url(std::move(url)), _cafile(std::move(cafile)), _headers(build_headers(user_agent, headers)) {
  try {
    ParsedUrl parsed = parse_http_url(_url);
    // The result is not used: loading the file here makes an unreadable one fail at construction,
    // not at the first call.
    if (_cafile) ca_file_trust_store(*_cafile);  // checked once per version of the file
    if (!connection) connection = std::make_shared<KeptConnection>();
    _transport = std::make_shared<CurlHttpTransport>(std::move(parsed), _headers,
                                                     TransferOptions{_cafile, timeouts, std::move(connection)});
    // Needs the finished transport, since the protocol reads its remaining() through a plain
    // pointer.
    _protocol = reply_protocol(_transport);
  } catch (const std::exception& error) {
    throw ConnectionError(std::string("Failed to create Thrift binary http client: ") + error.what());
  }
}

UserStoreClient::UserStoreClient(std::unique_ptr<BinaryHttpThriftClient> base, std::string auth_token)
    : TokenizedUserStoreClient(std::move(auth_token), base->protocol()), _base_client(std::move(base)) {}

// Delegates because the endpoint must exist before the base class, which needs its protocol. A bad
// URL or CA file therefore throws ConnectionError from here.
UserStoreClient::UserStoreClient(const StoreClientOptions& options)
    : UserStoreClient(std::make_unique<BinaryHttpThriftClient>(options.store_url, options.user_agent, options.headers,
                                                               options.cafile, options.timeouts, options.connection),
                      options.auth_token) {}

NoteStoreClient::NoteStoreClient(std::unique_ptr<BinaryHttpThriftClient> base, std::string auth_token)
    : TokenizedNoteStoreClient(std::move(auth_token), base->protocol()), _base_client(std::move(base)) {}

NoteStoreClient::NoteStoreClient(const StoreClientOptions& options)
    : NoteStoreClient(std::make_unique<BinaryHttpThriftClient>(options.store_url, options.user_agent, options.headers,
                                                               options.cafile, options.timeouts, options.connection),
                      options.auth_token) {}

using namespace evernote::edam;

// The retry settings are stored before the store client (and its transport) is built.
UserStoreClientRetryable::UserStoreClientRetryable(const StoreClientOptions& options, RetrySettings retry)
    : RetryPolicy(std::move(retry)), UserStoreClient(options) {}

bool UserStoreClientRetryable::checkVersion(const std::string& clientName, int16_t edamVersionMajor,
                                            int16_t edamVersionMinor) {
  // The qualified name matters here and in the methods below: a plain checkVersion() would
  // dispatch to this override again and never end. The lambda runs once per attempt and writes the
  // request afresh each time. Capturing by reference is enough because _call() returns before the
  // arguments go away.
  return _call([&] { return UserStoreClient::checkVersion(clientName, edamVersionMajor, edamVersionMinor); });
}

AuthenticationResult UserStoreClientRetryable::authenticateLongSessionV2(const AuthenticationParameters& authParams) {
  return _call([&] { return UserStoreClient::authenticateLongSessionV2(authParams); });
}

AuthenticationResult UserStoreClientRetryable::completeTwoFactorAuthentication(const std::string& oneTimeCode,
                                                                               const std::string& deviceIdentifier,
                                                                               const std::string& deviceDescription) {
  // Each attempt sends the same one-time code again.
  return _call([&] {
    return UserStoreClient::completeTwoFactorAuthentication(oneTimeCode, deviceIdentifier, deviceDescription);
  });
}

User UserStoreClientRetryable::getUser() {
  return _call([&] { return UserStoreClient::getUser(); });
}

std::string UserStoreClientRetryable::getNAPAccessToken() {
  return _call([&] { return UserStoreClient::getNAPAccessToken(); });
}

NoteStoreClientRetryable::NoteStoreClientRetryable(const StoreClientOptions& options, RetrySettings retry)
    : RetryPolicy(std::move(retry)), NoteStoreClient(options) {}

SyncState NoteStoreClientRetryable::getSyncState() {
  return _call([&] { return NoteStoreClient::getSyncState(); });
}

SyncChunk NoteStoreClientRetryable::getFilteredSyncChunk(int32_t afterUSN, int32_t maxEntries,
                                                         const SyncChunkFilter& filter) {
  return _call([&] { return NoteStoreClient::getFilteredSyncChunk(afterUSN, maxEntries, filter); });
}

std::vector<LinkedNotebook> NoteStoreClientRetryable::listLinkedNotebooks() {
  return _call([&] { return NoteStoreClient::listLinkedNotebooks(); });
}

SyncChunk NoteStoreClientRetryable::getLinkedNotebookSyncChunk(const LinkedNotebook& linkedNotebook, int32_t afterUSN,
                                                               int32_t maxEntries, bool fullSyncOnly) {
  return _call([&] {
    return NoteStoreClient::getLinkedNotebookSyncChunk(linkedNotebook, afterUSN, maxEntries, fullSyncOnly);
  });
}

AuthenticationResult NoteStoreClientRetryable::authenticateToSharedNotebook(const std::string& shareKeyOrGlobalId) {
  return _call([&] { return NoteStoreClient::authenticateToSharedNotebook(shareKeyOrGlobalId); });
}

Note NoteStoreClientRetryable::getNote(const Guid& guid, bool withContent, bool withResourcesData,
                                       bool withResourcesRecognition, bool withResourcesAlternateData) {
  // The only call here with a memory limit of its own for the reply's lists, sets and maps.
  return _call(
      [&] {
        return NoteStoreClient::getNote(guid, withContent, withResourcesData, withResourcesRecognition,
                                        withResourcesAlternateData);
      },
      NOTE_ELEMENTS_MEMORY_MAX);
}

std::vector<Tag> NoteStoreClientRetryable::listTags() {
  return _call([&] { return NoteStoreClient::listTags(); });
}

std::vector<Tag> NoteStoreClientRetryable::listTagsByNotebook(const Guid& notebookGuid) {
  // Runs under ELEMENTS_MEMORY_MAX even straight after getNote(), because the limit is set before
  // each call and does not carry over.
  return _call([&] { return NoteStoreClient::listTagsByNotebook(notebookGuid); });
}

}  // namespace varnholt
