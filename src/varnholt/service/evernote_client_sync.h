#pragma once
// The service client of synchronisation: the account's update count, its sync chunks
// and those of its linked notebooks, access to linked notebooks, full notes with their
// tag names, and the task and reminder event stream. One instance serves one thread.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "NoteStore_types.h"
#include "Types_types.h"
#include "varnholt/service/evernote_client.h"
#include "varnholt/service/evernote_client_tasks.h"

namespace varnholt {

using SyncChunkReceiver = std::function<void(evernote::edam::SyncChunk&&)>;
// Tag GUID to tag name.
using TagNames = std::map<std::string, std::string>;

class EvernoteClientSync : public EvernoteClient {
 public:
  // `token` must be a parsable account (or shared-notebook) token.
  EvernoteClientSync(std::string backend, std::string token, int network_error_retry_count, int max_chunk_results,
                     std::optional<std::string> cafile);

  int max_chunk_results() const { return _max_chunk_results; }
  // Inside another account's linked notebook: tag names come per notebook.
  bool shared_mode() const { return _shared_mode; }
  void set_shared_mode(bool shared_mode) { _shared_mode = shared_mode; }
  // Makes every NoteStore call of this client go to `shard`.
  void set_shard(std::string shard) { _shard = std::move(shard); }

  // The account's current update count.
  std::int32_t get_remote_usn();
  // Hands the account's chunks after `after_usn` to `receive` until the last one; a chunk
  // without chunkHighUSN (nothing after `after_usn`) ends the sequence unhanded.
  void iter_sync_chunks(std::int32_t after_usn, const SyncChunkReceiver& receive);
  // The same for one linked notebook, on its shard with the account's token. An
  // inaccessible notebook is skipped with a warning; one that is up to date yields nothing.
  void iter_linked_notebook_sync_chunks(const evernote::edam::LinkedNotebook& l_notebook, std::int32_t after_usn,
                                        const SyncChunkReceiver& receive);

  // The account's linked notebooks in the service's order, fetched once.
  const std::vector<evernote::edam::LinkedNotebook>& linked_notebooks();
  // Token and shard for the notes of a linked notebook; `notebook_guid` is the shared
  // notebook's own GUID. Throws std::out_of_range for a GUID that is not linked.
  NotebookAuth auth_linked_notebook(const std::string& l_notebook_guid, const std::string& notebook_guid);

  // The account's tags, fetched once.
  const TagNames& tags();
  // The tags of one notebook, fetched once per notebook.
  const TagNames& list_notebook_tags(const std::string& notebook_guid);
  // The full note with content and resource bodies, `tagNames` filled in `tagGuids`
  // order; a tag GUID missing from the map throws std::out_of_range.
  evernote::edam::Note get_note(const std::string& guid);

  // Fetches the access token of the task and reminder API. Throws EvernoteAuthError
  // with the permission message when the token lacks access.
  void refresh_jwt_token();
  // Opens the event stream from `last_connection` and hands over each event.
  void iter_sync_events(std::int64_t last_connection, const SseEventReceiver& receive);
  // The stream's batches of tasks and reminders from `last_connection`.
  void iter_sync_chunks_v2(std::int64_t last_connection, const SyncChunkV2Receiver& receive);

 private:
  int _max_chunk_results;
  bool _shared_mode = false;
  std::optional<TagNames> _tags;
  std::map<std::string, TagNames> _notebook_tags;
  std::optional<std::vector<evernote::edam::LinkedNotebook>> _linked_notebooks;
};

}  // namespace varnholt
