/*
 * Keeps an account's notes, notebooks, tags and linked notebooks in memory and serves them as sync
 * chunks in order of update sequence number (USN). Each put or expunge calls take_usn, which
 * raises update_count and moves the object's entry in by_usn to the new number. sync_chunk walks
 * that index from the client's last number, filters entries by scope and reads the objects from
 * their maps by guid. Maps and index must therefore change together: a live entry without its
 * object makes the lookup throw.
 */
#include "fake_account.h"

#include "Errors_types.h"
#include "fake_content.h"

namespace varnholt::fake {

// Without a stored body, the bytes are made from seed, size and mime on each call, so a large
// resource need not be held in memory.
std::string FakeResource::full_body() const { return body ? *body : make_body(seed, static_cast<size_t>(size), mime); }

// An old_usn of 0 means the object is new. Otherwise its former entry is erased, so a guid is
// listed once, at its latest change: with update_count 7 and a note at 3, entry 3 goes and entry 8
// is added. Numbers are not reused, which leaves gaps in by_usn.
int32_t FakeAccount::take_usn(ObjectKind kind, const std::string& guid, int32_t old_usn,
                              const std::string& notebook_guid) {
  if (old_usn) by_usn.erase(old_usn);
  int32_t usn = ++update_count;
  by_usn[usn] = UsnEntry{kind, guid, false, notebook_guid};
  return usn;
}

// Adds or replaces by guid. The usn in the argument is ignored; the old one is read from the
// stored note, so this lookup must come before the overwrite.
void FakeAccount::put_note(FakeNote note) {
  auto old = notes.find(note.guid);
  note.usn = take_usn(ObjectKind::note, note.guid, old == notes.end() ? 0 : old->second.usn, note.notebook_guid);
  notes[note.guid] = std::move(note);
}

void FakeAccount::put_notebook(FakeNotebook notebook) {
  auto old = notebooks.find(notebook.guid);
  // The notebook's own guid also serves as the entry's notebook guid, so a scope limited to one
  // notebook still includes the record of that notebook.
  notebook.usn = take_usn(ObjectKind::notebook, notebook.guid, old == notebooks.end() ? 0 : old->second.usn,
                          notebook.guid);
  notebooks[notebook.guid] = std::move(notebook);
}

void FakeAccount::put_tag(FakeTag tag) {
  auto old = tags.find(tag.guid);
  // A tag belongs to no notebook, so its entry carries an empty notebook guid and drops out when
  // the scope names one.
  tag.usn = take_usn(ObjectKind::tag, tag.guid, old == tags.end() ? 0 : old->second.usn, "");
  tags[tag.guid] = std::move(tag);
}

void FakeAccount::put_linked_notebook(edam::LinkedNotebook link) {
  auto old = linked.find(link.guid);
  link.__set_updateSequenceNum(take_usn(ObjectKind::linked_notebook, link.guid,
                                        old == linked.end() ? 0 : old->second.updateSequenceNum, ""));
  linked[link.guid] = std::move(link);
}

// Removes the object and leaves an expunged entry under a new USN, so clients that already passed
// the old number still learn of it. An unknown guid returns false and uses up no number. Only the
// named object goes: notes of an expunged notebook keep their own entries.
bool FakeAccount::expunge(ObjectKind kind, const std::string& guid) {
  int32_t old_usn = 0;
  std::string notebook_guid;
  switch (kind) {
    case ObjectKind::note: {
      auto it = notes.find(guid);
      if (it == notes.end()) return false;
      old_usn = it->second.usn;
      // Copied before the erase invalidates the iterator; the expunged entry needs it to pass the
      // only_notebook filter.
      notebook_guid = it->second.notebook_guid;
      notes.erase(it);
      break;
    }
    case ObjectKind::notebook: {
      auto it = notebooks.find(guid);
      if (it == notebooks.end()) return false;
      old_usn = it->second.usn;
      notebook_guid = guid;
      notebooks.erase(it);
      break;
    }
    case ObjectKind::tag: {
      auto it = tags.find(guid);
      if (it == tags.end()) return false;
      old_usn = it->second.usn;
      tags.erase(it);
      break;
    }
    case ObjectKind::linked_notebook: {
      auto it = linked.find(guid);
      if (it == linked.end()) return false;
      old_usn = it->second.updateSequenceNum;
      linked.erase(it);
      break;
    }
  }
  take_usn(kind, guid, old_usn, notebook_guid);
  // take_usn has just stored its entry under update_count, so this marks the new entry. Nothing
  // may raise the counter between the two lines.
  by_usn[update_count].expunged = true;
  return true;
}

namespace {

edam::EDAMUserException bad_data(const std::string& parameter) {
  edam::EDAMUserException e;
  e.__set_errorCode(edam::EDAMErrorCode::BAD_DATA_FORMAT);
  e.__set_parameter(parameter);
  return e;
}

}  // namespace

// An expunged entry needs two flags, scope.expunged and the flag of its kind: with expunged true
// and notes false, a deleted note is still left out.
bool FakeAccount::entry_in_scope(const UsnEntry& entry, const ChunkScope& scope) const {
  if (entry.expunged && !scope.expunged) return false;
  if (scope.only_notebook && entry.notebook_guid != *scope.only_notebook) return false;
  switch (entry.kind) {
    case ObjectKind::note: return scope.notes;
    case ObjectKind::notebook: return scope.notebooks;
    case ObjectKind::tag: return scope.tags;
    case ObjectKind::linked_notebook: return scope.linked_notebooks;
  }
  return false;
}

void FakeAccount::add_to_chunk(edam::SyncChunk& chunk, const UsnEntry& entry, const ChunkScope& scope) const {
  // Must come before the lookups below: an expunged object has left its map, and at() would throw.
  // The lists are filled directly, not through setters, so each __isset flag is set by hand;
  // without it Thrift would not send the list.
  if (entry.expunged) {
    switch (entry.kind) {
      case ObjectKind::note: chunk.expungedNotes.push_back(entry.guid); chunk.__isset.expungedNotes = true; break;
      case ObjectKind::notebook:
        chunk.expungedNotebooks.push_back(entry.guid);
        chunk.__isset.expungedNotebooks = true;
        break;
      case ObjectKind::linked_notebook:
        chunk.expungedLinkedNotebooks.push_back(entry.guid);
        chunk.__isset.expungedLinkedNotebooks = true;
        break;
      case ObjectKind::tag: break;  // the chunk record has no expunged-tag list
    }
    return;
  }
  switch (entry.kind) {
    case ObjectKind::note: {
      NoteDetail detail;
      detail.resources = scope.note_resources;
      detail.attributes = scope.note_attributes;
      chunk.notes.push_back(to_edam(notes.at(entry.guid), detail));
      chunk.__isset.notes = true;
      break;
    }
    case ObjectKind::notebook:
      chunk.notebooks.push_back(to_edam(notebooks.at(entry.guid)));
      chunk.__isset.notebooks = true;
      break;
    case ObjectKind::linked_notebook:
      chunk.linkedNotebooks.push_back(linked.at(entry.guid));
      chunk.__isset.linkedNotebooks = true;
      break;
    case ObjectKind::tag: break;  // tags are not carried by this chunk record
  }
}

// Returns up to max_entries entries in scope with a USN above after_usn. Example: update_count 12,
// matches at 6, 9 and 11, after_usn 5 and max_entries 2 give 6 and 9 with high mark 9; the next
// call, from 9, gives 11 and high mark 12.
edam::SyncChunk FakeAccount::sync_chunk(int32_t after_usn, int32_t max_entries, const ChunkScope& scope,
                                        int64_t now) const {
  if (max_entries < 1) throw bad_data("maxEntries");
  if (after_usn < 0) throw bad_data("afterUSN");
  edam::SyncChunk chunk;
  chunk.__set_currentTime(now);
  chunk.__set_updateCount(update_count);
  std::optional<int32_t> high;
  int32_t count = 0;
  bool full = false;
  // upper_bound starts strictly after after_usn, so a client that passes back the last high mark
  // does not get that entry twice.
  for (auto it = by_usn.upper_bound(after_usn); it != by_usn.end(); ++it) {
    high = it->first;
    if (!entry_in_scope(it->second, scope)) continue;
    add_to_chunk(chunk, it->second, scope);
    // Counts entries, not objects written: a tag in scope uses a place although add_to_chunk
    // writes nothing for it.
    if (++count == max_entries) {
      full = true;
      break;
    }
  }
  // Objects outside the filter and bare count increases still move the
  // high-water mark, so a client always reaches updateCount.
  if (!full && after_usn < update_count) high = update_count;
  // Stays unset when after_usn has already reached update_count, as there is nothing newer to move
  // to.
  if (high) chunk.__set_chunkHighUSN(*high);
  return chunk;
}

namespace {

// A null body gives a record with hash and size alone. Otherwise the string is moved out, and the
// caller must not rely on its contents afterwards.
edam::Data make_data(const std::string& hash, int32_t size, std::string* body) {
  edam::Data data;
  data.__set_bodyHash(hash);
  data.__set_size(size);
  if (body) {
    data.body = std::move(*body);
    data.__isset.body = true;
  }
  return data;
}

edam::Resource resource_to_edam(const FakeResource& r, const FakeNote& note, const NoteDetail& detail) {
  edam::Resource out;
  out.__set_guid(r.guid);
  out.__set_noteGuid(note.guid);
  out.__set_mime(r.mime);
  out.__set_active(true);
  out.__set_updateSequenceNum(note.usn);
  // A width of 0 stands for no dimensions, and the height is then left out too.
  if (r.width) {
    out.__set_width(r.width);
    out.__set_height(r.height);
  }
  // The body is built only on request, since full_body may have to generate it; hash and size are
  // sent either way.
  std::string body = detail.resources_data ? r.full_body() : std::string();
  out.__set_data(make_data(r.hash, r.size, detail.resources_data ? &body : nullptr));
  if (r.mime.starts_with("image/")) {
    std::string reco = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<recoIndex docType=\"picture\" objType=\"image\" "
                       "objID=\"" + to_hex(r.hash) + "\" engineVersion=\"7.0.24.1\" recoType=\"service\" "
                       "lang=\"en\" objWidth=\"" + std::to_string(r.width) + "\" objHeight=\"" +
                       std::to_string(r.height) + "\"><item x=\"1\" y=\"2\" w=\"30\" h=\"10\"><t w=\"87\">" +
                       note.title.substr(0, 16) + "</t></item></recoIndex>";
    // Hash and size are computed as arguments, before make_data runs and moves the text out
    // through the pointer.
    out.__set_recognition(make_data(md5(reco), static_cast<int32_t>(reco.size()),
                                    detail.resources_recognition ? &reco : nullptr));
  }
  edam::ResourceAttributes attributes;
  attributes.__set_fileName(r.file_name);
  attributes.__set_attachment(!r.mime.starts_with("image/"));
  attributes.__set_timestamp(note.created);
  out.__set_attributes(attributes);
  return out;
}

}  // namespace

edam::Note FakeAccount::to_edam(const FakeNote& note, const NoteDetail& detail) {
  edam::Note out;
  out.__set_guid(note.guid);
  out.__set_title(note.title);
  if (detail.content) out.__set_content(note.content);
  // Hash and length describe the content even when the content itself is withheld, so a client can
  // compare notes without downloading them.
  out.__set_contentHash(md5(note.content));
  out.__set_contentLength(static_cast<int32_t>(note.content.size()));
  out.__set_created(note.created);
  out.__set_updated(note.updated);
  if (!note.active) out.__set_deleted(note.deleted);
  out.__set_active(note.active);
  out.__set_updateSequenceNum(note.usn);
  out.__set_notebookGuid(note.notebook_guid);
  if (!note.tag_guids.empty()) out.__set_tagGuids(note.tag_guids);
  if (detail.resources && !note.resources.empty()) {
    std::vector<edam::Resource> resources;
    for (const auto& r : note.resources) resources.push_back(resource_to_edam(r, note, detail));
    out.__set_resources(std::move(resources));
  }
  if (detail.attributes) {
    edam::NoteAttributes attributes;
    if (!note.author.empty()) attributes.__set_author(note.author);
    if (!note.source_url.empty()) attributes.__set_sourceURL(note.source_url);
    if (note.reminder_time) {
      attributes.__set_reminderTime(*note.reminder_time);
      // The reminder time doubles as its order value, so sorting by order gives the order of time.
      attributes.__set_reminderOrder(*note.reminder_time);
    }
    attributes.__set_subjectDate(note.created);
    out.__set_attributes(attributes);
  }
  return out;
}

edam::Notebook FakeAccount::to_edam(const FakeNotebook& notebook) {
  edam::Notebook out;
  out.__set_guid(notebook.guid);
  out.__set_name(notebook.name);
  out.__set_updateSequenceNum(notebook.usn);
  if (!notebook.stack.empty()) out.__set_stack(notebook.stack);
  return out;
}

edam::Tag FakeAccount::to_edam(const FakeTag& tag) {
  edam::Tag out;
  out.__set_guid(tag.guid);
  out.__set_name(tag.name);
  if (!tag.parent_guid.empty()) out.__set_parentGuid(tag.parent_guid);
  out.__set_updateSequenceNum(tag.usn);
  return out;
}

// The map keyed by tag guid drops repeats and fixes the order: a tag on three notes of the
// notebook appears once. Guids with no stored tag are skipped.
std::vector<edam::Tag> FakeAccount::tags_of_notebook(const std::string& notebook_guid) const {
  std::map<std::string, edam::Tag> found;
  for (const auto& [guid, note] : notes) {
    if (note.notebook_guid != notebook_guid) continue;
    for (const auto& tag_guid : note.tag_guids) {
      auto tag = tags.find(tag_guid);
      if (tag != tags.end()) found.emplace(tag_guid, to_edam(tag->second));
    }
  }
  std::vector<edam::Tag> out;
  for (auto& [guid, tag] : found) out.push_back(std::move(tag));
  return out;
}

// Accepts a notebook guid, a share id or a public URI as key, and skips notebooks that are not
// shared even when the guid fits. The empty checks keep an empty key from matching a notebook that
// lacks a share id or URI. The pointer refers to the stored notebook, so it must not be used after
// that notebook is expunged.
const FakeNotebook* FakeAccount::find_notebook_by_share(const std::string& key) const {
  for (const auto& [guid, notebook] : notebooks) {
    if (!notebook.shared) continue;
    if (guid == key || (!notebook.share_id.empty() && notebook.share_id == key) ||
        (!notebook.public_uri.empty() && notebook.public_uri == key)) {
      return &notebook;
    }
  }
  return nullptr;
}

}  // namespace varnholt::fake
