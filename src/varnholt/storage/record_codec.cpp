#include "varnholt/storage/record_codec.h"

#include <thrift/TConfiguration.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "Types_types.h"
#include "varnholt/model/bounded_protocol.h"

namespace varnholt {
namespace {

using apache::thrift::TConfiguration;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TMemoryBuffer;

constexpr std::size_t OUTPUT_STEP = 64 * 1024;
// The xz index of a record: a few dozen bytes; more is no record of this program's.
constexpr std::uint64_t INDEX_MEMORY_MAX = 1024 * 1024;

// Feeds `input` through an initialised stream until LZMA_STREAM_END; returns the status
// that ended the run (LZMA_STREAM_END on success). The output never grows beyond
// `output_max` bytes: a stream with more to write ends with LZMA_BUF_ERROR there.
lzma_ret run_stream(lzma_stream& stream, std::string_view input, std::string& output, std::size_t output_max) {
  stream.next_in = reinterpret_cast<const std::uint8_t*>(input.data());
  stream.avail_in = input.size();
  std::size_t used = 0;
  while (true) {
    if (output.size() - used < OUTPUT_STEP && output.size() < output_max) {
      output.resize(std::min(output_max, used + OUTPUT_STEP + output.size() / 2));
    }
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

// The uncompressed size that the index of an xz stream declares; nullopt when the
// index cannot be read.
std::optional<std::uint64_t> xz_declared_size(std::string_view data) {
  lzma_stream stream = LZMA_STREAM_INIT;
  lzma_index* index = nullptr;
  if (lzma_file_info_decoder(&stream, &index, INDEX_MEMORY_MAX, data.size()) != LZMA_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<const std::uint8_t*>(data.data());
  stream.avail_in = data.size();
  lzma_ret status = LZMA_OK;
  while ((status = lzma_code(&stream, LZMA_RUN)) == LZMA_OK || status == LZMA_SEEK_NEEDED) {
    if (status == LZMA_SEEK_NEEDED) {
      if (stream.seek_pos > data.size()) break;
      stream.next_in = reinterpret_cast<const std::uint8_t*>(data.data()) + stream.seek_pos;
      stream.avail_in = data.size() - stream.seek_pos;
    } else if (stream.avail_in == 0) {
      break;
    }
  }
  lzma_end(&stream);
  std::optional<std::uint64_t> size;
  if (status == LZMA_STREAM_END && index != nullptr) size = lzma_index_uncompressed_size(index);
  lzma_index_end(index, nullptr);
  return size;
}

// The most bytes `data` may decompress to: what its xz index or LZMA-alone header
// declares, or MESSAGE_SIZE_MAX where nothing is declared. Throws RecordDecodeError for
// a declared size beyond MESSAGE_SIZE_MAX or an unreadable xz index, before anything is
// allocated for it.
std::size_t decompressed_size_max(std::string_view data) {
  static constexpr std::string_view XZ_MAGIC("\xFD" "7zXZ\0", 6);
  std::optional<std::uint64_t> declared;
  if (data.starts_with(XZ_MAGIC)) {
    // Every complete xz stream ends with its index; without it the stream is damaged.
    declared = xz_declared_size(data);
    if (!declared) throw RecordDecodeError("Not a valid compressed record: its xz index cannot be read");
  } else if (data.size() >= 13) {
    // LZMA-alone: properties (1 byte), dictionary size (4), uncompressed size (8, little-endian).
    std::uint64_t size = 0;
    for (int i = 12; i >= 5; --i) size = size << 8 | static_cast<std::uint8_t>(data[i]);
    if (size != UINT64_MAX) declared = size;
  }
  if (declared && *declared > MESSAGE_SIZE_MAX) {
    throw RecordDecodeError(fmt::format("Not a valid compressed record: it declares {} bytes, more than {}",
                                        *declared, MESSAGE_SIZE_MAX));
  }
  return declared ? static_cast<std::size_t>(*declared) : MESSAGE_SIZE_MAX;
}

// Thrift's default message limit (100 MB) is below the size of the largest notes.
std::shared_ptr<TConfiguration> unlimited_configuration() {
  return std::make_shared<TConfiguration>(INT_MAX);
}

}  // namespace

RecordEncoder::RecordEncoder() { _stream.allocator = _memory.allocator(); }

RecordEncoder::~RecordEncoder() { lzma_end(&_stream); }

std::string RecordEncoder::compress(std::string_view data) {
  // Re-initialising an existing stream keeps its allocations when the settings match.
  if (lzma_easy_encoder(&_stream, 6, LZMA_CHECK_CRC64) != LZMA_OK) {
    throw VarnholtError("Cannot initialise the xz encoder");
  }
  std::string output;
  const lzma_ret status = run_stream(_stream, data, output, lzma_stream_buffer_bound(data.size()));
  if (status != LZMA_STREAM_END) throw VarnholtError("xz compression failed (code " + std::to_string(status) + ")");
  return output;
}

std::string compress_record(std::string_view data) {
  thread_local RecordEncoder encoder;
  return encoder.compress(data);
}

std::string compress_quickly(std::string_view data) {
  std::string output(lzma_stream_buffer_bound(data.size()), '\0');
  std::size_t used = 0;
  const lzma_ret status =
      lzma_easy_buffer_encode(1, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()),
                              data.size(), reinterpret_cast<std::uint8_t*>(output.data()), &used, output.size());
  if (status != LZMA_OK) throw VarnholtError("xz compression failed (code " + std::to_string(status) + ")");
  output.resize(used);
  return output;
}

std::string decompress_record(std::string_view data) {
  const std::size_t size_max = decompressed_size_max(data);
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_auto_decoder(&stream, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK) {
    throw VarnholtError("Cannot initialise the xz decoder");
  }
  std::string output;
  const lzma_ret status = run_stream(stream, data, output, size_max);
  lzma_end(&stream);
  if (status == LZMA_BUF_ERROR && output.size() == size_max) {
    throw RecordDecodeError(fmt::format("Not a valid compressed record: it decompresses to more than {} bytes",
                                        size_max));
  }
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
  const TMemoryBuffer* input = buffer.get();  // the protocol keeps the buffer alive
  BoundedBinaryProtocol protocol(
      buffer, [input] { return input->available_read(); }, TextForm::as_sent, NOTE_ELEMENTS_MEMORY_MAX);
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
