/*
 * Reads one GET response as a stream of events. libcurl passes each chunk to on_data, which feeds
 * the parser; the parser keeps unfinished lines and events between chunks and calls the receiver
 * at a blank line that ends an event. A receiver's refusal, an exception or a non-2xx status
 * aborts the transfer from inside on_data, and read_server_sent_events then decides which outcome
 * to report.
 */
#include "varnholt/service/sse_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <exception>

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
    // Remembered across calls because a chunk may end between CR and LF: "data: a\r" followed by
    // "\n" must count as one line end, not as a blank line that dispatches the event early.
    _last_was_cr = c == '\r';
    if (c == '\r' || c == '\n') {
      _stopped = !process_line(_buffer);
      _buffer.clear();
    } else {
      // The unfinished line and the data gathered so far share the cap: with a cap of 10 and 4
      // bytes of data, the seventh character of a line throws.
      if (_buffer.size() + _data.size() >= _event_size_max) {
        throw InvalidReplyError(
            fmt::format("Invalid event stream: an event longer than {} MiB", _event_size_max / (1024 * 1024)));
      }
      _buffer.push_back(c);
    }
  }
  return !_stopped;
}

bool SseParser::process_line(std::string_view line) {
  if (line.empty()) {
    // A flag rather than _data.empty(), because a bare "data" line makes an event with empty data,
    // while a blank line without one only drops the type.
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
  const CurlTransfer& transfer;
  long status = 0;
  bool stopped_by_receiver = false;
  std::exception_ptr failure;
};

// Returning 0 makes libcurl abort the transfer. Exceptions are stored because they must not unwind
// through C code.
size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<StreamState*>(user);
  if (state->status == 0) state->status = state->transfer.status();
  // An error page is no event stream.
  if (state->status < 200 || state->status >= 300) return 0;
  try {
    if (!state->parser.feed(std::string_view(data, size * count))) {
      state->stopped_by_receiver = true;
      return 0;
    }
  } catch (const InvalidReplyError& error) {
    state->failure = std::make_exception_ptr(
        InvalidReplyError(fmt::format("{} ({})", error.what(), state->transfer.url().display())));
    return 0;
  } catch (...) {
    state->failure = std::current_exception();
    return 0;
  }
  return size * count;
}

}  // namespace

void read_server_sent_events(const SseRequest& request, const SseEventReceiver& receive) {
  const HttpTimeouts limits{request.timeout_seconds, default_http_timeouts().low_speed_bytes, request.timeout_seconds};
  CurlTransfer transfer(parse_http_url(request.url), TransferOptions{request.cafile, limits, nullptr});
  for (const auto& [name, value] : request.headers) transfer.add_header(name + ": " + value);
  transfer.add_header("Accept: text/event-stream");

  StreamState state{SseParser(receive), transfer, 0, false, nullptr};
  CURL* handle = transfer.handle();
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_FAILONERROR, 0L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &state);

  const CURLcode code = transfer.perform();
  // An abort by on_data also makes perform() return an error code, so the stored exception and the
  // receiver's stop are looked at before that code.
  if (state.failure) std::rethrow_exception(state.failure);
  if (state.stopped_by_receiver) return;
  // on_data does not run for a reply without a body, so the status may still have to be read here.
  const long status = state.status != 0 ? state.status : transfer.status();
  if (status != 0 && (status < 200 || status >= 300)) {
    throw HttpProtocolError(fmt::format("HTTP status {} from {}", status, transfer.url().display()));
  }
  if (code != CURLE_OK) transfer.raise(code);
}

}  // namespace varnholt
