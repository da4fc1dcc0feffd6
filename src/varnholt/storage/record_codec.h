#pragma once
// The byte forms of stored records: xz compression (preset 6, CRC-64), decompression
// with automatic format detection (xz and LZMA-alone), and the note serialisation
// (Thrift binary protocol). Safe to use from any thread.

#include <lzma.h>

#include <string>
#include <string_view>

#include "varnholt/common/varnholt_error.h"
#include "varnholt/storage/encoder_memory.h"

namespace evernote::edam {
class Note;
}  // namespace evernote::edam

namespace varnholt {

// A record's bytes cannot be decompressed or deserialised.
class RecordDecodeError : public VarnholtError {
 public:
  using VarnholtError::VarnholtError;
};

// An xz encoder whose working memory (about 94 MB at preset 6, its tables on huge pages)
// is kept between calls. One instance serves one thread at a time.
class RecordEncoder {
 public:
  RecordEncoder();
  ~RecordEncoder();
  RecordEncoder(const RecordEncoder&) = delete;
  RecordEncoder& operator=(const RecordEncoder&) = delete;

  // One complete xz stream holding `data`.
  std::string compress(std::string_view data);

 private:
  EncoderMemory _memory;
  lzma_stream _stream = LZMA_STREAM_INIT;
};

// Compresses with an encoder owned by the calling thread and reused by later calls.
std::string compress_record(std::string_view data);
// Compresses at xz's fastest preset (1): for large bodies, where preset 6 costs seconds
// and saves little more.
std::string compress_quickly(std::string_view data);
// Decompresses an xz or LZMA-alone stream; throws RecordDecodeError when it is not one
// or would be larger than MESSAGE_SIZE_MAX (bounded_protocol.h), the largest note.
std::string decompress_record(std::string_view data);

// The note in the Thrift binary protocol, every field included.
std::string serialize_note(const evernote::edam::Note& note);
// Throws RecordDecodeError when the bytes are not a serialised note or their lists would
// take more memory than a note's (NOTE_ELEMENTS_MEMORY_MAX).
evernote::edam::Note deserialize_note(std::string_view bytes);

// The stored form of a note: compress_record(serialize_note(note)).
std::string encode_note(const evernote::edam::Note& note);
// The note of a stored blob; throws RecordDecodeError when it cannot be decoded.
evernote::edam::Note decode_note(std::string_view blob);

}  // namespace varnholt
