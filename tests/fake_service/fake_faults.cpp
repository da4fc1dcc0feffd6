/*
 * Keeps the list of armed faults, picks those that a request sets off, and builds Thrift replies
 * that are malformed or carry wrong contents. Faults enter through add(), with from_json at hand
 * to build them from JSON, and take() hands out copies while using up their skip and count. Such a
 * copy can go to crafted_thrift_reply, which writes a body field by field in Thrift's binary
 * protocol or draws random bytes. The injector's methods share one list under one mutex, while the
 * reply builders keep no state.
 */
#include "fake_faults.h"

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <cstdint>
#include <random>
#include <stdexcept>

namespace varnholt::fake {

// The first entry doubles as the fallback in both directions: a string or an enum value without a
// row here converts to connection_reset. A new kind therefore needs its own row, or it would be
// written out under the wrong name.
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
                                            {FaultKind::empty_records, "empty_records"},
                                            {FaultKind::wrong_guid, "wrong_guid"},
                                            {FaultKind::usn_out_of_range, "usn_out_of_range"},
                                        })

std::string fault_kind_name(FaultKind kind) { return nlohmann::json(kind).get<std::string>(); }

Fault make_fault(FaultKind kind, const std::string& operation, int count) {
  Fault fault;
  fault.kind = kind;
  fault.operation = operation;
  fault.count = count;
  return fault;
}

// The default branch returns false without a compiler warning, so a new hostile kind has to be
// added to this list by hand.
bool is_hostile_reply(FaultKind kind) {
  switch (kind) {
    case FaultKind::huge_string_length:
    case FaultKind::huge_list_length:
    case FaultKind::random_bytes:
    case FaultKind::html_page:
    case FaultKind::endless_reply:
    case FaultKind::trickle_reply:
    case FaultKind::empty_records:
    case FaultKind::wrong_guid:
    case FaultKind::usn_out_of_range:
      return true;
    default:
      return false;
  }
}

namespace {

using namespace apache::thrift::protocol;

// The fields of a reply's result struct after its message header, then its stops.
template <typename Fields>
std::string thrift_reply(const std::string& operation, Fields&& fields) {
  // The buffer grows in memory as the protocol writes, so no socket is involved. The last stop
  // byte closes the result struct; structs nested inside it must be closed by `fields` itself.
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  TBinaryProtocol out(buffer);
  out.writeMessageBegin(operation, T_REPLY, 0);
  fields(out);
  out.writeByte(T_STOP);
  return buffer->getBufferAsString();
}

void write_string_field(TBinaryProtocol& out, int16_t id, const std::string& value) {
  // The binary protocol sends a field's type and id but not its name, so the name can stay empty.
  out.writeFieldBegin("", T_STRING, id);
  out.writeString(value);
}

void write_i32_field(TBinaryProtocol& out, int16_t id, int32_t value) {
  out.writeFieldBegin("", T_I32, id);
  out.writeI32(value);
}

// A list field of `count` empty structs (one stop byte each).
void write_empty_structs(TBinaryProtocol& out, int16_t id, int32_t count) {
  out.writeFieldBegin("", T_LIST, id);
  // The count goes out as a 32-bit number ahead of the items, and here it is honest: exactly that
  // many one-byte structs follow.
  out.writeListBegin(T_STRUCT, static_cast<uint32_t>(count));
  for (int32_t i = 0; i < count; ++i) out.writeByte(T_STOP);
}

std::string empty_records_reply(const Fault& fault, const std::string& operation) {
  // One empty struct takes one byte, so KiB times 1024 is also the item count: the default of 4096
  // gives 4194304 structs in about 4 MiB.
  const int32_t count = fault.reply_kib * 1024;
  return thrift_reply(operation, [&](TBinaryProtocol& out) {
    // For the list operations the result itself is the list, so it sits directly in field 0, the
    // slot of a Thrift call's return value. The other operations return a struct there and need
    // the extra stop byte below.
    if (operation.starts_with("list")) {
      write_empty_structs(out, 0, count);
      return;
    }
    out.writeFieldBegin("", T_STRUCT, 0);
    if (operation == "getNote") {
      write_string_field(out, 1, fault.parameter);
      write_empty_structs(out, 13, count);  // the note's resources
    } else {
      write_i32_field(out, 2, 5);  // chunkHighUSN
      write_i32_field(out, 3, 5);  // updateCount
      write_empty_structs(out, 4, count);  // the chunk's notes
    }
    out.writeByte(T_STOP);
  });
}

}  // namespace

std::string crafted_thrift_reply(const Fault& fault, const std::string& operation) {
  // The largest positive 32-bit signed value. One more would turn negative, and a reader could
  // then refuse it for its sign instead of its size.
  constexpr uint32_t CLAIMED = 0x7FFFFFFF;
  if (fault.kind == FaultKind::random_bytes) {
    // Seeding with error_code makes the bytes repeatable: the same fault yields the same 4096
    // bytes on each run.
    std::mt19937 random(static_cast<uint32_t>(fault.error_code));
    std::string bytes(4096, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random() & 0xFF);
    return bytes;
  }
  if (fault.kind == FaultKind::empty_records) return empty_records_reply(fault, operation);
  return thrift_reply(operation, [&](TBinaryProtocol& out) {
    if (fault.kind == FaultKind::huge_string_length) {
      out.writeFieldBegin("", T_STRING, 0);
      // Only the length is written and no text follows. The single stop byte added by thrift_reply
      // is all that a reader finds behind the claim of 2147483647 bytes.
      out.writeI32(static_cast<int32_t>(CLAIMED));
    } else if (fault.kind == FaultKind::wrong_guid) {
      out.writeFieldBegin("", T_STRUCT, 0);  // a note
      // An empty parameter leaves field 1 out altogether, which is different from sending an empty
      // string in it.
      if (!fault.parameter.empty()) write_string_field(out, 1, fault.parameter);
      write_string_field(out, 2, "Not the note asked for");
      out.writeByte(T_STOP);
    } else if (fault.kind == FaultKind::usn_out_of_range) {
      out.writeFieldBegin("", T_STRUCT, 0);  // a sync chunk
      write_i32_field(out, 2, 5);
      write_i32_field(out, 3, 5);
      out.writeFieldBegin("", T_LIST, 4);
      out.writeListBegin(T_STRUCT, 1);
      write_string_field(out, 1, "00000000-0000-0000-0000-00000000beef");
      write_string_field(out, 2, "From the future");
      write_i32_field(out, 10, 1000000);  // updateSequenceNum
      // This stop ends the note and the next one ends the chunk; thrift_reply adds the third,
      // which ends the result struct. The reply is thus well formed, and only its numbers
      // disagree: 5 in the chunk against 1000000 in the note.
      out.writeByte(T_STOP);
      out.writeByte(T_STOP);
    } else if (operation.starts_with("list")) {
      out.writeFieldBegin("", T_LIST, 0);
      out.writeListBegin(T_STRUCT, CLAIMED);
    } else {
      // A result struct (a note for getNote) whose field 13 (a note's resources) claims the items.
      out.writeFieldBegin("", T_STRUCT, 0);
      out.writeFieldBegin("", T_LIST, 13);
      // The items and the closing stops of the structs are left out on purpose, so the body ends
      // right after the claim. Kinds without a branch above also end up in these last two cases.
      out.writeListBegin(T_STRUCT, CLAIMED);
    }
  });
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
         {"message", f.message},
         {"reply_kib", f.reply_kib}};
}

void from_json(const nlohmann::json& in, Fault& f) {
  std::string kind = in.at("kind").get<std::string>();
  // An unknown name does not throw here but becomes the table's first kind. Converting back and
  // comparing exposes that: "typo" returns as "connection_reset", differs, and is rejected.
  f.kind = nlohmann::json(kind).get<FaultKind>();
  if (fault_kind_name(f.kind) != kind) throw std::invalid_argument("unknown fault kind: " + kind);
  // Only "kind" is required. These defaults repeat the initial values in Fault and must be changed
  // together with them, or a fault armed by JSON would differ from one built in code.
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
  f.reply_kib = in.value("reply_kib", 4096);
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
  // Returns a copy, so the caller can read it after the lock is released and changing it has no
  // effect on the armed faults.
  return _faults;
}

std::vector<Fault> FaultInjector::take(const std::string& path, const std::string& operation) {
  std::lock_guard lock(_mutex);
  std::vector<Fault> fired;
  for (auto it = _faults.begin(); it != _faults.end();) {
    // An empty operation or path matches any request, and both conditions must hold. Several
    // faults can fire on one request; they are returned in the order they were armed.
    bool matches = (it->operation.empty() || it->operation == operation) &&
                   (it->path.empty() || path.starts_with(it->path));
    if (matches && it->skip > 0) {
      --it->skip;
    } else if (matches) {
      fired.push_back(*it);
      // Only a positive count runs down, so -1 stays armed until clear(). With skip 1 and count 2,
      // the first matching request passes, the second and third fire, and the fault is erased on
      // the third. The erase already yields the next element, hence the continue past ++it.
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
