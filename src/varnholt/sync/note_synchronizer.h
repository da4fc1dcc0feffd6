#pragma once
// The sync engine: brings the database up to date with the account in one run (user
// check, account and linked-notebook chunks, note download, tasks and reminders).
// Every database write happens on the thread that calls sync().

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "varnholt/common/varnholt_error.h"
#include "varnholt/service/evernote_client_sync.h"
#include "varnholt/storage/note_storage.h"
#include "varnholt/sync/note_downloader.h"
#include "varnholt/sync/note_encoder_pool.h"

namespace evernote::edam {
class LinkedNotebook;
class SyncChunk;
}  // namespace evernote::edam

namespace varnholt {

// The client's user is not the user the database belongs to.
class WrongAuthUserError : public VarnholtError {
 public:
  WrongAuthUserError(std::string local, std::string remote)
      : VarnholtError("Current user of this database is " + local + ", not " + remote + "!"),
        local_user(std::move(local)),
        remote_user(std::move(remote)) {}
  const std::string local_user;
  const std::string remote_user;
};

// What one synchronisation changed, in report order.
struct SyncCounters {
  std::int64_t notes_queued = 0;
  std::int64_t updated_notebooks = 0;
  std::int64_t updated_notes = 0;
  std::int64_t updated_tasks = 0;
  std::int64_t updated_reminders = 0;
  std::int64_t expunged_notebooks = 0;
  std::int64_t expunged_linked_notebooks = 0;
  std::int64_t expunged_notes = 0;
  std::int64_t expunged_tasks = 0;
  std::int64_t expunged_reminders = 0;
  // Notes that failed to download; they stay queued for the next sync.
  std::int64_t skipped_notes = 0;
  // Versions of notes that this sync replaced or deleted, kept in the note history.
  std::int64_t kept_versions = 0;
};

class NoteSynchronizer {
 public:
  // `note_client` must be verified and, with `include_tasks`, hold its stream access;
  // both references must outlive the synchronizer.
  NoteSynchronizer(EvernoteClientSync& note_client, SqliteStorage& note_storage, int max_download_workers,
                   int download_cache_memory_limit, bool include_tasks);
  NoteSynchronizer(const NoteSynchronizer&) = delete;
  NoteSynchronizer& operator=(const NoteSynchronizer&) = delete;

  // Runs one synchronisation. Throws WrongAuthUserError (changing nothing), the service's
  // rate-limit exception, EvernoteAuthError for a token rejected during the download,
  // StopRequestedError (after the chunk in hand is committed) or
  // DownloadInterruptedError on a stop request of the current command, or whatever
  // stopped it.
  void sync();

  const SyncCounters& counters() const { return _counters; }

 private:
  void _raise_on_wrong_user();
  void _sync_chunks();
  void _sync_linked_notebook(const evernote::edam::LinkedNotebook& l_notebook);
  void _process_chunk(const evernote::edam::SyncChunk& chunk);
  void _expunge(const evernote::edam::SyncChunk& chunk);
  void _authorize_linked_notebooks_for_notes(const std::vector<NoteForSync>& notes);
  // Returns how many notes were skipped.
  std::size_t _download_scheduled_notes(const std::vector<NoteForSync>& notes);
  void _sync_chunks_v2();
  void _process_chunk_v2(const SyncChunkV2& chunk);
  void _log_summary() const;

  EvernoteClientSync& _note_client;
  SqliteStorage& _storage;
  const int _max_download_workers;
  const bool _include_tasks;
  RecordEncoderPool _encoders;
  NoteClientWorker _note_worker;
  std::map<std::string, NoteAuth> _linked_notebooks_auth;
  SyncCounters _counters;
};

}  // namespace varnholt
