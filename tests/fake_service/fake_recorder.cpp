/*
 * Keeps a mutex-guarded log of requests, capped in length, and converts its entries to and from
 * JSON. Adding an entry stamps it with the next sequence number; a reader passes the last number
 * it saw and gets copies of whatever came later.
 */
#include "fake_recorder.h"

namespace varnholt::fake {

void to_json(nlohmann::json& out, const RecordedRequest& r) {
  nlohmann::json headers = nlohmann::json::array();
  // An array of pairs, unlike an object, keeps repeated header names and their order.
  for (const auto& [name, value] : r.headers) headers.push_back({name, value});
  out = {{"seq", r.seq},           {"method", r.method},   {"path", r.path},      {"query", r.query},
         {"headers", headers},     {"operation", r.operation}, {"args", r.args}, {"faults", r.faults},
         {"status", r.status},     {"client_port", r.client_port}, {"tls_resumed", r.tls_resumed}};
}

void from_json(const nlohmann::json& in, RecordedRequest& r) {
  r.seq = in.at("seq").get<uint64_t>();
  r.method = in.at("method").get<std::string>();
  r.path = in.at("path").get<std::string>();
  r.query = in.at("query").get<std::string>();
  r.headers.clear();
  for (const auto& h : in.at("headers")) r.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
  r.operation = in.at("operation").get<std::string>();
  r.args = in.at("args");
  r.faults = in.at("faults").get<std::vector<std::string>>();
  r.status = in.at("status").get<int>();
  r.client_port = in.at("client_port").get<int>();
  r.tls_resumed = in.at("tls_resumed").get<bool>();
}

void RequestRecorder::add(RecordedRequest request) {
  std::lock_guard lock(_mutex);
  // Numbered under the lock, so queue order and number order agree. Numbers start at 1, so
  // since(0) returns every entry still kept.
  request.seq = _next_seq++;
  _requests.push_back(std::move(request));
  if (_requests.size() > MAX_KEPT) _requests.pop_front();
}

std::vector<RecordedRequest> RequestRecorder::since(uint64_t since) const {
  std::lock_guard lock(_mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : _requests) {
    if (r.seq > since) out.push_back(r);
  }
  return out;
}

void RequestRecorder::clear() {
  std::lock_guard lock(_mutex);
  // The counter runs on, so a position saved before clearing stays usable.
  _requests.clear();
}

}  // namespace varnholt::fake
