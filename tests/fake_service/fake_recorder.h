// The log of requests the fake service received, for tests to inspect.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace varnholt::fake {

struct RecordedRequest {
  uint64_t seq = 0;
  std::string method;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;  // names as the client sent them
  std::string operation;     // Thrift operation or route name
  nlohmann::json args;       // the call's arguments; passwords and secrets are masked
  std::vector<std::string> faults;
  int status = 0;
  int client_port = 0;       // the client's end of the connection: one per connection
  bool tls_resumed = false;  // the TLS connection resumed an earlier session
};

void to_json(nlohmann::json& out, const RecordedRequest& request);
void from_json(const nlohmann::json& in, RecordedRequest& request);

class RequestRecorder {
 public:
  void add(RecordedRequest request);
  // Requests with seq greater than `since`, oldest first.
  std::vector<RecordedRequest> since(uint64_t since) const;
  void clear();

 private:
  static constexpr size_t MAX_KEPT = 200000;
  mutable std::mutex _mutex;
  std::deque<RecordedRequest> _requests;
  uint64_t _next_seq = 1;
};

}  // namespace varnholt::fake
