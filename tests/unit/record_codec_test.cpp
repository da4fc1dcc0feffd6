#include "varnholt/storage/record_codec.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "Types_types.h"
#include "varnholt/model/bounded_protocol.h"
#include "varnholt/storage/encoder_memory.h"

namespace varnholt {
namespace {

// Runs the encoder `stream` was set up as over `data` to its end.
std::string encoded(lzma_stream& stream, const std::string& data) {
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  stream.next_in = reinterpret_cast<const uint8_t*>(data.data());
  stream.avail_in = data.size();
  stream.next_out = reinterpret_cast<uint8_t*>(out.data());
  stream.avail_out = out.size();
  EXPECT_EQ(lzma_code(&stream, LZMA_FINISH), LZMA_STREAM_END);
  out.resize(out.size() - stream.avail_out);
  lzma_end(&stream);
  return out;
}

std::string lzma_alone(const std::string& data) {
  lzma_stream stream = LZMA_STREAM_INIT;
  lzma_options_lzma options;
  lzma_lzma_preset(&options, 6);
  EXPECT_EQ(lzma_alone_encoder(&stream, &options), LZMA_OK);
  return encoded(stream, data);
}

TEST(RecordCodec, WritesXzStreamsWithCrc64) {
  const std::string compressed = compress_record("hello hello hello");
  ASSERT_GE(compressed.size(), 12u);
  EXPECT_EQ(compressed.substr(0, 6), std::string("\xFD" "7zXZ\0", 6));
  // Stream flags: the check type CRC-64 is 0x04.
  EXPECT_EQ(compressed[6], '\0');
  EXPECT_EQ(compressed[7], '\x04');
  EXPECT_EQ(decompress_record(compressed), "hello hello hello");
}

TEST(RecordCodec, ReusedEncoderGivesIndependentStreams) {
  RecordEncoder encoder;
  const std::string big(200000, 'x');
  const std::string first = encoder.compress(big);
  const std::string second = encoder.compress("small");
  const std::string empty = encoder.compress("");
  EXPECT_EQ(decompress_record(first), big);
  EXPECT_EQ(decompress_record(second), "small");
  EXPECT_EQ(decompress_record(empty), "");
}

// The encoder's own working memory changes nothing in the bytes: each stream, the first
// and those of the reused encoder, is what liblzma's stream encoder makes at preset 6.
TEST(RecordCodec, StreamsAreLiblzmasPresetSixBytes) {
  std::string mixed;
  std::uint32_t state = 12345;
  for (int i = 0; i < 300000; ++i) {
    state = state * 1103515245 + 12345;
    mixed += (i / 4096) % 2 ? static_cast<char>(state >> 24) : "note text, "[i % 11];
  }
  // A fresh stream on the default allocator each time.
  const auto preset_six = [](const std::string& data) {
    lzma_stream stream = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_easy_encoder(&stream, 6, LZMA_CHECK_CRC64), LZMA_OK);
    return encoded(stream, data);
  };
  RecordEncoder encoder;
  for (const std::string& data : {mixed, std::string("short"), mixed.substr(1000, 50000)}) {
    EXPECT_EQ(encoder.compress(data), preset_six(data)) << data.size() << " bytes";
  }
}

// Blocks as large as the encoder's tables start on a 2 MB boundary; small ones are
// ordinary heap blocks. Both are usable and go back without a trace.
TEST(EncoderMemory, LargeBlocksStartOnHugePageBoundaries) {
  EncoderMemory memory;
  const lzma_allocator& allocator = *memory.allocator();
  constexpr std::size_t MB = std::size_t{1} << 20;
  for (const std::size_t bytes : {std::size_t{100}, 2 * MB, 17 * MB + 12, 64 * MB}) {
    auto* block = static_cast<unsigned char*>(allocator.alloc(allocator.opaque, 1, bytes));
    ASSERT_NE(block, nullptr) << bytes;
    if (bytes >= 2 * MB) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % (2 * MB), 0u) << bytes;
    }
    block[0] = 1;
    block[bytes - 1] = 2;
    EXPECT_EQ(block[0] + block[bytes - 1], 3);
    allocator.free(allocator.opaque, block);
  }
  EXPECT_EQ(allocator.alloc(allocator.opaque, SIZE_MAX / 2, 4), nullptr) << "an overflowing size";
  // A block still held when the memory goes is unmapped with it.
  EXPECT_NE(allocator.alloc(allocator.opaque, 1, 3 * MB), nullptr);
}

TEST(RecordCodec, ReadsLzmaAloneStreams) {
  EXPECT_EQ(decompress_record(lzma_alone("old format record")), "old format record");
}

TEST(RecordCodec, RefusesBytesThatAreNoStream) {
  const std::string valid = compress_record("payload");
  const std::string bad[] = {"", "plain text", valid.substr(0, valid.size() - 3),
                             valid.substr(0, 20) + "garbage" + valid.substr(27)};
  for (const auto& bytes : bad) EXPECT_THROW(decompress_record(bytes), RecordDecodeError);
}

TEST(RecordCodec, NoteSurvivesEncodingAndTruncatedRecordsAreRefused) {
  evernote::edam::Note note;
  note.__set_guid("g");
  note.__set_title("T");
  note.__set_content(std::string(5000, 'c'));
  note.__set_active(false);
  EXPECT_TRUE(decode_note(encode_note(note)) == note);
  const std::string serialized = serialize_note(note);
  EXPECT_THROW(deserialize_note(serialized.substr(0, serialized.size() / 2)), RecordDecodeError);
  // A length field far beyond the input is refused without allocating it.
  const std::string huge_string("\x0b\x00\x01\x7f\xff\xff\xff", 7);
  EXPECT_THROW(deserialize_note(huge_string), RecordDecodeError);
  EXPECT_THROW(decode_note(compress_record(huge_string)), RecordDecodeError);
}

// An xz stream of `size` zero bytes, compressed a megabyte at a time.
std::string xz_of_zeros(std::size_t size) {
  lzma_stream stream = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_easy_encoder(&stream, 0, LZMA_CHECK_CRC64), LZMA_OK);
  const std::string zeros(1024 * 1024, '\0');
  std::string out;
  char buffer[65536];
  lzma_ret status = LZMA_OK;
  while (status == LZMA_OK) {
    if (stream.avail_in == 0 && size > 0) {
      const std::size_t part = std::min(size, zeros.size());
      stream.next_in = reinterpret_cast<const uint8_t*>(zeros.data());
      stream.avail_in = part;
      size -= part;
    }
    stream.next_out = reinterpret_cast<uint8_t*>(buffer);
    stream.avail_out = sizeof buffer;
    status = lzma_code(&stream, size == 0 ? LZMA_FINISH : LZMA_RUN);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  EXPECT_EQ(status, LZMA_STREAM_END);
  lzma_end(&stream);
  return out;
}

std::string decode_error(const std::string& blob) {
  try {
    decompress_record(blob);
    return "";
  } catch (const RecordDecodeError& error) {
    return error.what();
  }
}

// A few hundred kilobytes can declare gigabytes: refused before anything is allocated.
TEST(RecordCodec, StreamsLargerThanTheLargestRecordAreRefused) {
  std::string alone_header("\x5d\x00\x00\x80\x00", 5);  // LZMA-alone, 8 MiB dictionary
  alone_header += std::string("\x00\x00\x00\x00\x01\x00\x00\x00", 8);  // 4 GiB
  const std::string xz_bomb = xz_of_zeros(MESSAGE_SIZE_MAX + 1);
  EXPECT_LT(xz_bomb.size(), 100000u);
  EXPECT_EQ(decode_error(alone_header + "\x00\x01\x02"),
            "Not a valid compressed record: it declares 4294967296 bytes, more than 268435456");
  EXPECT_EQ(decode_error(xz_bomb), "Not a valid compressed record: it declares 268435457 bytes, more than 268435456");
  // A damaged index is found before decoding too.
  EXPECT_EQ(decode_error(xz_bomb.substr(0, xz_bomb.size() - 20)),
            "Not a valid compressed record: its xz index cannot be read");
  EXPECT_EQ(decompress_record(xz_of_zeros(3 * 1024 * 1024)), std::string(3 * 1024 * 1024, '\0'));
}

// The resources list (field 13) of a note holding `count` empty structs.
std::string note_with_empty_resources(std::int32_t count, std::size_t present) {
  std::string bytes("\x0f\x00\x0d\x0c", 4);
  for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((count >> shift) & 0xff);
  return bytes + std::string(present, '\0') + std::string(1, '\0');
}

// An empty struct is one byte in the record and 728 bytes or more in memory.
TEST(RecordCodec, ListsBeyondTheRecordOrTheNotesBudgetAreRefused) {
  const struct {
    std::int32_t count;
    std::size_t present;
    const char* message;
  } cases[] = {
      {200000, 200000, "elements taking more than 16 MB of memory"},
      {INT32_MAX, 10, "2147483647 elements where 11 bytes are left"},
      {1000, 1000, nullptr},
  };
  for (const auto& c : cases) {
    const std::string record = note_with_empty_resources(c.count, c.present);
    if (c.message == nullptr) {
      EXPECT_EQ(deserialize_note(record).resources.size(), static_cast<std::size_t>(c.count));
      continue;
    }
    try {
      decode_note(compress_record(record));
      ADD_FAILURE() << c.message;
    } catch (const RecordDecodeError& error) {
      EXPECT_EQ(std::string(error.what()), std::string("Not a serialised note: ") + c.message);
    }
  }
}

}  // namespace
}  // namespace varnholt
