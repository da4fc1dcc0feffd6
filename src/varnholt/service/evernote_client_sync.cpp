/*
 * Reads an account over the note store: chunks of changes, full notes with tag names, linked
 * notebooks and the event stream. The chunk loops ask for changes after a USN, check the reply,
 * hand it to the receiver and go on from the chunk's high USN until the update count is reached or
 * a reply brings nothing new. Linked notebooks and tag lists are fetched on first use and kept, so
 * the same object does not see later changes to them. The event stream has its own token, fetched
 * when first needed and replaced by refresh_jwt_token().
 */
#include "varnholt/service/evernote_client_sync.h"

#include <fmt/format.h>

#include <stdexcept>

#include "Errors_types.h"
#include "varnholt/common/log_util.h"
#include "varnholt/service/evernote_client_api_http.h"
#include "varnholt/service/network_errors.h"

namespace varnholt {

namespace edam = evernote::edam;

namespace {

const Logger& logger() { return get_logger("evernote_client_sync"); }

edam::SyncChunkFilter account_chunk_filter() {
  edam::SyncChunkFilter filter;
  filter.__set_includeNotes(true);
  filter.__set_includeNoteResources(true);
  filter.__set_includeNoteAttributes(true);
  filter.__set_includeNotebooks(true);
  // Without this the chunks would carry no deletions, and a local copy would keep notes that are
  // gone.
  filter.__set_includeExpunged(true);
  filter.__set_includeLinkedNotebooks(true);
  return filter;
}

TagNames to_tag_names(const std::vector<edam::Tag>& tags) {
  TagNames names;
  for (const auto& tag : tags) names[tag.guid] = tag.name;
  return names;
}

// Whether the sequence ends after `chunk`, which started at `after_usn`. A chunk that
// does not advance (or overshoots the update count) also ends it, so a confused reply
// cannot loop for ever.
bool is_last_chunk(const edam::SyncChunk& chunk, std::int32_t after_usn) {
  // With after_usn 100 and an update count of 400, a high USN of 150 goes on, 400 ends the
  // sequence, and 100 ends it for lack of progress.
  return chunk.chunkHighUSN >= chunk.updateCount || chunk.chunkHighUSN <= after_usn;
}

// Throws InvalidReplyError unless every entity of `entities` has a USN of the chunk's range.
template <typename Entity>
void check_usns(const std::vector<Entity>& entities, const char* kind, std::int32_t after_usn,
                std::int32_t high_usn) {
  for (const Entity& entity : entities) {
    // After USN 100 with a high USN of 150, 101 to 150 pass; 100 and 151 are refused.
    if (entity.updateSequenceNum > after_usn && entity.updateSequenceNum <= high_usn) continue;
    throw InvalidReplyError(fmt::format("Invalid sync chunk after USN {}: {} [{}] has USN {}, outside {} to {}",
                                        after_usn, kind, entity.guid, entity.updateSequenceNum, after_usn + 1,
                                        high_usn));
  }
}

// A chunk holds the changes after `after_usn` up to its chunkHighUSN: an entity outside
// that range is no answer to the call and would be stored under a wrong USN.
void check_chunk_range(const edam::SyncChunk& chunk, std::int32_t after_usn) {
  check_usns(chunk.notes, "note", after_usn, chunk.chunkHighUSN);
  check_usns(chunk.notebooks, "notebook", after_usn, chunk.chunkHighUSN);
  check_usns(chunk.linkedNotebooks, "linked notebook", after_usn, chunk.chunkHighUSN);
}

template <typename Exception>
[[noreturn]] void raise_jwt_error(const Exception& error) {
  // Has to come before raise_auth_error(), so that for this call a denied permission is reported
  // as missing access to tasks.
  if (error.errorCode == edam::EDAMErrorCode::PERMISSION_DENIED) {
    throw EvernoteAuthError(TASKS_PERMISSION_MESSAGE, AuthFailure::TASKS_NOT_PERMITTED);
  }
  raise_auth_error(error);
  // Reached for codes that raise_auth_error() does not know. The template keeps the exception's
  // own type, so callers can still catch it as a user or system exception.
  throw error;
}

}  // namespace

EvernoteClientSync::EvernoteClientSync(std::string backend, std::string token, int network_error_retry_count,
                                       int max_chunk_results, std::optional<std::string> cafile)
    : EvernoteClient(std::move(backend), std::move(token), network_error_retry_count, std::move(cafile)),
      _max_chunk_results(max_chunk_results) {}

std::int32_t EvernoteClientSync::get_remote_usn() { return note_store()->getSyncState().updateCount; }

void EvernoteClientSync::iter_sync_chunks(std::int32_t after_usn, const SyncChunkReceiver& receive) {
  const edam::SyncChunkFilter filter = account_chunk_filter();
  for (;;) {
    edam::SyncChunk chunk = note_store()->getFilteredSyncChunk(after_usn, _max_chunk_results, filter);
    if (!chunk.__isset.chunkHighUSN) return;
    check_chunk_range(chunk, after_usn);
    // This and the next USN are read before the chunk is moved into the receiver and must not be
    // taken from it afterwards.
    const bool last = is_last_chunk(chunk, after_usn);
    const std::int32_t next_usn = chunk.chunkHighUSN;
    receive(std::move(chunk));
    if (last) return;
    after_usn = next_usn;
  }
}

void EvernoteClientSync::iter_linked_notebook_sync_chunks(const edam::LinkedNotebook& l_notebook,
                                                          std::int32_t after_usn, const SyncChunkReceiver& receive) {
  auto store = get_note_store(l_notebook.shardId);
  for (;;) {
    edam::SyncChunk chunk;
    try {
      chunk = store->getLinkedNotebookSyncChunk(l_notebook, after_usn, _max_chunk_results, false);
    } catch (const edam::EDAMNotFoundException&) {
      // Ends this notebook without an error, so a caller can go on with others; chunks already
      // handed over stay with the receiver.
      logger().warning(fmt::format("Linked notebook '{}' [{}] is not accessible, skipping...", l_notebook.shareName,
                                   l_notebook.guid));
      return;
    }
    // A start equal to the update count means there is nothing newer: 250 of 250 ends here, before
    // the range check.
    if (after_usn == chunk.updateCount || !chunk.__isset.chunkHighUSN) return;
    check_chunk_range(chunk, after_usn);
    const bool last = is_last_chunk(chunk, after_usn);
    const std::int32_t next_usn = chunk.chunkHighUSN;
    receive(std::move(chunk));
    if (last) return;
    after_usn = next_usn;
  }
}

const std::vector<edam::LinkedNotebook>& EvernoteClientSync::linked_notebooks() {
  // The optional tells a list not yet fetched from an empty one, so an account without linked
  // notebooks is not asked again.
  if (!_linked_notebooks) _linked_notebooks = note_store()->listLinkedNotebooks();
  return *_linked_notebooks;
}

NotebookAuth EvernoteClientSync::auth_linked_notebook(const std::string& l_notebook_guid,
                                                      const std::string& notebook_guid) {
  const auto& all = linked_notebooks();
  const auto found = std::find_if(all.begin(), all.end(),
                                  [&](const edam::LinkedNotebook& l) { return l.guid == l_notebook_guid; });
  if (found == all.end()) throw std::out_of_range("Unknown linked notebook " + l_notebook_guid);
  const edam::LinkedNotebook& l_notebook = *found;
  // Public means that the notebook has a URI but no share id; there is then no share to
  // authenticate, and the account's own token is used.
  const bool is_public = !l_notebook.__isset.sharedNotebookGlobalId && l_notebook.__isset.uri;
  if (logger().is_debug()) {
    logger().debug(fmt::format("Requesting access to linked notebook {} [{}]{}", l_notebook.shareName,
                               l_notebook.guid, is_public ? " [PUBLIC]" : ""));
  }
  if (is_public) return NotebookAuth{_token ? _token->raw : std::string(), l_notebook.shardId};
  const auto result = get_note_store(l_notebook.shardId)->authenticateToSharedNotebook(notebook_guid);
  return NotebookAuth{result.authenticationToken, l_notebook.shardId};
}

const TagNames& EvernoteClientSync::tags() {
  if (!_tags) _tags = to_tag_names(note_store()->listTags());
  return *_tags;
}

const TagNames& EvernoteClientSync::list_notebook_tags(const std::string& notebook_guid) {
  const auto found = _notebook_tags.find(notebook_guid);
  if (found != _notebook_tags.end()) return found->second;
  // The right side runs first, so a failing call leaves no empty entry in the cache to be found
  // later.
  return _notebook_tags[notebook_guid] = to_tag_names(note_store()->listTagsByNotebook(notebook_guid));
}

edam::Note EvernoteClientSync::get_note(const std::string& guid) {
  const bool debug = logger().is_debug();
  if (debug) logger().debug(fmt::format("Downloading note [{}]", guid));
  edam::Note note = note_store()->getNote(guid, true, true, true, true);
  // Stored under the GUID asked for, a note of another GUID would be a wrong copy.
  if (note.guid != guid) {
    throw InvalidReplyError(fmt::format("Invalid reply to getNote [{}]: it holds note [{}]", guid, note.guid));
  }
  if (!note.tagGuids.empty()) {
    // In shared mode the names come from the note's own notebook, otherwise from the account's
    // list.
    const TagNames& names = _shared_mode ? list_notebook_tags(note.notebookGuid) : tags();
    std::vector<std::string> tag_names;
    // at() throws std::out_of_range for a tag that is not in the list, so a note is not returned
    // with a nameless tag.
    for (const auto& tag_guid : note.tagGuids) tag_names.push_back(names.at(tag_guid));
    note.__set_tagNames(std::move(tag_names));
  }
  if (debug) logger().debug(fmt::format("Finished downloading note [{}]", guid));
  return note;
}

void EvernoteClientSync::refresh_jwt_token() {
  try {
    // The held token changes only when the call succeeds; a failure leaves the old one in place.
    _token_jwt = user_store()->getNAPAccessToken();
  } catch (const edam::EDAMUserException& e) {
    raise_jwt_error(e);
  } catch (const edam::EDAMSystemException& e) {
    raise_jwt_error(e);
  }
}

void EvernoteClientSync::iter_sync_events(std::int64_t last_connection, const SseEventReceiver& receive) {
  // A token already held is used as it is, whatever its age.
  if (!_token_jwt) refresh_jwt_token();
  read_server_sent_events(sync_events_request(sync_events_endpoint(), last_connection, user_agent(), *_token_jwt, cafile()), receive);
}

void EvernoteClientSync::iter_sync_chunks_v2(std::int64_t last_connection, const SyncChunkV2Receiver& receive) {
  // The lambda refers to this call's arguments, so it has to run before handle_sync_events()
  // returns.
  handle_sync_events([&](const SseEventReceiver& events) { iter_sync_events(last_connection, events); }, receive);
}

}  // namespace varnholt
