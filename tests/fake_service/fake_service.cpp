/*
 * Answers each service request through one funnel, serve(), which logs it, draws the armed faults
 * and either sabotages the exchange or runs the route's endpoint. Endpoints return a plain Reply
 * and report arguments through the CallContext; send() and its variants turn the Reply into a
 * response whose body the HTTP library pulls after the handler has returned. Whatever those body
 * providers need is therefore held in shared pointers. Routes are installed in the constructor,
 * start() binds and listens on a background thread, and the world, fault list and recorder are
 * shared by the worker threads.
 */
#include "fake_service.h"

#include "fake_control.h"
#include "fake_oauth.h"
#include "fake_stores.h"

#include <httplib.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdlib>
#include <shared_mutex>
#include <stdexcept>

namespace varnholt::fake {

namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TMemoryBuffer;

// Any family other than IPv4 and IPv6, such as a Unix socket, gives -1 and so matches no request's
// port.
int port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return -1;
}

// The descriptor of the request's connection, found by its two port numbers:
// the HTTP library does not hand its socket to request handlers.
int connection_socket(const httplib::Request& req) {
  if (req.ssl) return SSL_get_fd(req.ssl);
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* entry = readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    // Skips the standard streams, and also the "." and ".." entries, which atoi turns into 0.
    if (fd <= 2) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_length = sizeof(local), peer_length = sizeof(peer);
    // Plain files fail the first call and listening sockets the second. The server's connections
    // share a local port, so the remote port tells them apart; a client in the same process has
    // the two ports swapped and does not match.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) == 0 &&
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0 &&
        port_of(local) == req.local_port && port_of(peer) == req.remote_port) {
      found = fd;
      break;
    }
  }
  closedir(dir);
  return found;
}

// Drops the connection with a TCP reset. The descriptor number is pointed
// at /dev/null, so the library's own later writes and close stay harmless.
void reset_connection(const httplib::Request& req) {
  int fd = connection_socket(req);
  if (fd < 0) return;
  // Lingering with a zero timeout makes the close of the socket send a reset instead of an orderly
  // end.
  linger abort_on_close{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof(abort_on_close));
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) {
    // Replacing the descriptor closes the socket, which triggers the reset. The number stays
    // occupied throughout, so another thread cannot be handed it for a new connection while the
    // library still uses it.
    dup2(null_fd, fd);
    close(null_fd);
  }
}

// Reads just the message header to learn the operation name before faults are chosen. The buffer
// looks at the body without copying it. Unreadable input gives an empty name, and the request
// still goes on to its endpoint.
std::string thrift_operation(const std::string& body) {
  try {
    auto buffer = std::make_shared<TMemoryBuffer>(reinterpret_cast<uint8_t*>(const_cast<char*>(body.data())),
                                                  static_cast<uint32_t>(body.size()));
    TBinaryProtocol protocol(buffer);
    std::string name;
    apache::thrift::protocol::TMessageType type;
    int32_t seqid = 0;
    protocol.readMessageBegin(name, type, seqid);
    return name;
  } catch (const std::exception&) {
    return "";
  }
}

bool has(const std::vector<Fault>& faults, FaultKind kind) {
  for (const auto& f : faults) {
    if (f.kind == kind) return true;
  }
  return false;
}

// Sends a streamed reply when there are chunks, otherwise a body of fixed length. Truncation keeps
// the first half, rounded down: of 5 chunks 2 are sent, and of a single chunk none.
void send(httplib::Response& res, Reply reply, bool truncate) {
  res.status = reply.status;
  if (!reply.location.empty()) res.set_header("Location", reply.location);
  if (!reply.stream.empty()) {
    auto chunks = std::make_shared<std::vector<std::string>>(std::move(reply.stream));
    size_t limit = truncate ? chunks->size() / 2 : chunks->size();
    // The position lives outside the lambda because the library calls the provider repeatedly
    // after this function has returned.
    auto next = std::make_shared<size_t>(0);
    res.set_chunked_content_provider(reply.content_type, [chunks, limit, truncate, next](size_t, httplib::DataSink& sink) {
      if (*next < limit) {
        const auto& chunk = (*chunks)[(*next)++];
        return sink.write(chunk.data(), chunk.size());
      }
      if (truncate) return false;  // ends the stream without its last chunk
      sink.done();
      return true;
    });
    return;
  }
  auto body = std::make_shared<std::string>(std::move(reply.body));
  size_t limit = truncate ? body->size() / 2 : body->size();
  // The full size is announced even when truncating: a body of 101 bytes is declared as 101 but
  // ends after 50, so the client can notice the shortfall.
  res.set_content_provider(body->size(), reply.content_type,
                           [body, limit](size_t offset, size_t length, httplib::DataSink& sink) {
                             if (offset >= limit) return false;  // the reply stops short of its length
                             return sink.write(body->data() + offset, std::min(length, limit - offset));
                           });
}

// Sends the first half of the reply's body, lets it reach the client, then resets the
// connection: a reset in the middle of a reply.
void send_half_then_reset(httplib::Response& res, const httplib::Request& req, Reply reply) {
  // Streamed chunks are joined into one body, so this reply has a declared length even where the
  // normal one would be chunked.
  for (const auto& chunk : reply.stream) reply.body += chunk;
  res.status = reply.status;
  auto body = std::make_shared<std::string>(std::move(reply.body));
  // The provider runs after serve() has returned. It refers to the request without copying it, so
  // the request must live until the response has been written.
  res.set_content_provider(body->size(), reply.content_type,
                           [body, &req](size_t, size_t, httplib::DataSink& sink) {
                             sink.write(body->data(), body->size() / 2);
                             // A reset discards data still queued for sending; without the pause
                             // the client might see none of the first half.
                             std::this_thread::sleep_for(std::chrono::milliseconds(100));
                             reset_connection(req);
                             return false;
                           });
}

std::string error_page(int status) {
  return "<!DOCTYPE html>\n<html><head><title>" + std::to_string(status) +
         " Service Unavailable</title></head><body><h1>Service temporarily unavailable</h1>"
         "<p>The service is down for maintenance. Please try again later.</p></body></html>\n";
}

// Returns a pointer into the caller's vector, valid only while that vector is unchanged. With
// several hostile faults the first one decides the reply.
const Fault* first_hostile(const std::vector<Fault>& faults) {
  for (const auto& f : faults) {
    if (is_hostile_reply(f.kind)) return &f;
  }
  return nullptr;
}

// Answers with the hostile reply of `fault` (status 200); `real` makes the real reply.
void send_hostile(httplib::Response& res, const Fault& fault, const std::string& operation,
                  const std::function<Reply()>& real) {
  res.status = 200;
  const std::string content_type = operation == "sync_download" ? "text/event-stream" : "application/x-thrift";
  switch (fault.kind) {
    case FaultKind::html_page:
      res.set_content("<!DOCTYPE html>\n<html><head><title>Sign in</title></head><body><h1>Sign in to the network</h1>"
                      "<p>Please accept the terms of use.</p></body></html>\n",
                      "text/html; charset=utf-8");
      return;
    case FaultKind::endless_reply:
      // Runs until the client hangs up: then the write fails and the provider ends.
      res.set_chunked_content_provider(content_type, [](size_t, httplib::DataSink& sink) {
        static const std::string block(64 * 1024, 'x');
        return sink.write(block.data(), block.size());
      });
      return;
    case FaultKind::trickle_reply: {
      Reply reply = real();
      for (const auto& chunk : reply.stream) reply.body += chunk;
      res.status = reply.status;
      auto body = std::make_shared<std::string>(std::move(reply.body));
      // Each pause releases at most two bytes. With the default of 1000 ms, a body of 1000 bytes
      // takes 500 writes, or about 500 seconds.
      const auto pause = std::chrono::milliseconds(fault.delay_ms > 0 ? fault.delay_ms : 1000);
      res.set_content_provider(body->size(), reply.content_type,
                               [body, pause](size_t offset, size_t, httplib::DataSink& sink) {
                                 std::this_thread::sleep_for(pause);
                                 return sink.write(body->data() + offset, std::min<size_t>(2, body->size() - offset));
                               });
      return;
    }
    default:
      res.set_content(crafted_thrift_reply(fault, operation), content_type);
  }
}

}  // namespace

FakeService::FakeService(ServiceOptions options)
    : _options(std::move(options)), _world(std::make_unique<FakeWorld>(_options.world)),
      _oauth(std::make_unique<OAuthEndpoints>()) {
  // Either path alone selects the TLS server, so a certificate without its key fails the validity
  // check below instead of quietly serving plain HTTP.
  if (!_options.tls_cert.empty() || !_options.tls_key.empty()) {
    _server = std::make_unique<httplib::SSLServer>(_options.tls_cert.c_str(), _options.tls_key.c_str());
  } else {
    _server = std::make_unique<httplib::Server>();
  }
  if (!_server->is_valid()) throw std::runtime_error("cannot set up the server (TLS certificate or key unusable)");
  int threads = _options.threads;
  // The library takes ownership of the pool. A kept connection occupies a worker while it stays
  // open, so the thread count also limits how many clients are served at once.
  _server->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  _server->set_payload_max_length(64 * 1024 * 1024);
  _server->set_keep_alive_max_count(static_cast<size_t>(_options.keep_alive_requests));
  _server->set_keep_alive_timeout(_options.keep_alive_seconds);
  // A reply written in parts (the TLS session tickets, then the headers, then the body)
  // would otherwise wait for the client's delayed acknowledgement: 40 ms per call.
  _server->set_tcp_nodelay(true);
  install_routes();
}

// The listening thread uses the members, so it must be joined before they are destroyed. This also
// works when start() was never called.
FakeService::~FakeService() { stop(); }

// Binding happens on the calling thread, so a failure can be thrown to the caller and the chosen
// port is known before any request arrives.
int FakeService::start() {
  _port = _options.port == 0 ? _server->bind_to_any_port(_options.host)
                             : (_server->bind_to_port(_options.host, _options.port) ? _options.port : -1);
  if (_port <= 0) throw std::runtime_error("cannot listen on " + _options.host + ":" + std::to_string(_options.port));
  // The caller is held until the loop reports that it runs, so it may connect or request a stop as
  // soon as this returns.
  _thread = std::thread([this] { _server->listen_after_bind(); });
  while (!_server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return _port;
}

void FakeService::wait() {
  // The check makes a repeated wait harmless, such as the destructor's after an explicit wait().
  if (_thread.joinable()) _thread.join();
}

void FakeService::stop() {
  // The request must come first: joining a server that nobody has asked to stop would block.
  request_stop();
  wait();
}

void FakeService::request_stop() { _server->stop(); }

std::string FakeService::url() const {
  std::string scheme = _options.tls_cert.empty() ? "http" : "https";
  return scheme + "://" + _options.host + ":" + std::to_string(_port);
}

// Uses the host name the client itself used, so that URLs handed back to it are reachable from its
// side.
std::string FakeService::base_url(const httplib::Request& req) const {
  std::string host = req.get_header_value("Host");
  if (host.empty()) return url();
  // Some clients leave the port out of Host; the URL keeps the port the request came in on.
  if (host.find(':', host.find(']') == std::string::npos ? 0 : host.find(']')) == std::string::npos) {
    // For a bracketed IPv6 host the search for a port starts at the closing bracket, so the colons
    // inside do not count: "[::1]" on port 8080 becomes "[::1]:8080", while "[::1]:9000" stays as
    // it is.
    host += ":" + std::to_string(req.local_port);
  }
  return (_options.tls_cert.empty() ? "http://" : "https://") + host;
}

void FakeService::install_routes() {
  auto& s = *_server;
  s.Post("/edam/user", [this](const httplib::Request& req, httplib::Response& res) {
    serve(req, res, thrift_operation(req.body), "", [this](const auto& r, auto& ctx) { return thrift(r, ctx, true); });
  });
  // The one path segment after /edam/note/ becomes the shard: "/edam/note/s1" gives "s1".
  s.Post(R"(/edam/note/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    serve(req, res, thrift_operation(req.body), req.matches[1],
          [this](const auto& r, auto& ctx) { return thrift(r, ctx, false); });
  });
  s.Get("/sync/v1/download", [this](const httplib::Request& req, httplib::Response& res) {
    serve(req, res, "sync_download", "", [this](const auto& r, auto& ctx) { return task_stream(r, ctx); });
  });
  auto oauth_token = [this](const httplib::Request& req, httplib::Response& res) {
    // The verifier may arrive in the body, the Authorization header or the query. The name found
    // here serves fault matching and the log; token() is called the same way for both steps.
    std::string operation = req.body.find("oauth_verifier") != std::string::npos ||
                                    req.get_header_value("Authorization").find("oauth_verifier") != std::string::npos ||
                                    req.has_param("oauth_verifier")
                                ? "oauth_access_token"
                                : "oauth_request_token";
    serve(req, res, operation, "", [this](const auto& r, auto& ctx) { return _oauth->token(r, ctx); });
  };
  s.Post("/oauth", oauth_token);
  s.Get("/oauth", oauth_token);
  s.Get("/OAuth.action", [this](const httplib::Request& req, httplib::Response& res) {
    serve(req, res, "oauth_authorize", "", [this](const auto& r, auto& ctx) { return _oauth->authorize(r, ctx); });
  });
  // serve() is private to this class, so control calls do not pass through it: they meet no
  // latency or armed faults and add no entry to the request log there.
  install_control_routes(s, *this);
  auto unknown = [this](const httplib::Request& req, httplib::Response& res) {
    serve(req, res, "", "", [](const auto&, auto&) { return Reply{404, "text/plain", "Not found\n", {}, {}}; });
  };
  // The library takes the first pattern that matches, so the catch-all routes must come last.
  // Unknown paths still go through serve() and are logged, with an empty operation.
  s.Get(".*", unknown);
  s.Post(".*", unknown);
}

void FakeService::serve(const httplib::Request& req, httplib::Response& res, const std::string& operation,
                        const std::string& shard, const Endpoint& endpoint) {
  RecordedRequest record;
  record.method = req.method;
  record.path = req.path;
  auto question = req.target.find('?');
  // Cut from the raw target, so the log shows the query as the client encoded it.
  if (question != std::string::npos) record.query = req.target.substr(question + 1);
  for (const auto& [name, value] : req.headers) {
    // The library adds these four entries to the headers itself; the client did not send them.
    if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" && name != "LOCAL_PORT") {
      record.headers.emplace_back(name, value);
    }
  }
  record.operation = operation;
  record.client_port = req.remote_port;
  record.tls_resumed = req.ssl != nullptr && SSL_session_reused(req.ssl) == 1;
  if (_options.latency_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(_options.latency_ms));
  std::vector<Fault> fired = _faults.take(req.path, operation);
  for (const auto& f : fired) record.faults.push_back(fault_kind_name(f.kind));

  // A slow reply waits before the endpoint runs, so changes made meanwhile show up in the answer.
  // A late reply waits afterwards and does not show them.
  for (const auto& f : fired) {
    if (f.kind == FaultKind::slow_reply) std::this_thread::sleep_for(std::chrono::milliseconds(f.delay_ms));
  }
  if (has(fired, FaultKind::connection_reset)) {
    // Recorded before the reset: the client sees the reset at once and may count the requests
    // before this thread would go on.
    _recorder.add(std::move(record));
    reset_connection(req);
    res.status = 500;
    return;
  }
  CallContext ctx{*_world, shard, base_url(req), {}, has(fired, FaultKind::invalid_utf8)};
  Reply reply;
  // From here the faults rank: an HTTP error beats a hostile reply, and both beat the exceptions
  // and cut-off replies below. An HTTP error skips the endpoint. If several fired, the last sets
  // the status: 500 then 503 gives 503.
  if (has(fired, FaultKind::http_error)) {
    int status = 503;
    for (const auto& f : fired) {
      if (f.kind == FaultKind::http_error) status = f.http_status;
    }
    record.status = status;
    send(res, Reply{status, "text/html; charset=utf-8", error_page(status), {}, {}}, false);
  } else if (const Fault* hostile = first_hostile(fired)) {
    record.status = 200;
    send_hostile(res, *hostile, operation, [&] { return endpoint(req, ctx); });
  } else {
    // These kinds are handed to the endpoint, which has to express them in its own protocol.
    for (const auto& f : fired) {
      if (f.kind == FaultKind::rate_limit || f.kind == FaultKind::expired_token ||
          f.kind == FaultKind::user_exception || f.kind == FaultKind::system_exception ||
          f.kind == FaultKind::not_found) {
        ctx.exception_faults.push_back(f);
      }
    }
    reply = endpoint(req, ctx);
    // The reply reflects the account as it was when the request came.
    for (const auto& f : fired) {
      if (f.kind == FaultKind::late_reply) std::this_thread::sleep_for(std::chrono::milliseconds(f.delay_ms));
    }
    record.status = reply.status;
    if (has(fired, FaultKind::reset_mid_reply)) {
      send_half_then_reset(res, req, std::move(reply));
    } else {
      send(res, std::move(reply), has(fired, FaultKind::truncated_reply));
    }
  }
  // The arguments are taken only now because the endpoint fills them in. The entry is stored
  // before the handler returns, and so before the library writes the response: a client holding
  // its reply will find the request logged.
  record.args = std::move(ctx.args);
  _recorder.add(std::move(record));
}

// Runs one call from memory to memory with a handler made for this call alone, so per-call state
// stays in the context. An exception that escapes the processor, as with malformed input, becomes
// a 400.
Reply FakeService::thrift(const httplib::Request& req, CallContext& ctx, bool user_store) {
  auto input = std::make_shared<TMemoryBuffer>(reinterpret_cast<uint8_t*>(const_cast<char*>(req.body.data())),
                                               static_cast<uint32_t>(req.body.size()));
  auto output = std::make_shared<TMemoryBuffer>();
  auto in = std::make_shared<TBinaryProtocol>(input);
  auto out = std::make_shared<TBinaryProtocol>(output);
  try {
    if (user_store) {
      edam::UserStoreProcessor(std::make_shared<UserStoreHandler>(ctx)).process(in, out, nullptr);
    } else {
      edam::NoteStoreProcessor(std::make_shared<NoteStoreHandler>(ctx)).process(in, out, nullptr);
    }
  } catch (const std::exception& e) {
    return Reply{400, "text/plain", std::string("Bad Thrift request: ") + e.what() + "\n", {}, {}};
  }
  Reply reply{200, "application/x-thrift", "", {}, {}};
  output->appendBufferToString(reply.body);
  return reply;
}

Reply FakeService::task_stream(const httplib::Request& req, CallContext& ctx) {
  // Stored before any check, so rejected requests are logged with their arguments too.
  ctx.args = {{"lastConnection", req.get_param_value("lastConnection")},
              {"connectionId", req.get_param_value("connectionId")},
              {"entityFilter", req.get_param_value("entityFilter")}};
  if (int status = ctx.injected_http_status()) {
    return Reply{status, "application/json", R"({"error":"injected fault"})", {}, {}};
  }
  std::string authorization = req.get_header_value("Authorization");
  std::optional<int32_t> user;
  if (authorization.starts_with("Bearer ")) user = _world->tokens.check_jwt(authorization.substr(7), now_ms());
  if (!user) return Reply{401, "application/json", R"({"error":"invalid or expired access token"})", {}, {}};
  int64_t last_connection = 0;
  std::set<int> filter;
  try {
    last_connection = std::stoll(req.get_param_value("lastConnection"));
    auto parsed = nlohmann::json::parse(req.get_param_value("entityFilter"));
    // The filter is a JSON array of numbers: "[1,2]" gives the set {1, 2}. A missing or
    // non-numeric lastConnection throws as well and ends in the same 400.
    for (const auto& type : parsed) filter.insert(type.get<int>());
  } catch (const std::exception&) {
    return Reply{400, "application/json", R"({"error":"bad lastConnection or entityFilter"})", {}, {}};
  }
  std::vector<StreamEvent> events;
  {
    // Held while the events are collected, since other workers may change the tasks; formatting
    // works on the copies after release.
    std::unique_lock lock(_world->mutex);
    // Tasks belong to the main account; anybody else has none.
    TaskStore none;
    TaskStore& store = *user == _world->main_user ? _world->tasks : none;
    events = store.stream(last_connection, filter, req.get_param_value("connectionId"), _options.events_per_batch);
  }
  Reply reply{200, "text/event-stream", "", {}, {}};
  // One chunk per event means a truncated stream breaks between events: of 5, the first 2 arrive
  // whole. Without events the stream is empty and send() answers with an empty body.
  for (const auto& event : events) reply.stream.push_back(format_events({event}));
  return reply;
}

}  // namespace varnholt::fake
