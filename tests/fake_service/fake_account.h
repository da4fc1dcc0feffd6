// One account of the fake service: its notebooks, notes (with attachment
// descriptions, not bodies), tags and linked notebooks, each object carrying
// the update sequence number (USN) of its last change, plus the sync-chunk
// and note views that the NoteStore serves from it.
#pragma once

#include "NoteStore_types.h"
#include "Types_types.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace varnholt::fake {

namespace edam = ::evernote::edam;

struct FakeUser {
  int32_t id = 0;
  std::string username;
  std::string email;
  std::string name;
  std::string password;
  std::string shard;
  bool two_factor = false;         // login needs a one-time code
  bool password_disabled = false;  // the account has no password (signs in elsewhere)
  bool nap_denied = false;         // getNAPAccessToken is refused
};

// An attachment; its body is regenerated from `seed` on demand unless `body` is set.
struct FakeResource {
  std::string guid;
  std::string mime;
  std::string file_name;
  uint64_t seed = 0;
  int32_t size = 0;
  std::string hash;  // raw MD5 of the body
  int16_t width = 0;
  int16_t height = 0;
  std::optional<std::string> body;
  std::string full_body() const;
};

struct FakeNote {
  std::string guid;
  std::string title;
  std::string notebook_guid;
  std::vector<std::string> tag_guids;
  int64_t created = 0;
  int64_t updated = 0;
  int64_t deleted = 0;
  bool active = true;
  int32_t usn = 0;
  std::string content;
  std::vector<FakeResource> resources;
  std::string author;
  std::string source_url;
  std::optional<int64_t> reminder_time;
};

struct FakeNotebook {
  std::string guid;
  std::string name;
  std::string stack;
  int32_t usn = 0;
  std::string share_id;    // sharedNotebookGlobalId when shared with someone
  std::string public_uri;  // set when published
  bool shared = false;     // false once the owner withdrew the share
};

struct FakeTag {
  std::string guid;
  std::string name;
  std::string parent_guid;
  int32_t usn = 0;
};

enum class ObjectKind { note, notebook, tag, linked_notebook };

// What one USN of the account refers to.
struct UsnEntry {
  ObjectKind kind = ObjectKind::note;
  std::string guid;
  bool expunged = false;
  std::string notebook_guid;  // for notes: where the note was when this USN was given
};

// Which objects a sync chunk may carry.
struct ChunkScope {
  bool notes = false;
  bool note_resources = false;
  bool note_attributes = false;
  bool notebooks = false;
  bool tags = false;
  bool linked_notebooks = false;
  bool expunged = false;
  std::optional<std::string> only_notebook;  // a linked notebook's chunk: that notebook alone
};

// How much of a note getNote returns.
struct NoteDetail {
  bool content = false;
  bool resources_data = false;
  bool resources_recognition = false;  // generated accounts have no alternate data to withhold
  bool resources = true;
  bool attributes = true;
};

class FakeAccount {
 public:
  explicit FakeAccount(FakeUser owner) : owner(std::move(owner)) {}

  // Each put gives the object a fresh USN and replaces any earlier version.
  void put_note(FakeNote note);
  void put_notebook(FakeNotebook notebook);
  void put_tag(FakeTag tag);
  void put_linked_notebook(edam::LinkedNotebook link);
  // Removes the object and records its expunge under a fresh USN; false when unknown.
  bool expunge(ObjectKind kind, const std::string& guid);
  // Raises the update count by n without changing an object.
  void advance(int32_t n) { update_count += n; }

  // The chunk of objects after `after_usn`; throws EDAMUserException for bad arguments.
  edam::SyncChunk sync_chunk(int32_t after_usn, int32_t max_entries, const ChunkScope& scope, int64_t now) const;
  // The record of a note with the requested detail (bodies are generated here).
  static edam::Note to_edam(const FakeNote& note, const NoteDetail& detail);
  static edam::Notebook to_edam(const FakeNotebook& notebook);
  static edam::Tag to_edam(const FakeTag& tag);

  // Tags attached to at least one note of the notebook.
  std::vector<edam::Tag> tags_of_notebook(const std::string& notebook_guid) const;
  const FakeNotebook* find_notebook_by_share(const std::string& key) const;

  FakeUser owner;
  int32_t update_count = 0;
  std::map<std::string, FakeNotebook> notebooks;
  std::map<std::string, FakeNote> notes;
  std::map<std::string, FakeTag> tags;
  std::map<std::string, edam::LinkedNotebook> linked;
  std::map<int32_t, UsnEntry> by_usn;

 private:
  int32_t take_usn(ObjectKind kind, const std::string& guid, int32_t old_usn, const std::string& notebook_guid);
  bool entry_in_scope(const UsnEntry& entry, const ChunkScope& scope) const;
  void add_to_chunk(edam::SyncChunk& chunk, const UsnEntry& entry, const ChunkScope& scope) const;
};

}  // namespace varnholt::fake
