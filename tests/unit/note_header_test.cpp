#include "varnholt/storage/note_header.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <string>
#include <vector>

#include "Types_types.h"
#include "varnholt/storage/record_codec.h"

namespace varnholt {
namespace {

namespace edam = evernote::edam;

// Bytes that xz cannot shrink, so that a record holding them is about as long.
std::string noise(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint64_t state = 88172645463325252ULL;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<char>(state);
  }
  return bytes;
}

edam::Note full_note() {
  edam::Note note;
  note.__set_guid("4a2f0c1e-guid");
  note.__set_title("Trip \xc3\xa9 plan");
  note.__set_content("<en-note>" + std::string(3000, 'c') + "</en-note>");
  note.__set_contentHash(std::string(16, '\x01'));
  note.__set_contentLength(3019);
  note.__set_created(1683158400000);
  note.__set_updated(-1000);
  note.__set_active(true);
  note.__set_updateSequenceNum(42);
  note.__set_notebookGuid("nb-1");
  note.__set_tagGuids({"t1", "t2"});
  edam::Data data;
  data.__set_body(noise(300 * 1024));
  data.__set_bodyHash(std::string(16, '\x02'));
  edam::Resource resource;
  resource.__set_data(data);
  resource.__set_mime("image/png");
  note.__set_resources({resource});
  edam::NoteAttributes attributes;
  attributes.__set_latitude(1.5);
  attributes.__set_author("me");
  note.__set_attributes(attributes);
  note.__set_tagNames({"work", "", "\xe6\x97\xa5"});
  return note;
}

// The header as the decoded note gives it.
NoteHeader expected_header(const edam::Note& note, bool with_tags) {
  NoteHeader header;
  if (note.__isset.guid) header.guid = note.guid;
  if (note.__isset.title) header.title = note.title;
  if (note.__isset.created) header.created = note.created;
  if (note.__isset.updated) header.updated = note.updated;
  if (note.__isset.deleted) header.deleted = note.deleted;
  if (note.__isset.active) header.active = note.active;
  if (note.__isset.notebookGuid) header.notebookGuid = note.notebookGuid;
  if (with_tags && note.__isset.tagNames) header.tagNames = note.tagNames;
  return header;
}

TEST(NoteHeader, MatchesTheDecodedNoteWithAndWithoutTags) {
  std::vector<edam::Note> notes;
  notes.push_back(full_note());
  edam::Note sparse;  // no times, no notebook, no tags
  sparse.__set_guid("g2");
  sparse.__set_title("");
  notes.push_back(sparse);
  edam::Note untitled = full_note();
  untitled.__isset.title = false;
  untitled.__isset.tagNames = false;
  untitled.tagNames.clear();
  notes.push_back(untitled);
  edam::Note trashed = full_note();  // in the trash since a time before 1970
  trashed.__set_deleted(-5000);
  trashed.__set_active(false);
  notes.push_back(trashed);
  notes.emplace_back();  // nothing at all

  for (const edam::Note& note : notes) {
    const std::string record = encode_note(note);
    for (const bool with_tags : {false, true}) {
      EXPECT_EQ(read_note_header(record, with_tags), expected_header(note, with_tags))
          << note.guid << " tags " << with_tags;
    }
  }
}

TEST(NoteHeader, ReadsPieceByPieceAndStopsBeforeTheResources) {
  const edam::Note note = full_note();
  const std::string record = encode_note(note);
  ASSERT_GT(record.size(), 300u * 1024);

  // One byte at a time: the same header, and only the start of the record is asked for.
  std::size_t handed_out = 0;
  const RecordPieces bytewise = [&]() -> std::string_view {
    if (handed_out == record.size()) return {};
    return std::string_view(record).substr(handed_out++, 1);
  };
  EXPECT_EQ(read_note_header(bytewise, false), expected_header(note, false));
  EXPECT_LT(handed_out, 64u * 1024);

  // The tag names lie behind the resources: asking for them reads past the resources.
  handed_out = 0;
  EXPECT_EQ(read_note_header(bytewise, true), expected_header(note, true));
  EXPECT_GT(handed_out, 300u * 1024);

  // A record cut short still gives the fields before the cut; the tags are refused.
  const std::string cut = record.substr(0, 64 * 1024);
  EXPECT_THROW(decode_note(cut), RecordDecodeError);
  EXPECT_EQ(read_note_header(cut, false), expected_header(note, false));
  EXPECT_THROW(read_note_header(cut, true), RecordDecodeError);
}

TEST(NoteHeader, ReadsLzmaAloneRecords) {
  const edam::Note note = full_note();
  const std::string serialized = serialize_note(note);
  lzma_stream stream = LZMA_STREAM_INIT;
  lzma_options_lzma options;
  lzma_lzma_preset(&options, 1);
  ASSERT_EQ(lzma_alone_encoder(&stream, &options), LZMA_OK);
  std::string record(serialized.size() + 4096, '\0');
  stream.next_in = reinterpret_cast<const uint8_t*>(serialized.data());
  stream.avail_in = serialized.size();
  stream.next_out = reinterpret_cast<uint8_t*>(record.data());
  stream.avail_out = record.size();
  ASSERT_EQ(lzma_code(&stream, LZMA_FINISH), LZMA_STREAM_END);
  record.resize(record.size() - stream.avail_out);
  lzma_end(&stream);
  EXPECT_EQ(read_note_header(record, true), expected_header(note, true));
}

// The bytes of a literal that may hold NUL characters.
template <std::size_t N>
std::string bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

TEST(NoteHeader, RefusesWhatIsNoCompressedNote) {
  const std::string valid = encode_note(full_note());
  const std::vector<std::string> bad = {
      "",
      "plain text",
      valid.substr(0, 40),
      compress_record(bytes("\x0b\x00\x01\xff\xff\xff\xff")),      // a negative length
      compress_record(bytes("\x01\x00\x01")),                      // a field type that does not exist
      compress_record(bytes("\x0b\x00\x01\x00\x00\x00\x10short")),  // ends inside a text
  };
  for (const std::string& bytes : bad) {
    EXPECT_THROW(read_note_header(bytes, true), RecordDecodeError) << bytes.size();
  }
}

}  // namespace
}  // namespace varnholt
