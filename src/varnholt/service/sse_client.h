#pragma once
// A server-sent-events reader over libcurl: one GET, events handed over as they arrive.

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

// Splits a byte stream into events by the server-sent-events rules (LF, CRLF or CR line
// ends, "event:" and "data:" fields, comments, a blank line dispatching the event).
class SseParser {
 public:
  explicit SseParser(SseEventReceiver receive) : _receive(std::move(receive)) {}
  // Feeds more bytes; returns false once the receiver asked to stop.
  bool feed(std::string_view bytes);

 private:
  bool process_line(std::string_view line);

  SseEventReceiver _receive;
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
  // Bounds the connection set-up and every wait for further data.
  long timeout_seconds = 30;
};

// Sends the GET and hands every event to `receive` until the server closes the stream or
// the receiver returns false. Throws the network errors of network_errors.h; an HTTP
// status other than 2xx is an HttpProtocolError. Does not reconnect.
void read_server_sent_events(const SseRequest& request, const SseEventReceiver& receive);

}  // namespace varnholt
