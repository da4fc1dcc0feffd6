/*
 * Reads selected fields of a compressed note record, decompressing only as far as needed to find
 * them. DecompressedStream pulls compressed pieces from a callback and decodes them into a small
 * window; HeaderReader walks the Thrift fields on top of it, keeping the wanted ones and skipping
 * the others by their type. The walk stops once the fields it waits for are present, or at the
 * stop byte. Both classes only move forward, so each value must be consumed to its exact length or
 * everything after it is misread.
 */
#include "varnholt/storage/note_header.h"

#include <lzma.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "varnholt/storage/record_codec.h"

namespace varnholt {
namespace {

// Thrift binary protocol type codes.
enum : std::uint8_t {
  T_STOP = 0,
  T_BOOL = 2,
  T_BYTE = 3,
  T_DOUBLE = 4,
  T_I16 = 6,
  T_I32 = 8,
  T_I64 = 10,
  T_STRING = 11,
  T_STRUCT = 12,
  T_MAP = 13,
  T_SET = 14,
  T_LIST = 15,
};

// Field ids of the EDAM Note.
enum : std::int16_t {
  FIELD_GUID = 1,
  FIELD_TITLE = 2,
  FIELD_CREATED = 6,
  FIELD_UPDATED = 7,
  FIELD_DELETED = 8,
  FIELD_ACTIVE = 9,
  FIELD_NOTEBOOK_GUID = 11,
  FIELD_TAG_NAMES = 15,
};

// As deep as the Thrift library lets a struct nest.
constexpr int MAX_DEPTH = 64;
// Small: a header sits at the start of a record, and every byte decoded past it is wasted.
constexpr std::size_t OUTPUT_BYTES = 512;

[[noreturn]] void fail(const std::string& why) { throw RecordDecodeError("Not a valid note record: " + why); }

// The decompressed bytes of a record, pulled on demand through a small window.
class DecompressedStream {
 public:
  explicit DecompressedStream(const RecordPieces& next_piece) : _next_piece(next_piece) {
    // UINT64_MAX means no memory limit. With LZMA_CONCATENATED, streams that follow one another
    // are decoded as one, and the end is reported only after LZMA_FINISH has been passed.
    if (lzma_auto_decoder(&_lzma, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK) {
      throw RecordDecodeError("Cannot initialise the xz decoder");
    }
  }
  ~DecompressedStream() { lzma_end(&_lzma); }
  DecompressedStream(const DecompressedStream&) = delete;
  DecompressedStream& operator=(const DecompressedStream&) = delete;

  void read(void* out, std::size_t count) {
    auto* target = static_cast<char*>(out);
    while (count > 0) {
      const std::size_t step = take(count);
      std::memcpy(target, _window.data() + _position, step);
      _position += step;
      target += step;
      count -= step;
    }
  }

  void append_to(std::string& out, std::size_t count) {
    while (count > 0) {
      const std::size_t step = take(count);
      out.append(_window.data() + _position, step);
      _position += step;
      count -= step;
    }
  }

  void skip(std::size_t count) {
    while (count > 0) {
      const std::size_t step = take(count);
      _position += step;
      count -= step;
    }
  }

 private:
  // How many of `wanted` bytes the window holds now, refilling it when empty.
  std::size_t take(std::size_t wanted) {
    // For a nonzero request the result is at least 1, as refill leaves bytes in the window or
    // throws, so the loops above always advance. A read of 700 bytes can come as 512 and then 188.
    if (_position == _filled) refill();
    return std::min(wanted, _filled - _position);
  }

  void refill() {
    _position = 0;
    _filled = 0;
    // A call to lzma_code may consume input without producing output, for example on a stream
    // header, so it is repeated until bytes appear.
    while (_filled == 0) {
      // Tested on the next round rather than when the end is reported, because the last call can
      // deliver bytes together with LZMA_STREAM_END.
      if (_finished) fail("it ends early");
      if (_lzma.avail_in == 0 && !_input_done) {
        // The next piece is requested only when the previous one is used up, since next_in points
        // into it: a piece must stay valid until the following call. An empty piece means the end
        // of the input, after which the callback is not called again.
        const std::string_view piece = _next_piece();
        _input_done = piece.empty();
        _lzma.next_in = reinterpret_cast<const std::uint8_t*>(piece.data());
        _lzma.avail_in = piece.size();
      }
      _lzma.next_out = reinterpret_cast<std::uint8_t*>(_window.data());
      _lzma.avail_out = _window.size();
      const lzma_ret status = lzma_code(&_lzma, _input_done ? LZMA_FINISH : LZMA_RUN);
      _filled = _window.size() - _lzma.avail_out;
      if (status == LZMA_STREAM_END) {
        _finished = true;
      } else if (status != LZMA_OK) {
        // A truncated record ends up here, as LZMA_BUF_ERROR, once the decoder can make no more
        // progress.
        fail("lzma code " + std::to_string(status));
      }
    }
  }

  // Held by reference, so the callback must outlive the stream.
  const RecordPieces& _next_piece;
  lzma_stream _lzma = LZMA_STREAM_INIT;
  std::array<char, OUTPUT_BYTES> _window{};
  std::size_t _position = 0;
  std::size_t _filled = 0;
  bool _input_done = false;
  bool _finished = false;
};

// Walks the Thrift binary form of a Note, keeping the header fields.
class HeaderReader {
 public:
  HeaderReader(DecompressedStream& in, bool with_tags) : _in(in), _with_tags(with_tags) {}

  NoteHeader read() {
    NoteHeader header;
    while (!complete(header)) {
      const std::uint8_t type = byte();
      // The stop byte has no field id after it, so it must be recognised before the id is read.
      if (type == T_STOP) break;
      const std::int16_t id = i16();
      // A false result means that nothing of the value was read, so skip starts exactly at its
      // first byte.
      if (!read_field(header, id, type)) skip(type, 0);
    }
    return header;
  }

 private:
  bool complete(const NoteHeader& header) const {
    // deleted and active are not waited for: they are filled only when they come before the last
    // awaited field, as they do in id order (8 and 9 before 11). If an awaited field is absent,
    // tagNames included when tags are wanted, the walk goes on to the stop byte.
    return header.guid && header.title && header.created && header.updated && header.notebookGuid &&
           (!_with_tags || header.tagNames);
  }

  // Reads a wanted field of the expected type; false leaves it to be skipped, as the
  // Thrift library skips a field whose type does not match.
  bool read_field(NoteHeader& header, std::int16_t id, std::uint8_t type) {
    switch (id) {
      case FIELD_GUID:
        return read_text(type, header.guid);
      case FIELD_TITLE:
        return read_text(type, header.title);
      case FIELD_NOTEBOOK_GUID:
        return read_text(type, header.notebookGuid);
      case FIELD_CREATED:
        return read_time(type, header.created);
      case FIELD_UPDATED:
        return read_time(type, header.updated);
      case FIELD_DELETED:
        return read_time(type, header.deleted);
      case FIELD_ACTIVE:
        return read_flag(type, header.active);
      case FIELD_TAG_NAMES:
        return _with_tags && read_texts(type, header.tagNames);
      default:
        return false;
    }
  }

  bool read_text(std::uint8_t type, std::optional<std::string>& field) {
    if (type != T_STRING) return false;
    field = text();
    return true;
  }

  bool read_time(std::uint8_t type, std::optional<std::int64_t>& field) {
    if (type != T_I64) return false;
    field = i64();
    return true;
  }

  bool read_flag(std::uint8_t type, std::optional<bool>& field) {
    if (type != T_BOOL) return false;
    field = byte() != 0;
    return true;
  }

  // Like the generated code, the elements are read as texts whatever type the list names.
  bool read_texts(std::uint8_t type, std::optional<std::vector<std::string>>& field) {
    if (type != T_LIST) return false;
    byte();
    const std::int32_t count = size();
    std::vector<std::string> texts;
    // Nothing is reserved from the count, so an inflated one in a damaged record runs into the end
    // of the data instead of a huge allocation.
    for (std::int32_t i = 0; i < count; ++i) texts.push_back(text());
    field = std::move(texts);
    return true;
  }

  void skip(std::uint8_t type, int depth) {
    // Bounds the recursion. A top-level field has depth 0 and each container adds one, so a value
    // at depth 65 is refused.
    if (depth > MAX_DEPTH) fail("it nests too deeply");
    switch (type) {
      case T_BOOL:
      case T_BYTE:
        return _in.skip(1);
      case T_I16:
        return _in.skip(2);
      case T_I32:
        return _in.skip(4);
      case T_I64:
      case T_DOUBLE:
        return _in.skip(8);
      case T_STRING:
        // The string is still decompressed, but it only passes through the window, so its length
        // costs no memory.
        return _in.skip(static_cast<std::size_t>(size()));
      case T_STRUCT:
        for (std::uint8_t field = byte(); field != T_STOP; field = byte()) {
          // The id is read only to get past it.
          i16();
          skip(field, depth + 1);
        }
        return;
      case T_MAP: {
        const std::uint8_t key = byte();
        const std::uint8_t value = byte();
        const std::int32_t count = size();
        // With a count of 0 the two type bytes are read but not examined, so an empty map passes
        // whatever they are.
        for (std::int32_t i = 0; i < count; ++i) {
          skip(key, depth + 1);
          skip(value, depth + 1);
        }
        return;
      }
      case T_SET:
      case T_LIST: {
        const std::uint8_t element = byte();
        const std::int32_t count = size();
        for (std::int32_t i = 0; i < count; ++i) skip(element, depth + 1);
        return;
      }
      default:
        // Without a known type the length of the value is unknown, and the walk cannot find the
        // next field.
        fail("unknown field type " + std::to_string(type));
    }
  }

  std::uint8_t byte() {
    std::uint8_t value = 0;
    _in.read(&value, 1);
    return value;
  }

  // At most 8 bytes, the size of the buffer. The bytes 0x00 0x0B give (0 << 8) | 11 = 11, the id
  // of the notebook GUID.
  std::uint64_t big_endian(std::size_t bytes) {
    std::array<std::uint8_t, 8> raw{};
    _in.read(raw.data(), bytes);
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) value = (value << 8) | raw[i];
    return value;
  }

  // The casts restore the sign: 0xFFFF becomes -1.
  std::int16_t i16() { return static_cast<std::int16_t>(big_endian(2)); }
  std::int64_t i64() { return static_cast<std::int64_t>(big_endian(8)); }

  // A length or element count; negative ones cannot be genuine.
  std::int32_t size() {
    const auto value = static_cast<std::int32_t>(big_endian(4));
    if (value < 0) fail("negative size");
    return value;
  }

  std::string text() {
    std::string value;
    // Appended window by window, so memory grows with the bytes that really arrive and not with
    // the stated length.
    _in.append_to(value, static_cast<std::size_t>(size()));
    return value;
  }

  DecompressedStream& _in;
  bool _with_tags;
};

}  // namespace

NoteHeader read_note_header(const RecordPieces& next_piece, bool with_tags) {
  DecompressedStream stream(next_piece);
  return HeaderReader(stream, with_tags).read();
}

NoteHeader read_note_header(std::string_view record, bool with_tags) {
  // The record is handed over as one piece, and the empty view after it marks the end; without the
  // flag the same bytes would be fed in again as a further stream. An empty record counts as the
  // end at once and leads to RecordDecodeError.
  bool given = false;
  const RecordPieces whole = [&]() -> std::string_view {
    if (given) return {};
    given = true;
    return record;
  };
  return read_note_header(whole, with_tags);
}

}  // namespace varnholt
