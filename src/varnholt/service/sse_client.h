#pragma once
// A server-sent-events reader over libcurl: one GET, events handed over as they arrive.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnholt {

// One event: its type ("message" when the server names none) and its data lines
// joined by line feeds.
struct SseEvent {
  std::string type;
  std::string data;
  bool operator==(const SseEvent&) const = default;
};

// Receives each event; returning false ends the stream and closes the connection.
using SseEventReceiver = std::function<bool(SseEvent&&)>;

// The largest event (or line) a stream may send; a batch of the task stream is far
// smaller. A line that never ends is cut off here.
inline constexpr std::size_t SSE_EVENT_SIZE_MAX = 32 * 1024 * 1024;

// Splits a byte stream into events by the server-sent-events rules (LF, CRLF or CR line
// ends, "event:" and "data:" fields, comments, a blank line dispatching the event).
class SseParser {
 public:
  explicit SseParser(SseEventReceiver receive, std::size_t event_size_max = SSE_EVENT_SIZE_MAX)
      : _receive(std::move(receive)), _event_size_max(event_size_max) {}
  // Feeds more bytes; returns false once the receiver asked to stop. Throws
  // InvalidReplyError when an unfinished line or event grows beyond the size cap.
  bool feed(std::string_view bytes);

 private:
  bool process_line(std::string_view line);

  SseEventReceiver _receive;
  std::size_t _event_size_max;
  std::string _buffer;
  bool _last_was_cr = false;
  std::string _type;
  std::string _data;
  bool _has_data = false;
  bool _stopped = false;
};

struct SseRequest {
  std::string url;
  // "Name: value" lines sent with the request.
  std::vector<std::pair<std::string, std::string>> headers;
  // Replaces the system trust store when given.
  std::optional<std::string> cafile;
  // Bounds the connection set-up, and how long the stream may stay below the transfer
  // speed floor of every service call (silent or trickling).
  long timeout_seconds = 30;
};

// Sends the GET (set up like every service transfer) and hands every event to `receive`
// until the server closes the stream or the receiver returns false. Throws the network
// errors of network_errors.h (an oversized event: InvalidReplyError); an HTTP status
// other than 2xx is an HttpProtocolError naming the URL. Does not reconnect.
void read_server_sent_events(const SseRequest& request, const SseEventReceiver& receive);

}  // namespace varnholt
