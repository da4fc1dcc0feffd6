/*
 * Moves attachment bodies between a decoded note and a list keyed by MD5, and chooses the form in
 * which a body is stored. Taking and restoring walk the same resource parts through for_each_part,
 * and the bodyHash left in an emptied part is the key that brings its body back. The compressed
 * flag from store_body must be kept with the bytes, since load_body relies on it alone.
 */
#include "varnholt/storage/note_bodies.h"

#include <openssl/evp.h>

#include <algorithm>

#include "Types_types.h"
#include "varnholt/common/ascii_util.h"
#include "varnholt/storage/record_codec.h"

namespace varnholt {
namespace {

namespace edam = evernote::edam;

// What a sample must save for the whole body to be compressed.
constexpr std::size_t SAMPLE_BYTES = 256 * 1024;
constexpr double SAVING_MIN = 1.0 / 8;

// Calls `visit` with each body-carrying part of every resource of the note.
template <typename Visit>
void for_each_part(edam::Note& note, Visit&& visit) {
  for (edam::Resource& resource : note.resources) {
    if (resource.__isset.data) visit(resource.data);
    if (resource.__isset.recognition) visit(resource.recognition);
    if (resource.__isset.alternateData) visit(resource.alternateData);
  }
}

}  // namespace

std::string md5_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  return lower_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::vector<NoteBody> take_note_bodies(edam::Note& note) {
  std::vector<NoteBody> bodies;
  for_each_part(note, [&](edam::Data& data) {
    if (!data.__isset.body || !data.__isset.bodyHash) return;
    const std::string hash = md5_hex(data.body);
    if (lower_hex(data.bodyHash) != hash) return;
    const bool known = std::any_of(bodies.begin(), bodies.end(), [&](const NoteBody& b) { return b.hash == hash; });
    // A duplicate is emptied too: two parts with the same bytes give one entry here, and restoring
    // fills both from it.
    if (!known) bodies.push_back({hash, std::move(data.body)});
    data.body.clear();
    data.__isset.body = false;
  });
  return bodies;
}

bool restore_note_bodies(edam::Note& note, const std::vector<NoteBody>& bodies) {
  bool complete = true;
  for_each_part(note, [&](edam::Data& data) {
    // A part with neither body nor bodyHash does not count as missing; taking never empties such a
    // part.
    if (data.__isset.body || !data.__isset.bodyHash) return;
    const std::string hash = lower_hex(data.bodyHash);
    const auto body = std::find_if(bodies.begin(), bodies.end(), [&](const NoteBody& b) { return b.hash == hash; });
    if (body == bodies.end()) {
      complete = false;
      return;
    }
    // Copied rather than moved, since several parts may name the same hash.
    data.__set_body(body->bytes);
  });
  return complete;
}

StoredBody store_body(std::string_view bytes) {
  const std::string_view sample = bytes.substr(0, SAMPLE_BYTES);
  std::string compressed = compress_quickly(sample);
  // A full sample of 262144 bytes may compress to at most 229376; one byte more and the body is
  // stored as it is.
  if (static_cast<double>(compressed.size()) > static_cast<double>(sample.size()) * (1 - SAVING_MIN)) {
    return {std::string(bytes), false};
  }
  // Up to SAMPLE_BYTES the sample is the whole body, and its compressed form is used directly.
  if (sample.size() < bytes.size()) compressed = compress_quickly(bytes);
  // The sample speaks only for the start of the body, so the whole may still fail to shrink.
  if (compressed.size() >= bytes.size()) return {std::string(bytes), false};
  return {std::move(compressed), true};
}

std::string load_body(std::string_view stored, bool compressed) {
  return compressed ? decompress_record(stored) : std::string(stored);
}

}  // namespace varnholt
