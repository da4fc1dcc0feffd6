#pragma once
// The parallel note download: a byte budget shared by the worker threads, the worker
// that fetches one note with its own per-thread clients, and the driver that hands the
// notes to a pool in slices and writes the finished ones on the calling thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <stop_token>
#include <thread>
#include <vector>

#include "NoteStore_types.h"
#include "Types_types.h"
#include "varnholt/common/command_context.h"
#include "varnholt/common/varnholt_error.h"

namespace varnholt {

// Notes go to the pool in slices of at most this many.
inline constexpr std::size_t THREAD_CHUNK_SIZE = 1000;
// One write batch holds at most this many notes and stops taking more once the notes in
// it held this many bytes of the download budget: a backlog never makes one huge
// transaction, and a kill loses at most this much work.
inline constexpr std::size_t WRITE_BATCH_MAX_NOTES = 256;
inline constexpr std::int64_t WRITE_BATCH_MAX_BYTES = 32 * 1024 * 1024;
// Attempts of one note download before the note is skipped for this run.
inline constexpr int NOTE_DOWNLOAD_ATTEMPTS = 5;

// A worker call found the stop flag set.
class WorkerStopException : public VarnholtError {
 public:
  WorkerStopException() : VarnholtError("Worker stopped") {}
};

// One note could not be downloaded; it stays queued for the next sync.
class NoteDownloadException : public VarnholtError {
 public:
  using VarnholtError::VarnholtError;
};

// The command's stop was requested during the download; every written note is committed.
class DownloadInterruptedError : public StopRequestedError {};

// contentLength plus the data size of every resource, in bytes.
std::int64_t get_note_size(const evernote::edam::Note& note);

// The bytes of downloaded notes that wait to be written, and the room test workers wait on.
class NoteClientMemoryManager {
 public:
  explicit NoteClientMemoryManager(std::int64_t memory_limit_mb);
  NoteClientMemoryManager(const NoteClientMemoryManager&) = delete;
  NoteClientMemoryManager& operator=(const NoteClientMemoryManager&) = delete;

  // Blocks until the charged bytes are below the limit.
  void wait_till_enough_memory();
  void add_note_size(const evernote::edam::Note& note) { add_size(get_note_size(note)); }
  // Subtracts and wakes every waiter when there is room again.
  void sub_note_size(const evernote::edam::Note& note) { sub_size(get_note_size(note)); }
  void add_size(std::int64_t bytes);
  void sub_size(std::int64_t bytes);
  // Forgets every charge and lets every present and later waiter through (used when aborting).
  void reset_memory();
  // Debug line "Memory consumed: <p>% [LIMIT <m> MB]".
  void report_memory() const;

  std::int64_t memory() const;
  std::int64_t memory_limit() const { return _memory_limit; }

 private:
  bool has_room() const;
  void notify_all();

  const std::int64_t _memory_limit;
  std::int64_t _memory = 0;
  // Set by reset_memory: an aborting download must never leave a worker waiting.
  bool _released = false;
  mutable std::mutex _memory_lock;
  std::mutex _cond_mutex;
  std::condition_variable _memory_cond;
};

// The token and shard with which one linked notebook's notes are fetched.
struct NoteAuth {
  std::string token;
  std::string shard;
};

// A service client as the worker uses it; one instance is used by one thread only.
class NoteSource {
 public:
  virtual ~NoteSource() = default;
  virtual evernote::edam::Note get_note(const std::string& guid) = 0;
};

// Builds a note source for a token; a non-empty shard means a linked notebook's shard
// (the client then resolves tag names per notebook).
using NoteSourceFactory =
    std::function<std::unique_ptr<NoteSource>(const std::string& token, const std::string& shard)>;

// A downloaded note ready to be written: the record's header fields, the encoded record
// and the bytes it holds in the budget.
struct PreparedNote {
  evernote::edam::Note note;
  std::string encoded;
  std::int64_t charged_size = 0;
};

// Turns a full note into what the database thread writes; runs on the worker threads.
// It may drop the note's bodies once they are encoded.
using NotePreparer = std::function<void(PreparedNote& prepared)>;

// Fetches one note on a pool thread with that thread's own client for the note's token and shard.
class NoteClientWorker {
 public:
  // `token` is the account's token; `memory_limit_mb` the download budget.
  NoteClientWorker(std::string token, NoteSourceFactory factory, NotePreparer preparer,
                   std::int64_t memory_limit_mb);
  NoteClientWorker(const NoteClientWorker&) = delete;
  NoteClientWorker& operator=(const NoteClientWorker&) = delete;

  // Waits for room, downloads the note and charges it to the budget. Throws
  // WorkerStopException once stop() was called, NoteDownloadException for a note that
  // failed, the service's rate-limit exception unchanged, and the failures that end
  // download_note at once.
  PreparedNote fetch(const std::string& note_guid, const std::optional<NoteAuth>& auth);
  // Runs the preparer on a fetched note and charges its encoded record too. Runs on
  // threads of its own, so that a download thread goes on to its next call at once.
  void prepare(PreparedNote& fetched);
  // Gives back what a note holds of the budget, once it is written or dropped.
  void release(const PreparedNote& note);

  // Up to NOTE_DOWNLOAD_ATTEMPTS calls of the source's get_note; a rejected token
  // (EvernoteAuthError), a service that cannot be reached (ServiceUnreachableError,
  // ConnectFailedError) or a TLS failure (SslError) ends it at once.
  static evernote::edam::Note download_note(NoteSource& source, const std::string& note_guid);

  void stop() { _stop.request_stop(); }
  bool is_stopped() const { return _stop.stop_requested(); }
  // Requested by stop(); the download threads run under it, so that their waits end then.
  std::stop_token stop_token() const { return _stop.get_token(); }
  NoteClientMemoryManager& memory_manager() { return _memory_manager; }

 private:
  NoteSource& client_for(const NoteAuth& auth);

  const std::string _token;
  NoteSourceFactory _factory;
  NotePreparer _preparer;
  NoteClientMemoryManager _memory_manager;
  std::stop_source _stop;
  // One client map per pool thread; a thread only ever looks at its own map.
  std::mutex _clients_mutex;
  std::map<std::thread::id, std::map<std::string, std::unique_ptr<NoteSource>>> _clients;
};

// A note waiting for download, as the driver needs it.
struct NoteToDownload {
  std::string guid;
  std::string title;
  std::optional<std::string> linked_notebook_guid;
};

// Writes one finished note; runs on the driver's thread. A write that throws must leave
// nothing of itself behind, so that the batch around it can still be committed.
using NoteWriter = std::function<void(const PreparedNote& prepared)>;

// A group of writes that become durable together on commit(); destroyed uncommitted it
// keeps none of them.
class WriteBatch {
 public:
  virtual ~WriteBatch() = default;
  virtual void commit() = 0;
};

// How the driver groups its writes: every note that is ready when the writer wakes goes
// into one batch, within the limits.
struct WriteBatching {
  // Opens a batch on the driver's thread; when empty the writes are not grouped.
  std::function<std::unique_ptr<WriteBatch>()> open;
  std::size_t max_notes = WRITE_BATCH_MAX_NOTES;
  std::int64_t max_bytes = WRITE_BATCH_MAX_BYTES;
};

// Downloads `notes` with `max_download_workers` threads in slices of `slice_size`, prepares
// them on one thread per core, writes every finished note with `writer` in completion
// order, skips notes that fail, and aborts in an orderly way on a rate limit, a rejected
// token (EvernoteAuthError), a service that cannot be reached, a TLS failure, an unknown
// error, a write error or a stop request of the current command (DownloadInterruptedError).
// The notes that are ready together are written in one batch of `batching`; each batch is
// committed before anything aborts, so every note written before the failure is kept.
// The workers log in the caller's context. Returns how many notes were skipped.
std::size_t download_scheduled_notes(const std::vector<NoteToDownload>& notes,
                                     const std::map<std::string, NoteAuth>& linked_notebooks_auth,
                                     NoteClientWorker& worker, int max_download_workers, const NoteWriter& writer,
                                     std::size_t slice_size = THREAD_CHUNK_SIZE,
                                     const WriteBatching& batching = {});

}  // namespace varnholt
