#include "varnholt/storage/record_codec.h"

#include <thrift/TConfiguration.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <climits>
#include <cstdint>
#include <memory>

#include "Types_types.h"

namespace varnholt {
namespace {

using apache::thrift::TConfiguration;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TMemoryBuffer;

constexpr std::size_t OUTPUT_STEP = 64 * 1024;

// Feeds `input` through an initialised stream until LZMA_STREAM_END; returns the status
// that ended the run (LZMA_STREAM_END on success).
lzma_ret run_stream(lzma_stream& stream, std::string_view input, std::string& output) {
  stream.next_in = reinterpret_cast<const std::uint8_t*>(input.data());
  stream.avail_in = input.size();
  std::size_t used = 0;
  while (true) {
    if (output.size() - used < OUTPUT_STEP) output.resize(used + OUTPUT_STEP + output.size() / 2);
    stream.next_out = reinterpret_cast<std::uint8_t*>(output.data() + used);
    stream.avail_out = output.size() - used;
    const lzma_ret status = lzma_code(&stream, LZMA_FINISH);
    used = output.size() - stream.avail_out;
    if (status != LZMA_OK) {
      output.resize(used);
      return status;
    }
  }
}

// Thrift's default message limit (100 MB) is below the size of the largest notes.
std::shared_ptr<TConfiguration> unlimited_configuration() {
  return std::make_shared<TConfiguration>(INT_MAX);
}

}  // namespace

RecordEncoder::RecordEncoder() = default;

RecordEncoder::~RecordEncoder() { lzma_end(&_stream); }

std::string RecordEncoder::compress(std::string_view data) {
  // Re-initialising an existing stream keeps its allocations when the settings match.
  if (lzma_easy_encoder(&_stream, 6, LZMA_CHECK_CRC64) != LZMA_OK) {
    throw VarnholtError("Cannot initialise the xz encoder");
  }
  std::string output;
  const lzma_ret status = run_stream(_stream, data, output);
  if (status != LZMA_STREAM_END) throw VarnholtError("xz compression failed (code " + std::to_string(status) + ")");
  return output;
}

std::string compress_record(std::string_view data) {
  thread_local RecordEncoder encoder;
  return encoder.compress(data);
}

std::string decompress_record(std::string_view data) {
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_auto_decoder(&stream, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK) {
    throw VarnholtError("Cannot initialise the xz decoder");
  }
  std::string output;
  const lzma_ret status = run_stream(stream, data, output);
  lzma_end(&stream);
  if (status != LZMA_STREAM_END) {
    throw RecordDecodeError("Not a valid compressed record (lzma code " + std::to_string(status) + ")");
  }
  return output;
}

std::string serialize_note(const evernote::edam::Note& note) {
  auto buffer = std::make_shared<TMemoryBuffer>(unlimited_configuration());
  TBinaryProtocol protocol(buffer);
  note.write(&protocol);
  return buffer->getBufferAsString();
}

evernote::edam::Note deserialize_note(std::string_view bytes) {
  // OBSERVE only reads the bytes; the cast satisfies the constructor's signature.
  auto buffer = std::make_shared<TMemoryBuffer>(
      reinterpret_cast<std::uint8_t*>(const_cast<char*>(bytes.data())), static_cast<std::uint32_t>(bytes.size()),
      TMemoryBuffer::OBSERVE, unlimited_configuration());
  // Lengths beyond the input cannot be genuine: refuse them before allocating.
  const auto limit = static_cast<std::int32_t>(std::min<std::size_t>(bytes.size(), INT32_MAX));
  TBinaryProtocol protocol(buffer, limit, limit, false, true);
  evernote::edam::Note note;
  try {
    note.read(&protocol);
  } catch (const apache::thrift::TException& e) {
    throw RecordDecodeError(std::string("Not a serialised note: ") + e.what());
  }
  return note;
}

std::string encode_note(const evernote::edam::Note& note) { return compress_record(serialize_note(note)); }

evernote::edam::Note decode_note(std::string_view blob) { return deserialize_note(decompress_record(blob)); }

}  // namespace varnholt
