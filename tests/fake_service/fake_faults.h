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
  reset_mid_reply,   // half the reply is sent, then the connection is reset
  http_error,        // an HTML error page with `http_status`
  invalid_utf8,      // text fields of the reply carry the byte 0xFF
  rate_limit,        // EDAMSystemException RATE_LIMIT_REACHED with `rate_limit_seconds`
  expired_token,     // EDAMUserException AUTH_EXPIRED for authenticationToken
  slow_reply,        // the reply is held back for `delay_ms`, then made
  late_reply,        // the reply is made at once, then held back for `delay_ms`
  user_exception,    // EDAMUserException with `error_code` and `parameter`
  system_exception,  // EDAMSystemException with `error_code` and `message`
  not_found,         // EDAMNotFoundException with `parameter` as identifier
  // Hostile replies, all with status 200:
  huge_string_length,  // a short Thrift reply whose first string claims 2^31-1 bytes
  huge_list_length,    // a short Thrift reply whose list (of the result, or of a note's resources) claims 2^31-1 items
  random_bytes,        // 4 KiB of random bytes (seeded by `error_code`)
  html_page,           // an HTML page, as a captive portal or a misrouted proxy sends it
  endless_reply,       // a body that never ends (on the task stream: a line that never ends)
  trickle_reply,       // the real reply, 2 bytes every `delay_ms` (default 1000: 2 bytes per second)
  empty_records,       // `reply_kib` KiB of empty structs: a sync chunk's notes, a note's resources, a list's items
  wrong_guid,          // getNote: a note whose GUID is `parameter` (empty: no GUID)
  usn_out_of_range,    // getFilteredSyncChunk: a chunk up to USN 5 holding a note of USN 1000000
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
  int reply_kib = 4096;
};

// A fault of `kind` on `operation` (empty: every operation) for `count` requests.
Fault make_fault(FaultKind kind, const std::string& operation = "", int count = 1);

// Whether `kind` replaces the reply's body (the hostile replies above).
bool is_hostile_reply(FaultKind kind);
// The body of a crafted reply (the hostile kinds that are no HTTP-level fault) to the
// Thrift call `operation`.
std::string crafted_thrift_reply(const Fault& fault, const std::string& operation);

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
