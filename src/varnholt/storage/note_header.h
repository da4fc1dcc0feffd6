#pragma once
// The few fields of a stored note that listings, plans and signatures need, read from
// the start of its compressed record without decoding the record whole: the record is
// decompressed piece by piece and the Thrift fields are walked, skipping the others.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnholt {

// Fields of the EDAM Note; each absent when the record does not carry it. `deleted` and
// `active` are read on the way to the notebook GUID, which the service writes after them.
struct NoteHeader {
  std::optional<std::string> guid;
  std::optional<std::string> title;
  std::optional<std::int64_t> created;
  std::optional<std::int64_t> updated;
  // When the note went to the trash, and whether it is outside it.
  std::optional<std::int64_t> deleted;
  std::optional<bool> active;
  std::optional<std::string> notebookGuid;
  // Read only when asked for (it comes after the resources).
  std::optional<std::vector<std::string>> tagNames;

  bool operator==(const NoteHeader&) const = default;
};

// Hands out the next piece of a record's bytes; an empty piece ends the record.
using RecordPieces = std::function<std::string_view()>;

// The header of a compressed record (xz or LZMA-alone) given piece by piece. Reading
// stops as soon as the wanted fields are known; with `with_tags` the tag names are
// wanted too, which costs reading past the resources. Memory stays small whatever the
// record's size. Throws RecordDecodeError when the bytes are no compressed note (a fault
// beyond the point where reading stopped goes unnoticed).
NoteHeader read_note_header(const RecordPieces& next_piece, bool with_tags);

// The same over a record held whole.
NoteHeader read_note_header(std::string_view record, bool with_tags);

}  // namespace varnholt
