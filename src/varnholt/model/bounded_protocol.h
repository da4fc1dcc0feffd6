#pragma once
// The Thrift binary protocol for bytes that may be hostile (the service's replies, stored
// records). No length read from the input is trusted beyond what the rest of the input
// can hold, and the memory that decoded lists, sets and maps take is counted against a
// budget: an element of one byte on the wire (an empty struct) costs up to 896 bytes in
// memory, so a reply of a few megabytes could otherwise take gigabytes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TVirtualProtocol.h>

namespace varnholt {

// The largest message or record accepted: the service's largest note (200 MB with its
// resources) plus room for the rest of the message.
inline constexpr std::size_t MESSAGE_SIZE_MAX = 256 * 1024 * 1024;
// The elements of one note: at most 1,000 resources and 100 tags take about a megabyte.
inline constexpr std::size_t NOTE_ELEMENTS_MEMORY_MAX = 16 * 1024 * 1024;
// The elements of any other message: the largest lists of an account (100,000 tags)
// take about 90 MB.
inline constexpr std::size_t ELEMENTS_MEMORY_MAX = 128 * 1024 * 1024;

// How `string` fields are read.
enum class TextForm {
  as_sent,   // the bytes unchanged
  repaired,  // UTF-8 with U+FFFD for invalid sequences (`binary` fields stay raw)
};

// Throws TProtocolException (SIZE_LIMIT or INVALID_DATA, the message saying what was
// refused) before allocating for a length or element count the input cannot hold, and
// when the elements of one message or record would take more than their budget.
class BoundedBinaryProtocol
    : public apache::thrift::protocol::TVirtualProtocol<
          BoundedBinaryProtocol, apache::thrift::protocol::TBinaryProtocolT<apache::thrift::transport::TTransport>> {
 public:
  // `remaining` tells how many bytes of the input are left unread; `memory_max` is the
  // budget of the first message or record.
  BoundedBinaryProtocol(std::shared_ptr<apache::thrift::transport::TTransport> transport,
                        std::function<std::size_t()> remaining, TextForm text, std::size_t memory_max);

  // The budget of each message read from now on (each readMessageBegin renews it).
  void set_memory_max(std::size_t memory_max) { _memory_max = memory_max; }

  uint32_t readMessageBegin(std::string& name, apache::thrift::protocol::TMessageType& messageType, int32_t& seqid);
  uint32_t readString(std::string& str);
  uint32_t readBinary(std::string& str);
  uint32_t readListBegin(apache::thrift::protocol::TType& elemType, uint32_t& size);
  uint32_t readSetBegin(apache::thrift::protocol::TType& elemType, uint32_t& size);
  uint32_t readMapBegin(apache::thrift::protocol::TType& keyType, apache::thrift::protocol::TType& valType,
                        uint32_t& size);

 private:
  // The length field of a string or binary, checked against the rest of the input.
  int32_t _read_length();
  // Checks that `count` items of the given types fit in the rest of the input and in
  // what is left of the budget, which they then use; `node` is the memory each item
  // takes besides its values (the tree node of a set or map entry).
  void _take_items(int64_t count, std::initializer_list<apache::thrift::protocol::TType> item_types,
                   std::size_t node);
  // The header of a list or set, whose items take `node` bytes each besides their values.
  uint32_t _read_sequence_begin(apache::thrift::protocol::TType& elemType, uint32_t& size, std::size_t node);

  std::function<std::size_t()> _remaining;
  TextForm _text;
  std::size_t _memory_max;
  std::size_t _memory_left;
};

}  // namespace varnholt
