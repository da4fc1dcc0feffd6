/*
 * Runs a background thread that accepts connections, reads one request from each, records it and
 * carries out one action. The constructor opens the listener on a port the system picks and starts
 * the thread; tests then queue actions with script(), add processors with route() and read back
 * requests(). Those three lists are shared with the thread under one mutex, while the stop flag
 * and the connection counter are atomic. Queue actions before the client connects, since each is
 * taken as a connection is served.
 */
#pragma once
// A one-connection-at-a-time HTTP server on loopback for transport tests. Each
// connection takes the next scripted action (a normal Thrift reply once the script is
// used up), so tests can inject resets, truncated replies, error pages and stalls.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>
#include <thrift/TDispatchProcessor.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

namespace varnholt::testing {

enum class ServerAction {
  Respond,         // 200 with the Thrift reply
  Reset,           // read the request, then reset the connection (RST)
  CloseNoReply,    // read the request, then close without a byte
  TruncateBody,    // promise more body bytes than are sent, then close
  ErrorPage,       // 503 with an HTML page
  Stall,           // read the request and send nothing for a while
  ResetHandshake,  // TLS only: read the client's first bytes, then reset before any reply
};

struct RecordedRequest {
  std::string head;  // request line and headers, as received
  std::string body;
};

// The reply bytes of a Thrift processor for one request body.
inline std::string thrift_reply(apache::thrift::TProcessor& processor, const std::string& request) {
  using apache::thrift::transport::TMemoryBuffer;
  // COPY gives the buffer its own bytes, so the const_cast never leads to a write into the
  // caller's string.
  auto in = std::make_shared<TMemoryBuffer>(reinterpret_cast<uint8_t*>(const_cast<char*>(request.data())),
                                            static_cast<uint32_t>(request.size()), TMemoryBuffer::COPY);
  auto out = std::make_shared<TMemoryBuffer>();
  auto iprot = std::make_shared<apache::thrift::protocol::TBinaryProtocol>(in);
  auto oprot = std::make_shared<apache::thrift::protocol::TBinaryProtocol>(out);
  processor.process(iprot, oprot, nullptr);
  return out->getBufferAsString();
}

// With a certificate and key (PEM files) the server speaks TLS.
struct ServerTls {
  std::string certificate_file;
  std::string key_file;
};

class ScriptedHttpServer {
 public:
  explicit ScriptedHttpServer(std::shared_ptr<apache::thrift::TProcessor> processor,
                              std::optional<ServerTls> tls = std::nullopt)
      : _processor(std::move(processor)) {
    if (tls) {
      // OpenSSL writes to a socket the client may already have closed.
      std::signal(SIGPIPE, SIG_IGN);
      // A null `_tls` marks a plain HTTP server: url(), serve() and the connection's `ssl` pointer
      // all follow from it.
      _tls.reset(SSL_CTX_new(TLS_server_method()));
      if (SSL_CTX_use_certificate_chain_file(_tls.get(), tls->certificate_file.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(_tls.get(), tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("test server cannot load its certificate");
      }
    }
    _listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // The port stays 0, so the system picks a free one and servers in parallel test runs do not
    // collide; getsockname below reads the choice back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(_listener, 16) != 0) {
      throw std::runtime_error("test server cannot listen");
    }
    socklen_t length = sizeof(address);
    ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length);
    _port = ntohs(address.sin_port);
    // Started last, when the socket listens and every member is constructed, because serve() uses
    // them at once.
    _thread = std::thread([this] { serve(); });
  }

  ~ScriptedHttpServer() {
    _stop = true;
    // Must come before the close, as serve() still polls the listener until it sees the flag.
    // Clients should have finished or closed their connections by now: a blocking read does not
    // look at `_stop`.
    _thread.join();
    ::close(_listener);
  }

  int port() const { return _port; }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return (_tls ? "https://" : "http://") + host + ":" + std::to_string(_port) + path;
  }
  // Connections accepted so far, TLS handshakes that failed included.
  int connection_count() const { return _connections; }

  // Requests whose path begins with `prefix` go to `processor` instead of the default one.
  void route(const std::string& prefix, std::shared_ptr<apache::thrift::TProcessor> processor) {
    std::lock_guard lock(_mutex);
    _routes.emplace_back(prefix, std::move(processor));
  }

  // Replaces whatever is left of an earlier script instead of adding to it.
  void script(std::vector<ServerAction> actions) {
    std::lock_guard lock(_mutex);
    _script.assign(actions.begin(), actions.end());
  }

  // Returns a copy made under the lock, so a test can walk through it while the thread records
  // more.
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(_mutex);
    return _requests;
  }

 private:
  void serve() {
    while (!_stop) {
      pollfd ready{_listener, POLLIN, 0};
      // Waits at most 50 ms, so the stop flag is looked at even when no client connects.
      if (::poll(&ready, 1, 50) <= 0) continue;
      const int socket = ::accept(_listener, nullptr, nullptr);
      if (socket < 0) continue;
      ++_connections;
      // Has to happen before SSL_accept, which would answer the client's first bytes.
      if (_tls && take_handshake_reset()) {
        char hello[4096];
        ::recv(socket, hello, sizeof(hello), 0);
        reset(socket);
        continue;
      }
      Connection connection{socket, nullptr};
      if (_tls) {
        connection.ssl = SSL_new(_tls.get());
        SSL_set_fd(connection.ssl, socket);
        // A failed handshake uses up no script entry and records no request; only the connection
        // count shows it.
        if (SSL_accept(connection.ssl) != 1) {
          SSL_free(connection.ssl);
          ::close(socket);
          continue;
        }
      }
      handle(connection);
    }
  }

  // `ssl` is null on plain HTTP, and the read, send and close helpers choose their calls by that.
  // The struct has no destructor, so each path must release it exactly once, normally through
  // finish().
  struct Connection {
    int socket;
    SSL* ssl;
  };

  // Takes the front entry only if it is ResetHandshake; other actions stay queued for handle(),
  // which takes them once a request has been read.
  bool take_handshake_reset() {
    std::lock_guard lock(_mutex);
    if (_script.empty() || _script.front() != ServerAction::ResetHandshake) return false;
    _script.pop_front();
    return true;
  }

  // Closes with a reset (RST) instead of an orderly shutdown.
  static void reset(int socket) {
    // Lingering switched on with a timeout of zero is what turns the close below into an RST.
    linger hard{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    ::close(socket);
  }

  static ssize_t receive(const Connection& connection, char* buffer, std::size_t size) {
    if (connection.ssl) return SSL_read(connection.ssl, buffer, static_cast<int>(size));
    return ::recv(connection.socket, buffer, size, 0);
  }

  // Collects bytes until the head and the whole body are there, and returns false if the peer
  // closes or an error comes first. With a 120-byte head and a Content-Length of 30 it needs 120 +
  // 4 + 30 = 154 bytes. A missing Content-Length counts as zero.
  bool read_request(const Connection& connection, RecordedRequest& request) {
    std::string data;
    char buffer[65536];
    std::size_t header_end = std::string::npos;
    std::size_t content_length = 0;
    while (true) {
      if (header_end == std::string::npos) {
        header_end = data.find("\r\n\r\n");
        if (header_end != std::string::npos) {
          request.head = data.substr(0, header_end);
          const auto at = lower(request.head).find("content-length:");
          // Header names ignore case, so the search runs on a lowercase copy; offsets stay the
          // same, and 15 is the length of "content-length:". std::stoul skips the blank before the
          // number.
          if (at != std::string::npos) content_length = std::stoul(request.head.substr(at + 15));
        }
      }
      if (header_end != std::string::npos && data.size() >= header_end + 4 + content_length) {
        request.body = data.substr(header_end + 4, content_length);
        return true;
      }
      const ssize_t count = receive(connection, buffer, sizeof(buffer));
      if (count <= 0) return false;
      data.append(buffer, static_cast<std::size_t>(count));
    }
  }

  static std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }

  static void send_all(const Connection& connection, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      // One call may take only part of the data, hence the loop. MSG_NOSIGNAL keeps a closed peer
      // from raising SIGPIPE; SSL_write has no such flag and relies on the signal being ignored in
      // the constructor.
      const ssize_t count =
          connection.ssl ? SSL_write(connection.ssl, data.data() + sent, static_cast<int>(data.size() - sent))
                         : ::send(connection.socket, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (count <= 0) return;
      sent += static_cast<std::size_t>(count);
    }
  }

  // SSL_free leaves the descriptor from SSL_set_fd open, so the socket is closed separately. No
  // TLS shutdown alert is sent.
  static void finish(const Connection& connection) {
    if (connection.ssl) SSL_free(connection.ssl);
    ::close(connection.socket);
  }

  void handle(const Connection& connection) {
    RecordedRequest request;
    // An incomplete request is not recorded and leaves the script as it was.
    if (!read_request(connection, request)) {
      finish(connection);
      return;
    }
    ServerAction action = ServerAction::Respond;
    // The raw pointer stays valid after the lock is released, because routes are only added and
    // never removed.
    apache::thrift::TProcessor* processor = _processor.get();
    {
      std::lock_guard lock(_mutex);
      const std::string path = request.head.substr(0, request.head.find("\r\n"));
      for (const auto& [prefix, routed] : _routes) {
        // There is no break, so the last matching route wins: after "/a" and then "/a/b", a
        // request for "/a/b" goes to the second. The blank before the prefix ties it to the start
        // of the path in "POST /a/b HTTP/1.1".
        if (path.find(" " + prefix) != std::string::npos) processor = routed.get();
      }
      _requests.push_back(request);
      if (!_script.empty()) {
        action = _script.front();
        _script.pop_front();
      }
    }
    // Runs outside the lock, so tests can still call script() or requests() during a slow reply or
    // a stall.
    switch (action) {
      case ServerAction::Respond: {
        const std::string reply = thrift_reply(*processor, request.body);
        send_all(connection, "HTTP/1.1 200 OK\r\nContent-Type: application/x-thrift\r\nContent-Length: " +
                                 std::to_string(reply.size()) + "\r\nConnection: close\r\n\r\n" + reply);
        break;
      }
      case ServerAction::Reset:
      case ServerAction::ResetHandshake: {
        // Only prepares the reset; the close in finish() then sends it. ResetHandshake acts like
        // Reset on plain HTTP, where serve() does not take it earlier.
        linger hard{1, 0};
        ::setsockopt(connection.socket, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        break;
      }
      case ServerAction::CloseNoReply:
        break;
      case ServerAction::TruncateBody: {
        const std::string reply = thrift_reply(*processor, request.body);
        // Promises 100 bytes more than the reply holds, so the client is still waiting for them
        // when finish() closes the connection.
        send_all(connection, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(reply.size() + 100) +
                                 "\r\nConnection: close\r\n\r\n" + reply);
        break;
      }
      case ServerAction::ErrorPage: {
        const std::string page = "<html><body>Service Unavailable</body></html>";
        send_all(connection, "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/html\r\nContent-Length: " +
                                 std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
        break;
      }
      case ServerAction::Stall: {
        // Lasts four seconds at most, in 20 ms steps, so that the destructor can cut it short. The
        // connection then closes without a reply.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
        while (!_stop && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        break;
      }
    }
    finish(connection);
  }

  struct SslCtxFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  };

  std::shared_ptr<apache::thrift::TProcessor> _processor;
  std::unique_ptr<SSL_CTX, SslCtxFree> _tls;
  std::atomic<int> _connections{0};
  int _listener = -1;
  int _port = 0;
  std::atomic<bool> _stop{false};
  std::thread _thread;
  mutable std::mutex _mutex;
  std::deque<ServerAction> _script;
  std::vector<std::pair<std::string, std::shared_ptr<apache::thrift::TProcessor>>> _routes;
  std::vector<RecordedRequest> _requests;
};

}  // namespace varnholt::testing
