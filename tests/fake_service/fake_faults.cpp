#include "fake_faults.h"

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <cstdint>
#include <random>
#include <stdexcept>

namespace varnholt::fake {

NLOHMANN_JSON_SERIALIZE_ENUM(FaultKind, {
                                            {FaultKind::connection_reset, "connection_reset"},
                                            {FaultKind::truncated_reply, "truncated_reply"},
                                            {FaultKind::reset_mid_reply, "reset_mid_reply"},
                                            {FaultKind::http_error, "http_error"},
                                            {FaultKind::invalid_utf8, "invalid_utf8"},
                                            {FaultKind::rate_limit, "rate_limit"},
                                            {FaultKind::expired_token, "expired_token"},
                                            {FaultKind::slow_reply, "slow_reply"},
                                            {FaultKind::late_reply, "late_reply"},
                                            {FaultKind::user_exception, "user_exception"},
                                            {FaultKind::system_exception, "system_exception"},
                                            {FaultKind::not_found, "not_found"},
                                            {FaultKind::huge_string_length, "huge_string_length"},
                                            {FaultKind::huge_list_length, "huge_list_length"},
                                            {FaultKind::random_bytes, "random_bytes"},
                                            {FaultKind::html_page, "html_page"},
                                            {FaultKind::endless_reply, "endless_reply"},
                                            {FaultKind::trickle_reply, "trickle_reply"},
                                        })

std::string fault_kind_name(FaultKind kind) { return nlohmann::json(kind).get<std::string>(); }

Fault make_fault(FaultKind kind, const std::string& operation, int count) {
  Fault fault;
  fault.kind = kind;
  fault.operation = operation;
  fault.count = count;
  return fault;
}

bool is_hostile_reply(FaultKind kind) {
  switch (kind) {
    case FaultKind::huge_string_length:
    case FaultKind::huge_list_length:
    case FaultKind::random_bytes:
    case FaultKind::html_page:
    case FaultKind::endless_reply:
    case FaultKind::trickle_reply:
      return true;
    default:
      return false;
  }
}

std::string crafted_thrift_reply(const Fault& fault, const std::string& operation) {
  using namespace apache::thrift::protocol;
  constexpr uint32_t CLAIMED = 0x7FFFFFFF;
  if (fault.kind == FaultKind::random_bytes) {
    std::mt19937 random(static_cast<uint32_t>(fault.error_code));
    std::string bytes(4096, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random() & 0xFF);
    return bytes;
  }
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  TBinaryProtocol out(buffer);
  out.writeMessageBegin(operation, T_REPLY, 0);
  if (fault.kind == FaultKind::huge_string_length) {
    out.writeFieldBegin("", T_STRING, 0);
    out.writeI32(static_cast<int32_t>(CLAIMED));
  } else if (operation.starts_with("list")) {
    out.writeFieldBegin("", T_LIST, 0);
    out.writeListBegin(T_STRUCT, CLAIMED);
  } else {
    // A result struct (a note for getNote) whose field 13 (a note's resources) claims the items.
    out.writeFieldBegin("", T_STRUCT, 0);
    out.writeFieldBegin("", T_LIST, 13);
    out.writeListBegin(T_STRUCT, CLAIMED);
  }
  out.writeByte(T_STOP);
  return buffer->getBufferAsString();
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
