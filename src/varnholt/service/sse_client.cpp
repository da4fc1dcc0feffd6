#include "varnholt/service/sse_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <exception>
#include <memory>

#include "varnholt/service/curl_util.h"
#include "varnholt/service/network_errors.h"

namespace varnholt {

bool SseParser::feed(std::string_view bytes) {
  for (const char c : bytes) {
    if (_stopped) return false;
    if (c == '\n' && _last_was_cr) {  // the LF of a CRLF pair already ended the line
      _last_was_cr = false;
      continue;
    }
    _last_was_cr = c == '\r';
    if (c == '\r' || c == '\n') {
      _stopped = !process_line(_buffer);
      _buffer.clear();
    } else {
      _buffer.push_back(c);
    }
  }
  return !_stopped;
}

bool SseParser::process_line(std::string_view line) {
  if (line.empty()) {
    if (!_has_data) {
      _type.clear();
      return true;
    }
    SseEvent event{_type.empty() ? "message" : _type, _data};
    _type.clear();
    _data.clear();
    _has_data = false;
    return _receive(std::move(event));
  }
  if (line.front() == ':') return true;
  const auto colon = line.find(':');
  const std::string_view field = line.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "event") {
    _type = value;
  } else if (field == "data") {
    if (_has_data) _data.push_back('\n');
    _data.append(value);
    _has_data = true;
  }
  return true;
}

namespace {

// What the write callback needs; an exception of the receiver is carried out of libcurl.
struct StreamState {
  SseParser parser;
  CURL* handle = nullptr;
  long status = 0;
  bool stopped_by_receiver = false;
  std::exception_ptr failure;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<StreamState*>(user);
  if (state->status == 0) curl_easy_getinfo(state->handle, CURLINFO_RESPONSE_CODE, &state->status);
  // An error page is no event stream.
  if (state->status < 200 || state->status >= 300) return 0;
  try {
    if (!state->parser.feed(std::string_view(data, size * count))) {
      state->stopped_by_receiver = true;
      return 0;
    }
  } catch (...) {
    state->failure = std::current_exception();
    return 0;
  }
  return size * count;
}

[[noreturn]] void throw_curl_error(CURLcode code, const char* detail) {
  const std::string message = fmt::format("{}{}{}", curl_easy_strerror(code), *detail ? ": " : "", detail);
  throw_common_curl_error(code, message);
  throw ConnectionError(message);
}

}  // namespace

void read_server_sent_events(const SseRequest& request, const SseEventReceiver& receive) {
  CurlEasy curl(curl_easy_init());
  if (!curl) throw ConnectionError("Failed to create an HTTP connection");
  CurlSlist headers;
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
    if (!extended) throw ConnectionError("Failed to build request headers");
    headers.release();
    headers.reset(extended);
  }
  const std::string accept = "Accept: text/event-stream";
  curl_slist* with_accept = curl_slist_append(headers.get(), accept.c_str());
  if (with_accept) {
    headers.release();
    headers.reset(with_accept);
  }

  CURL* handle = curl.get();
  StreamState state{SseParser(receive), handle, 0, false, nullptr};
  char error_buffer[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, request.timeout_seconds);
  // A stream may stay open for long; what is bounded is the silence between bytes.
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, request.timeout_seconds);
  curl_easy_setopt(handle, CURLOPT_FAILONERROR, 0L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &state);
  if (request.cafile) curl_easy_setopt(handle, CURLOPT_CAINFO, request.cafile->c_str());

  const CURLcode code = curl_easy_perform(handle);
  if (state.failure) std::rethrow_exception(state.failure);
  if (state.stopped_by_receiver) return;
  long status = state.status;
  if (status == 0) curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (status != 0 && (status < 200 || status >= 300)) throw HttpProtocolError(fmt::format("HTTP status {}", status));
  if (code != CURLE_OK) throw_curl_error(code, error_buffer);
}

}  // namespace varnholt
