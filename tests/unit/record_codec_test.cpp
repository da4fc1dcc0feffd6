#include "varnholt/storage/record_codec.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <string>

#include "Types_types.h"

namespace varnholt {
namespace {

std::string lzma_alone(const std::string& data) {
  lzma_stream stream = LZMA_STREAM_INIT;
  lzma_options_lzma options;
  lzma_lzma_preset(&options, 6);
  EXPECT_EQ(lzma_alone_encoder(&stream, &options), LZMA_OK);
  std::string out(data.size() + 1024, '\0');
  stream.next_in = reinterpret_cast<const uint8_t*>(data.data());
  stream.avail_in = data.size();
  stream.next_out = reinterpret_cast<uint8_t*>(out.data());
  stream.avail_out = out.size();
  EXPECT_EQ(lzma_code(&stream, LZMA_FINISH), LZMA_STREAM_END);
  out.resize(out.size() - stream.avail_out);
  lzma_end(&stream);
  return out;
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

}  // namespace
}  // namespace varnholt
