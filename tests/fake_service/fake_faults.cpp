#include "fake_faults.h"

#include <stdexcept>

namespace varnholt::fake {

NLOHMANN_JSON_SERIALIZE_ENUM(FaultKind, {
                                            {FaultKind::connection_reset, "connection_reset"},
                                            {FaultKind::truncated_reply, "truncated_reply"},
                                            {FaultKind::http_error, "http_error"},
                                            {FaultKind::invalid_utf8, "invalid_utf8"},
                                            {FaultKind::rate_limit, "rate_limit"},
                                            {FaultKind::expired_token, "expired_token"},
                                            {FaultKind::slow_reply, "slow_reply"},
                                            {FaultKind::late_reply, "late_reply"},
                                            {FaultKind::user_exception, "user_exception"},
                                            {FaultKind::system_exception, "system_exception"},
                                            {FaultKind::not_found, "not_found"},
                                        })

std::string fault_kind_name(FaultKind kind) { return nlohmann::json(kind).get<std::string>(); }

Fault make_fault(FaultKind kind, const std::string& operation, int count) {
  Fault fault;
  fault.kind = kind;
  fault.operation = operation;
  fault.count = count;
  return fault;
}

void to_json(nlohmann::json& out, const Fault& f) {
  out = {{"kind", f.kind},
         {"count", f.count},
         {"skip", f.skip},
         {"operation", f.operation},
         {"path", f.path},
         {"http_status", f.http_status},
         {"delay_ms", f.delay_ms},
         {"rate_limit_seconds", f.rate_limit_seconds},
         {"error_code", f.error_code},
         {"parameter", f.parameter},
         {"message", f.message}};
}

void from_json(const nlohmann::json& in, Fault& f) {
  std::string kind = in.at("kind").get<std::string>();
  f.kind = nlohmann::json(kind).get<FaultKind>();
  if (fault_kind_name(f.kind) != kind) throw std::invalid_argument("unknown fault kind: " + kind);
  f.count = in.value("count", 1);
  f.skip = in.value("skip", 0);
  f.operation = in.value("operation", "");
  f.path = in.value("path", "");
  f.http_status = in.value("http_status", 503);
  f.delay_ms = in.value("delay_ms", 0);
  f.rate_limit_seconds = in.value("rate_limit_seconds", 60);
  f.error_code = in.value("error_code", 1);
  f.parameter = in.value("parameter", "");
  f.message = in.value("message", "");
}

void FaultInjector::add(Fault fault) {
  std::lock_guard lock(_mutex);
  _faults.push_back(std::move(fault));
}

void FaultInjector::clear() {
  std::lock_guard lock(_mutex);
  _faults.clear();
}

std::vector<Fault> FaultInjector::armed() const {
  std::lock_guard lock(_mutex);
  return _faults;
}

std::vector<Fault> FaultInjector::take(const std::string& path, const std::string& operation) {
  std::lock_guard lock(_mutex);
  std::vector<Fault> fired;
  for (auto it = _faults.begin(); it != _faults.end();) {
    bool matches = (it->operation.empty() || it->operation == operation) &&
                   (it->path.empty() || path.starts_with(it->path));
    if (matches && it->skip > 0) {
      --it->skip;
    } else if (matches) {
      fired.push_back(*it);
      if (it->count > 0 && --it->count == 0) {
        it = _faults.erase(it);
        continue;
      }
    }
    ++it;
  }
  return fired;
}

}  // namespace varnholt::fake
