// The fake note service: an HTTP(S) server on loopback that serves the
// UserStore and NoteStore (Thrift binary over POST), the OAuth endpoints, the
// task event stream and a control API (/__control/...) for tests. It can run
// in-process (this class) or as the `varnholt-fake-service` executable.
#pragma once

#include "fake_faults.h"
#include "fake_http.h"
#include "fake_recorder.h"
#include "fake_world.h"

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace varnholt::fake {

class OAuthEndpoints;
struct CallContext;

struct ServiceOptions {
  std::string host = "127.0.0.1";
  int port = 0;          // 0: any free port
  std::string tls_cert;  // PEM files; both set: serve HTTPS
  std::string tls_key;
  WorldOptions world;
  int threads = 64;
  size_t events_per_batch = 100;  // items per "sync" event of the task stream
  int latency_ms = 0;             // every service reply is held back this long, as a distant network would
  int keep_alive_seconds = 5;     // a kept connection idle this long is closed
  int keep_alive_requests = 1000; // a connection is closed after this many requests (the last says so)
};

class FakeService {
 public:
  explicit FakeService(ServiceOptions options);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Binds and serves on a background thread; returns the port. Throws when binding fails.
  int start();
  // Blocks until the server stops (stop(), or POST /__control/shutdown).
  void wait();
  void stop();
  // Asks the server to stop without waiting; safe from any thread.
  void request_stop();
  // "http(s)://host:port".
  std::string url() const;
  FakeWorld& world() { return *_world; }
  FaultInjector& faults() { return _faults; }
  RequestRecorder& recorder() { return _recorder; }

 private:
  using Endpoint = std::function<Reply(const httplib::Request&, CallContext&)>;
  void install_routes();
  // Applies the armed faults, runs the endpoint, sends its reply and records the exchange.
  void serve(const httplib::Request& req, httplib::Response& res, const std::string& operation,
             const std::string& shard, const Endpoint& endpoint);
  Reply thrift(const httplib::Request& req, CallContext& ctx, bool user_store);
  Reply task_stream(const httplib::Request& req, CallContext& ctx);
  std::string base_url(const httplib::Request& req) const;

  ServiceOptions _options;
  std::unique_ptr<FakeWorld> _world;
  FaultInjector _faults;
  RequestRecorder _recorder;
  std::unique_ptr<OAuthEndpoints> _oauth;
  std::unique_ptr<httplib::Server> _server;
  std::thread _thread;
  int _port = 0;
};

}  // namespace varnholt::fake
