/*
 * Reads Thrift binary data while checking each length and element count against the unread input
 * before anything is allocated for it. The virtual calls of Thrift's generated code reach these
 * methods through TVirtualProtocol, and other fields are read by the base class. Strings pass
 * through one length check; lists, sets and maps pass through one check that also charges a memory
 * budget. That budget is shared by the containers of a message, nested ones included, and is
 * renewed when the next message begins.
 */
#include "varnholt/model/bounded_protocol.h"

#include <algorithm>
#include <climits>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <thrift/protocol/TProtocolException.h>

#include "Types_types.h"
#include "varnholt/common/utf8_util.h"

namespace varnholt {
namespace {

using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;

// The largest struct that the service's lists hold; the protocol does not know which
// struct a list holds, so each struct element is counted at this size.
constexpr std::size_t STRUCT_ELEMENT_MEMORY =
    std::max({sizeof(evernote::edam::Note), sizeof(evernote::edam::Resource), sizeof(evernote::edam::Notebook),
              sizeof(evernote::edam::LinkedNotebook), sizeof(evernote::edam::SharedNote), sizeof(evernote::edam::Tag)});
// A tree node's own pointers and colour, besides its value.
constexpr std::size_t TREE_NODE_MEMORY = 32;

struct ItemSize {
  int64_t wire;         // the fewest bytes one item takes in the input; -1 for an unknown type
  std::size_t memory;   // what one decoded item takes in a container
};

ItemSize item_size(TType type) {
  switch (type) {
    case apache::thrift::protocol::T_BOOL:
    case apache::thrift::protocol::T_BYTE:
      return {1, 8};
    case apache::thrift::protocol::T_STRUCT:
      return {1, STRUCT_ELEMENT_MEMORY};  // a struct is at least its stop byte
    case apache::thrift::protocol::T_I16:
      return {2, 8};
    case apache::thrift::protocol::T_I32:
      return {4, 8};
    case apache::thrift::protocol::T_STRING:
      // The four bytes are the length field, all that an empty string takes. The memory is that of
      // the string object alone; its text is bounded when the string itself is read.
      return {4, sizeof(std::string)};
    case apache::thrift::protocol::T_I64:
    case apache::thrift::protocol::T_DOUBLE:
      return {8, 8};
    case apache::thrift::protocol::T_LIST:
    case apache::thrift::protocol::T_SET:
      // One byte of element type and four of count. Only the container object is charged here, as
      // its own elements are charged when its header is read.
      return {5, sizeof(std::set<std::string>)};
    case apache::thrift::protocol::T_MAP:
      // Two type bytes, for key and value, and four of count.
      return {6, sizeof(std::map<std::string, std::string>)};
    default:
      return {-1, 0};
  }
}

[[noreturn]] void refuse(const std::string& what) {
  throw TProtocolException(TProtocolException::SIZE_LIMIT, what);
}

}  // namespace

// The budget starts full, so that a bare record, read without a message header, has one as well.
BoundedBinaryProtocol::BoundedBinaryProtocol(std::shared_ptr<apache::thrift::transport::TTransport> transport,
                                             std::function<std::size_t()> remaining, TextForm text,
                                             std::size_t memory_max)
    : TVirtualProtocol(std::move(transport)),
      _remaining(std::move(remaining)),
      _text(text),
      _memory_max(memory_max),
      _memory_left(memory_max) {}

uint32_t BoundedBinaryProtocol::readMessageBegin(std::string& name, TMessageType& messageType, int32_t& seqid) {
  _memory_left = _memory_max;
  // The base reads the method name itself: bound it by the input before it allocates.
  string_limit_ = static_cast<int32_t>(std::min<std::size_t>(_remaining(), INT32_MAX));
  const uint32_t size = TBinaryProtocolT::readMessageBegin(name, messageType, seqid);
  // Zero means no limit in the base class. Later strings are checked against the input that is
  // left at that point, not against this older figure.
  string_limit_ = 0;
  return size;
}

int32_t BoundedBinaryProtocol::_read_length() {
  int32_t length = 0;
  readI32(length);
  // Asked after the length field has been read, so the four bytes of the field are no longer part
  // of what is left.
  const std::size_t left = _remaining();
  // The negative case is tested first, since the cast would turn it into a huge number.
  if (length < 0 || static_cast<std::size_t>(length) > left) {
    refuse(fmt::format("a length of {} bytes where {} are left", length, left));
  }
  return length;
}

uint32_t BoundedBinaryProtocol::readString(std::string& str) {
  // The 4 stands for the length field. The size returned is that of the bytes read, so it stays
  // right when the repair below changes the length of the text.
  const uint32_t size = 4 + readStringBody(str, _read_length());
  if (_text == TextForm::repaired) str = repair_utf8(str);
  return size;
}

uint32_t BoundedBinaryProtocol::readBinary(std::string& str) { return 4 + readStringBody(str, _read_length()); }

// For a map of 10 entries from I32 to I64, an entry takes 4 + 8 = 12 bytes of input and 32 + 8 + 8
// = 48 of memory, so 120 bytes must be left unread and 480 are taken from the budget.
void BoundedBinaryProtocol::_take_items(int64_t count, std::initializer_list<TType> item_types, std::size_t node) {
  int64_t wire = 0;
  std::size_t memory = node;
  for (const TType type : item_types) {
    const ItemSize size = item_size(type);
    // An empty container may carry any type byte, because no element of that type will be read.
    if (size.wire < 0 && count > 0) refuse(fmt::format("unknown element type {}", static_cast<int>(type)));
    wire += size.wire;
    memory += size.memory;
  }
  const std::size_t left = _remaining();
  // The count comes from a 32-bit field and an item is at least 16 bytes at most (two I64 values),
  // so the product cannot overflow 64 bits.
  if (count < 0 || (count > 0 && count * wire > static_cast<int64_t>(left))) {
    refuse(fmt::format("{} elements where {} bytes are left", count, left));
  }
  const std::size_t needed = static_cast<std::size_t>(count) * memory;
  if (needed > _memory_left) {
    refuse(fmt::format("elements taking more than {} MB of memory", _memory_max / (1024 * 1024)));
  }
  // Subtracted only after the comparison, so the unsigned value cannot wrap. Nothing is given back
  // when a container is dropped; the budget counts what a message has asked for in total.
  _memory_left -= needed;
}

uint32_t BoundedBinaryProtocol::_read_sequence_begin(TType& elemType, uint32_t& size, std::size_t node) {
  int8_t type = 0;
  int32_t count = 0;
  const uint32_t read = readByte(type) + readI32(count);
  elemType = static_cast<TType>(type);
  // Must come before the size is handed out, because generated code sizes its container from it.
  // It also refuses negative counts, which the cast below would turn into huge ones.
  _take_items(count, {elemType}, node);
  size = static_cast<uint32_t>(count);
  return read;
}

uint32_t BoundedBinaryProtocol::readListBegin(TType& elemType, uint32_t& size) {
  // List elements lie side by side in a vector, so they have no node of their own.
  return _read_sequence_begin(elemType, size, 0);
}

uint32_t BoundedBinaryProtocol::readSetBegin(TType& elemType, uint32_t& size) {
  return _read_sequence_begin(elemType, size, TREE_NODE_MEMORY);
}

uint32_t BoundedBinaryProtocol::readMapBegin(TType& keyType, TType& valType, uint32_t& size) {
  int8_t key = 0, value = 0;
  int32_t count = 0;
  const uint32_t read = readByte(key) + readByte(value) + readI32(count);
  keyType = static_cast<TType>(key);
  valType = static_cast<TType>(value);
  // The node is charged once for each entry, as key and value share it.
  _take_items(count, {keyType, valType}, TREE_NODE_MEMORY);
  size = static_cast<uint32_t>(count);
  return read;
}

}  // namespace varnholt
