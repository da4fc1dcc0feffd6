// Faults that tests arm on the fake service. Each fault fires on the
// requests it matches (by operation name and/or path prefix), after letting
// `skip` of them through, for `count` requests (-1: until cleared).
#pragma once

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <vector>

namespace varnholt::fake {

enum class FaultKind {
  connection_reset,  // the socket is closed with a reset before any reply
  truncated_reply,   // the reply stops halfway through its declared length
  http_error,        // an HTML error page with `http_status`
  invalid_utf8,      // text fields of the reply carry the byte 0xFF
  rate_limit,        // EDAMSystemException RATE_LIMIT_REACHED with `rate_limit_seconds`
  expired_token,     // EDAMUserException AUTH_EXPIRED for authenticationToken
  slow_reply,        // the reply is held back for `delay_ms`, then made
  late_reply,        // the reply is made at once, then held back for `delay_ms`
  user_exception,    // EDAMUserException with `error_code` and `parameter`
  system_exception,  // EDAMSystemException with `error_code` and `message`
  not_found,         // EDAMNotFoundException with `parameter` as identifier
};

struct Fault {
  FaultKind kind = FaultKind::connection_reset;
  int count = 1;
  int skip = 0;
  std::string operation;  // Thrift operation name, or the route name of other endpoints
  std::string path;       // request path prefix
  int http_status = 503;
  int delay_ms = 0;
  int rate_limit_seconds = 60;
  int error_code = 1;
  std::string parameter;
  std::string message;
};

// A fault of `kind` on `operation` (empty: every operation) for `count` requests.
Fault make_fault(FaultKind kind, const std::string& operation = "", int count = 1);

void to_json(nlohmann::json& out, const Fault& fault);
void from_json(const nlohmann::json& in, Fault& fault);
std::string fault_kind_name(FaultKind kind);

class FaultInjector {
 public:
  void add(Fault fault);
  void clear();
  std::vector<Fault> armed() const;
  // The faults that fire for this request; their counts are consumed.
  std::vector<Fault> take(const std::string& path, const std::string& operation);

 private:
  mutable std::mutex _mutex;
  std::vector<Fault> _faults;
};

}  // namespace varnholt::fake
