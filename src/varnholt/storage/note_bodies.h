#pragma once
// The attachment bodies of a note kept apart from its record, keyed by their MD5, so that
// versions of a note that share an attachment store it once.

#include <string>
#include <string_view>
#include <vector>

namespace evernote::edam {
class Note;
}  // namespace evernote::edam

namespace varnholt {

// One body taken out of a note: its MD5 in lower-case hex and its bytes.
struct NoteBody {
  std::string hash;
  std::string bytes;

  bool operator==(const NoteBody&) const = default;
};

// The MD5 of `bytes` in lower-case hex.
std::string md5_hex(std::string_view bytes);

// Takes the bodies (data, recognition, alternate data) out of every resource of `note`
// and returns them, one per distinct hash. A body stays in place when the record's
// bodyHash is not its MD5: it could not be told apart when put back.
std::vector<NoteBody> take_note_bodies(evernote::edam::Note& note);

// Puts bodies back: every resource part without a body whose bodyHash is the hash of one
// of `bodies` gets it. Returns false when a part without a body names a hash that
// `bodies` lacks.
bool restore_note_bodies(evernote::edam::Note& note, const std::vector<NoteBody>& bodies);

// The stored form of a body: an xz stream when that saves at least an eighth of it (a
// sample decides, so already compressed files cost little), else the bytes as they are.
struct StoredBody {
  std::string bytes;
  bool compressed = false;
};
StoredBody store_body(std::string_view bytes);
// Throws RecordDecodeError when a compressed body cannot be decompressed.
std::string load_body(std::string_view stored, bool compressed);

}  // namespace varnholt
