/*
 * Drives SseParser with literal text, and read_server_sent_events against an httplib server on the
 * loopback address. The parser tests feed a stream whole or in pieces and check the events handed
 * to a receiver, whose bool result says whether to go on. The network tests set a handler on an
 * SseServer, point an SseRequest at its port and check what the receiver got or which exception
 * came out. Handlers run on the server's threads, so what they capture by reference has to outlive
 * the request.
 */
#include "varnholt/service/sse_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "varnholt/service/network_errors.h"

namespace varnholt {
namespace {

// One parser takes the pieces in order, so a line or event begun in one piece can end in the next.
// There is no call for the end of input: text without a closing blank line yields no event.
std::vector<SseEvent> parse_all(const std::vector<std::string>& pieces) {
  std::vector<SseEvent> events;
  SseParser parser([&](SseEvent&& event) {
    events.push_back(std::move(event));
    return true;
  });
  for (const auto& piece : pieces) parser.feed(piece);
  return events;
}

TEST(SseParser, FieldsLineEndsAndSplitInput) {
  // The rules behind this list: an event without a name is a "message", two data lines are joined
  // by a line feed, and a bare "data" line still gives an event with empty data.
  const std::vector<SseEvent> expected{{"sync", "[1,2]"}, {"message", "a\nb"}, {"close", ""}};
  // The same stream with LF, CRLF, CR and mixed line ends. The last one is cut inside a field name
  // and between CR and LF: "nc\r" followed by "\ndata" must count as one line end, or a blank line
  // would part the name "sync" from its data.
  const std::vector<std::vector<std::string>> inputs{
      {"event: sync\ndata: [1,2]\n\ndata:a\ndata: b\n\n: comment\nevent:close\ndata\n\n"},
      {"event: sync\r\ndata: [1,2]\r\n\r\ndata:a\r\ndata: b\r\n\r\n:c\r\nevent:close\r\ndata\r\n\r\n"},
      {"event: sync\rdata: [1,2]\r\rdata:a\rdata: b\r\revent:close\rdata\r\r"},
      {"event: sy", "nc\r", "\ndata: [1,", "2]\r\n", "\r", "\ndata:a\ndata: b\n", "\nevent:close\ndata\n\n"},
  };
  for (const auto& input : inputs) EXPECT_EQ(parse_all(input), expected) << input[0];
}

TEST(SseParser, EventWithoutDataIsDroppedAndIncompleteEventIsNotDispatched) {
  // The dropped "ping" must not pass its name on, so x arrives as a "message". The last block has
  // data but no blank line after it.
  EXPECT_EQ(parse_all({"event: ping\n\ndata: x\n\nid: 4\nretry: 10\ndata: tail"}),
            (std::vector<SseEvent>{{"message", "x"}}));
}

TEST(SseParser, ReceiverStops) {
  int seen = 0;
  // The first event gives 1 < 2 and goes on, the second gives 2 < 2 and stops. The third is never
  // delivered although it came in the same piece.
  SseParser parser([&](SseEvent&&) { return ++seen < 2; });
  EXPECT_FALSE(parser.feed("data: 1\n\ndata: 2\n\ndata: 3\n\n"));
  EXPECT_EQ(seen, 2);
}

TEST(SseParser, ALineOrEventBeyondTheCapIsAnError) {
  // With a cap of 64, the first input is one line of 100 characters without an end. The second has
  // lines of 46 and 66 characters: the first still fits, and the event goes over with the second.
  for (const std::string& input : {std::string(100, 'x'), "data: " + std::string(40, 'a') + "\ndata: " + std::string(60, 'b')}) {
    int seen = 0;
    SseParser parser([&](SseEvent&&) { return ++seen > 0; }, 64);
    EXPECT_TRUE(parser.feed("data: small\n\n"));
    EXPECT_THROW(parser.feed(input), InvalidReplyError) << input;
    EXPECT_EQ(seen, 1);
  }
}

// A loopback server whose handler a test sets.
class SseServer {
 public:
  // The port is bound before the thread starts, so url() has it as soon as the constructor
  // returns. Waiting for is_running keeps a short test from calling stop() before the listen loop
  // has begun.
  SseServer() {
    _port = _server.bind_to_any_port("127.0.0.1");
    _thread = std::thread([this] { _server.listen_after_bind(); });
    while (!_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes listen_after_bind return, and only then can the join end.
  ~SseServer() {
    _server.stop();
    _thread.join();
  }
  httplib::Server& server() { return _server; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(_port) + path; }

 private:
  httplib::Server _server;
  int _port = 0;
  std::thread _thread;
};

TEST(ReadServerSentEvents, SendsHeadersAndRawQueryAndReadsEvents) {
  SseServer sse;
  std::string target, auth, agent;
  sse.server().Get("/sync/v1/download", [&](const httplib::Request& request, httplib::Response& response) {
    target = request.target;
    auth = request.get_header_value("Authorization");
    agent = request.get_header_value("User-Agent");
    response.set_content("event: connection\ndata: {\"connectionId\":\"c\"}\n\nevent: close\ndata: {}\n\n",
                         "text/event-stream");
  });
  SseRequest request;
  // The brackets and the comma are not percent-encoded, and the server must see them that way: a
  // client that encodes the query again would send %5B15%2C16%5D.
  request.url = sse.url("/sync/v1/download?lastConnection=0&connectionId=x&entityFilter=[15,16]");
  request.headers = {{"Authorization", "Bearer j"}, {"User-Agent", "ua"}};
  std::vector<SseEvent> events;
  read_server_sent_events(request, [&](SseEvent&& event) {
    events.push_back(std::move(event));
    return true;
  });
  EXPECT_EQ(target, "/sync/v1/download?lastConnection=0&connectionId=x&entityFilter=[15,16]");
  EXPECT_EQ(auth, "Bearer j");
  EXPECT_EQ(agent, "ua");
  EXPECT_EQ(events, (std::vector<SseEvent>{{"connection", "{\"connectionId\":\"c\"}"}, {"close", "{}"}}));
}

TEST(ReadServerSentEvents, StopsWhenReceiverSaysSoOnAnEndlessStream) {
  SseServer sse;
  sse.server().Get("/stream", [](const httplib::Request&, httplib::Response& response) {
    // The provider never ends the stream itself, so the read returns only because the receiver
    // answers false at the third event.
    response.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
      const std::string event = "data: tick\n\n";
      sink.write(event.data(), event.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return true;
    });
  });
  SseRequest request;
  request.url = sse.url("/stream");
  int seen = 0;
  read_server_sent_events(request, [&](SseEvent&&) { return ++seen < 3; });
  EXPECT_EQ(seen, 3);
}

TEST(ReadServerSentEvents, ErrorsBecomeNetworkErrors) {
  SseServer sse;
  sse.server().Get("/denied", [](const httplib::Request&, httplib::Response& response) {
    response.status = 401;
    // The body is a complete event, so a count of 0 shows that the body of an error reply does not
    // reach the receiver.
    response.set_content("data: not an event\n\n", "text/event-stream");
  });
  SseRequest request;
  request.url = sse.url("/denied");
  int seen = 0;
  EXPECT_THROW(read_server_sent_events(request, [&](SseEvent&&) { return ++seen > 0; }), HttpProtocolError);
  EXPECT_EQ(seen, 0);

  request.url = "http://127.0.0.1:1/closed";  // nothing listens on port 1
  EXPECT_THROW(read_server_sent_events(request, [](SseEvent&&) { return true; }), ConnectionError);
}

TEST(ReadServerSentEvents, AnEndlessLineAndATrickleEndWithClearErrors) {
  SseServer sse;
  sse.server().Get("/endless", [](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
      // Blocks without a line end make one line that grows past the 32 MiB of the message after
      // 512 blocks.
      static const std::string block(64 * 1024, 'x');
      return sink.write(block.data(), block.size());
    });
  });
  sse.server().Get("/trickle", [](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
      // A byte every 500 ms is more frequent than the timeout of 1 second, so a limit on the
      // silence between two bytes would not end this read.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      return sink.write(": ", 1);
    });
  });
  SseRequest request;
  request.url = sse.url("/endless");
  try {
    read_server_sent_events(request, [](SseEvent&&) { return true; });
    ADD_FAILURE() << "no error";
  } catch (const InvalidReplyError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Invalid event stream: an event longer than 32 MiB (" + sse.url("/endless") + ")");
  }
  request.url = sse.url("/trickle");
  request.timeout_seconds = 1;
  EXPECT_THROW(read_server_sent_events(request, [](SseEvent&&) { return true; }), NetworkTimeoutError);
}

TEST(ReadServerSentEvents, ReceiverFailurePropagates) {
  SseServer sse;
  sse.server().Get("/s", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("data: 1\n\n", "text/event-stream");
  });
  SseRequest request;
  request.url = sse.url("/s");
  // The return type is written out because a lambda that only throws would be deduced as void. The
  // receiver's own error must keep its type and not turn into a network error.
  EXPECT_THROW(read_server_sent_events(request, [](SseEvent&&) -> bool { throw std::logic_error("db"); }),
               std::logic_error);
}

}  // namespace
}  // namespace varnholt
