#include "varnholt/sync/note_downloader.h"

#include <fmt/format.h>

#include <chrono>
#include <deque>

#include "Errors_types.h"
#include "varnholt/common/chunks.h"
#include "varnholt/common/host.h"
#include "varnholt/common/progress.h"
#include "varnholt/common/log_util.h"
#include "varnholt/service/network_errors.h"
#include "varnholt/service/token_util.h"

namespace varnholt {

namespace edam = evernote::edam;

namespace {

const Logger& logger() { return get_logger("note_downloader"); }

constexpr auto ABORT_WAIT = std::chrono::seconds(30);
constexpr auto INTERRUPT_POLL = std::chrono::milliseconds(100);

// A fixed set of threads that run submitted jobs in order, each in the command context
// of the thread that made the pool, with `stop` as its stop token when given (so that a
// wait on a pool thread ends when the download is given up, not only on a stop request
// of the command); the destructor lets the queued jobs run (they end at once when the
// worker is stopped) and joins every thread.
// Not export's OrderedPool: the download hands results back in completion order, as each
// note is written the moment it is ready, and its failures end the download instead of
// being taken in turn.
class ThreadPool {
 public:
  explicit ThreadPool(int threads, std::optional<std::stop_token> stop = std::nullopt) {
    CommandContext context = current_context();
    if (stop) context.stop = *stop;
    for (int i = 0; i < threads; ++i) {
      _threads.emplace_back([this, context] {
        const CommandScope scope(context);
        run();
      });
    }
  }
  ~ThreadPool() {
    {
      std::lock_guard lock(_mutex);
      _closing = true;
    }
    _cond.notify_all();
    for (auto& thread : _threads) thread.join();
  }
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void submit(std::function<void()> job) {
    {
      std::lock_guard lock(_mutex);
      _jobs.push_back(std::move(job));
    }
    _cond.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(_mutex);
        _cond.wait(lock, [this] { return _closing || !_jobs.empty(); });
        if (_jobs.empty()) return;
        job = std::move(_jobs.front());
        _jobs.pop_front();
      }
      job();
    }
  }

  std::mutex _mutex;
  std::condition_variable _cond;
  std::deque<std::function<void()>> _jobs;
  bool _closing = false;
  std::vector<std::thread> _threads;
};

// The calls of one slice and the order in which they completed; shared with the jobs
// so that it outlives an abort of the driver.
struct SliceState {
  explicit SliceState(std::size_t size) : results(size), failures(size) {}

  // A fetched note goes to be prepared.
  void start_preparing() {
    std::lock_guard lock(mutex);
    ++preparing;
  }
  // A preparation ended with its note or its failure; the last one running lets the
  // failures parked behind it through.
  void end_preparing(std::size_t index, std::optional<PreparedNote>&& note, std::exception_ptr failure) {
    {
      std::lock_guard lock(mutex);
      --preparing;
      record(index, std::move(note), std::move(failure));
      if (preparing == 0) {
        for (auto& [parked_index, parked_failure] : parked) record(parked_index, std::nullopt, parked_failure);
        parked.clear();
      }
    }
    cond.notify_all();
  }
  // A failed fetch waits until the notes fetched before it are prepared, so that the
  // driver writes those before it meets a failure that aborts.
  void fetch_failed(std::size_t index, std::exception_ptr failure) {
    {
      std::lock_guard lock(mutex);
      if (preparing > 0) {
        parked.emplace_back(index, std::move(failure));
      } else {
        record(index, std::nullopt, std::move(failure));
      }
    }
    cond.notify_all();
  }

  std::mutex mutex;
  std::condition_variable cond;
  std::vector<std::optional<PreparedNote>> results;
  std::vector<std::exception_ptr> failures;
  std::deque<std::size_t> done;
  std::size_t finished = 0;
  std::size_t failed = 0;
  std::size_t preparing = 0;
  std::deque<std::pair<std::size_t, std::exception_ptr>> parked;
  // Set when the driver gives the slice up: the notes not yet prepared are dropped.
  std::atomic<bool> abandoned{false};

 private:
  // Called with the mutex held.
  void record(std::size_t index, std::optional<PreparedNote>&& note, std::exception_ptr failure) {
    if (failure) {
      failures[index] = std::move(failure);
      ++failed;
    } else {
      results[index] = std::move(note);
    }
    done.push_back(index);
    ++finished;
  }
};

// The index of the next completed call; throws DownloadInterruptedError on a stop request,
// also while finished calls queue up faster than their notes are written.
std::size_t take_next(SliceState& state) {
  std::unique_lock lock(state.mutex);
  while (true) {
    if (stop_requested()) throw DownloadInterruptedError();
    if (!state.done.empty()) break;
    state.cond.wait_for(lock, INTERRUPT_POLL);
  }
  const std::size_t index = state.done.front();
  state.done.pop_front();
  return index;
}

// The index of a call that has completed and was not taken yet, without waiting;
// throws DownloadInterruptedError on a stop request.
std::optional<std::size_t> take_ready(SliceState& state) {
  if (stop_requested()) throw DownloadInterruptedError();
  std::lock_guard lock(state.mutex);
  if (state.done.empty()) return std::nullopt;
  const std::size_t index = state.done.front();
  state.done.pop_front();
  return index;
}

// Waits until every call has ended, one has failed, or the abort time-out passed.
void wait_for_abort(SliceState& state, std::size_t total) {
  std::unique_lock lock(state.mutex);
  state.cond.wait_for(lock, ABORT_WAIT, [&] { return state.finished == total || state.failed > 0; });
}

// Writes notes into batches, opening one at the first write after a commit.
class BatchedWriter {
 public:
  BatchedWriter(const NoteWriter& writer, const WriteBatching& batching) : _writer(writer), _batching(batching) {}

  void write(const PreparedNote& prepared) {
    if (!_batch && _batching.open) _batch = _batching.open();
    ++_notes;
    _bytes += prepared.charged_size;
    _writer(prepared);
  }
  bool full() const { return _notes >= _batching.max_notes || _bytes >= _batching.max_bytes; }
  // Makes the open batch durable; the next write opens a new one.
  void commit() {
    const std::unique_ptr<WriteBatch> batch = std::move(_batch);
    _notes = 0;
    _bytes = 0;
    if (batch) batch->commit();
  }

 private:
  const NoteWriter& _writer;
  const WriteBatching& _batching;
  std::unique_ptr<WriteBatch> _batch;
  std::size_t _notes = 0;
  std::int64_t _bytes = 0;
};

// A failure that every note would meet alike (a rejected token, a service that cannot be
// reached, a TLS failure) ends the download with its own message instead of failing the
// notes one by one: rethrown, a rejected token as EvernoteAuthError. Returns for any other.
void raise_if_shared(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const edam::EDAMUserException& e) {
    raise_auth_error(e);
  } catch (const ServiceUnreachableError&) {
    throw;
  } catch (const ConnectFailedError&) {
    throw;
  } catch (const SslError&) {
    throw;
  } catch (...) {
  }
}

// Writes the call's note, or reports it skipped (returning true); rethrows what aborts.
bool take_result(SliceState& state, std::size_t index, const NoteToDownload& note, NoteClientWorker& worker,
                 BatchedWriter& writer, ProgressBar& bar) {
  std::exception_ptr failure;
  std::optional<PreparedNote> result;
  {
    std::lock_guard lock(state.mutex);
    failure = state.failures[index];
    result = std::move(state.results[index]);
    state.results[index].reset();
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const NoteDownloadException& e) {
      logger().error(e.what());
      logger().warning(fmt::format("Note '{}' will be skipped for this run and retried during the next sync.",
                                   note.title));
      bar.update(1);
      return true;
    } catch (const edam::EDAMSystemException&) {
      throw;
    } catch (const EvernoteAuthError&) {
      throw;
    } catch (...) {
      raise_if_shared(std::current_exception());
      logger().critical(fmt::format("Unknown exception caught while downloading note '{}'!", note.title));
      throw;
    }
  }
  writer.write(*result);
  worker.release(*result);
  bar.update(1);
  return false;
}

// How far the driver got through one slice.
struct SliceProgress {
  std::size_t taken = 0;
  std::size_t skipped = 0;
};

// Takes the next completed call, waiting for it, then every call completed by then until
// the batch is full, and writes their notes as one batch. The batch is committed also when
// a call or a write fails, so the notes written before the failure stay; the failure is
// rethrown after that.
void take_batch(SliceState& state, const std::vector<NoteToDownload>& slice, NoteClientWorker& worker,
                BatchedWriter& writer, ProgressBar& bar, SliceProgress& progress) {
  std::exception_ptr failure;
  try {
    for (std::optional<std::size_t> index = take_next(state); index; index = take_ready(state)) {
      ++progress.taken;
      if (take_result(state, *index, slice[*index], worker, writer, bar)) ++progress.skipped;
      if (writer.full()) break;
    }
  } catch (...) {
    failure = std::current_exception();
    // The download is ending: no call may start while the batch is being committed.
    worker.stop();
  }
  try {
    writer.commit();
  } catch (...) {
    // The first failure is the one to report; a commit after it may fail for the same reason.
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

// Ends the download on a failure other than one note's own (a rate limit, a rejected
// token): the calls still queued end without reaching the service, even while the writer
// is behind. Called after the failure is recorded, which keeps it ahead of theirs.
void stop_on_abort(const std::exception_ptr& failure, NoteClientWorker& worker) {
  try {
    std::rethrow_exception(failure);
  } catch (const NoteDownloadException&) {
  } catch (...) {
    worker.stop();
  }
}

// Prepares a fetched note on a preparing thread and records the outcome of call `index`.
void prepare_call(SliceState& state, std::size_t index, PreparedNote& fetched, NoteClientWorker& worker) {
  std::exception_ptr failure;
  try {
    if (state.abandoned) throw WorkerStopException();
    worker.prepare(fetched);
  } catch (...) {
    failure = std::current_exception();
    worker.release(fetched);
  }
  state.end_preparing(index, failure ? std::nullopt : std::optional(std::move(fetched)), failure);
  if (failure) stop_on_abort(failure, worker);
}

// Fetches the note of call `index` on a download thread and hands it to the preparing
// threads, so that this thread goes on to its next call at once.
void fetch_call(const std::shared_ptr<SliceState>& state, std::size_t index, const std::string& guid,
                const std::optional<NoteAuth>& auth, NoteClientWorker& worker, ThreadPool& preparers) {
  std::shared_ptr<PreparedNote> fetched;
  try {
    fetched = std::make_shared<PreparedNote>(worker.fetch(guid, auth));
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    state->fetch_failed(index, failure);
    stop_on_abort(failure, worker);
    return;
  }
  state->start_preparing();
  preparers.submit([state, index, fetched, &worker] { prepare_call(*state, index, *fetched, worker); });
}

// Returns how many notes of the slice were skipped.
std::size_t process_download_chunk(const std::vector<NoteToDownload>& slice,
                            const std::map<std::string, NoteAuth>& linked_notebooks_auth, NoteClientWorker& worker,
                            ThreadPool& pool, ThreadPool& preparers, BatchedWriter& writer, ProgressBar& bar) {
  auto state = std::make_shared<SliceState>(slice.size());
  for (std::size_t i = 0; i < slice.size(); ++i) {
    std::optional<NoteAuth> auth;
    if (slice[i].linked_notebook_guid) {
      const auto found = linked_notebooks_auth.find(*slice[i].linked_notebook_guid);
      if (found != linked_notebooks_auth.end()) auth = found->second;
    }
    pool.submit([state, i, guid = slice[i].guid, auth = std::move(auth), &worker, &preparers] {
      fetch_call(state, i, guid, auth, worker, preparers);
    });
  }
  SliceProgress progress;
  try {
    while (progress.taken < slice.size()) take_batch(*state, slice, worker, writer, bar, progress);
  } catch (...) {
    logger().warning("Aborting, please wait...");
    state->abandoned = true;
    worker.stop();
    worker.memory_manager().reset_memory();
    wait_for_abort(*state, slice.size());
    throw;
  }
  return progress.skipped;
}

}  // namespace

std::int64_t get_note_size(const edam::Note& note) {
  std::int64_t size = note.contentLength;
  for (const auto& resource : note.resources) size += resource.data.size;
  return size;
}

NoteClientMemoryManager::NoteClientMemoryManager(std::int64_t memory_limit_mb)
    : _memory_limit(memory_limit_mb * 1024 * 1024) {}

bool NoteClientMemoryManager::has_room() const {
  std::lock_guard lock(_memory_lock);
  return _released || _memory < _memory_limit;
}

void NoteClientMemoryManager::wait_till_enough_memory() {
  std::unique_lock cond_lock(_cond_mutex);
  _memory_cond.wait(cond_lock, [this] { return has_room(); });
}

void NoteClientMemoryManager::add_size(std::int64_t bytes) {
  std::lock_guard lock(_memory_lock);
  _memory += bytes;
}

void NoteClientMemoryManager::sub_size(std::int64_t bytes) {
  bool room;
  {
    std::lock_guard lock(_memory_lock);
    _memory -= bytes;
    room = _memory < _memory_limit;
  }
  if (room) notify_all();
}

void NoteClientMemoryManager::reset_memory() {
  {
    std::lock_guard lock(_memory_lock);
    _memory = 0;
    _released = true;
  }
  notify_all();
}

void NoteClientMemoryManager::notify_all() {
  // Taking the waiters' mutex orders this wake-up after a waiter's room test.
  std::lock_guard cond_lock(_cond_mutex);
  _memory_cond.notify_all();
}

std::int64_t NoteClientMemoryManager::memory() const {
  std::lock_guard lock(_memory_lock);
  return _memory;
}

void NoteClientMemoryManager::report_memory() const {
  if (!logger().is_debug()) return;
  const double percent = 100.0 * static_cast<double>(memory()) / static_cast<double>(_memory_limit);
  logger().debug(fmt::format("Memory consumed: {:.1f}% [LIMIT {} MB]", percent, _memory_limit / 1048576));
}

NoteClientWorker::NoteClientWorker(std::string token, NoteSourceFactory factory, NotePreparer preparer,
                                   std::int64_t memory_limit_mb)
    : _token(std::move(token)),
      _factory(std::move(factory)),
      _preparer(std::move(preparer)),
      _memory_manager(memory_limit_mb) {}

NoteSource& NoteClientWorker::client_for(const NoteAuth& auth) {
  const std::string key = auth.shard + auth.token;
  std::map<std::string, std::unique_ptr<NoteSource>>* clients;
  {
    std::lock_guard lock(_clients_mutex);
    clients = &_clients[std::this_thread::get_id()];
  }
  // Only this thread reads or changes its own map.
  auto& client = (*clients)[key];
  if (!client) client = _factory(auth.token, auth.shard);
  return *client;
}

PreparedNote NoteClientWorker::fetch(const std::string& note_guid, const std::optional<NoteAuth>& auth) {
  _memory_manager.wait_till_enough_memory();
  if (is_stopped()) throw WorkerStopException();
  NoteSource& source = client_for(auth.value_or(NoteAuth{_token, ""}));

  PreparedNote fetched;
  fetched.note = download_note(source, note_guid);
  fetched.charged_size = get_note_size(fetched.note);
  _memory_manager.add_size(fetched.charged_size);
  _memory_manager.report_memory();
  return fetched;
}

void NoteClientWorker::prepare(PreparedNote& fetched) {
  _preparer(fetched);
  // The encoded record waits beside the note until it is written.
  const auto encoded_size = static_cast<std::int64_t>(fetched.encoded.size());
  _memory_manager.add_size(encoded_size);
  fetched.charged_size += encoded_size;
}

void NoteClientWorker::release(const PreparedNote& note) { _memory_manager.sub_size(note.charged_size); }

edam::Note NoteClientWorker::download_note(NoteSource& source, const std::string& note_guid) {
  for (int attempt = 0; attempt < NOTE_DOWNLOAD_ATTEMPTS; ++attempt) {
    try {
      return source.get_note(note_guid);
    } catch (const edam::EDAMSystemException& e) {
      if (e.errorCode == edam::EDAMErrorCode::RATE_LIMIT_REACHED) throw;
      throw NoteDownloadException(
          fmt::format("Remote server returned system error ({} - {}) while downloading note [{}]",
                      edam::to_string(e.errorCode), e.message, note_guid));
    } catch (...) {
      raise_if_shared(std::current_exception());
      if (logger().is_debug()) {
        logger().error(fmt::format("Remote server returned bad data while downloading note [{}], retrying...",
                                   note_guid),
                       std::current_exception());
      }
    }
  }
  throw NoteDownloadException(
      fmt::format("Failed to download note [{}] after {} attempts!", note_guid, NOTE_DOWNLOAD_ATTEMPTS));
}

std::size_t download_scheduled_notes(const std::vector<NoteToDownload>& notes,
                                     const std::map<std::string, NoteAuth>& linked_notebooks_auth,
                                     NoteClientWorker& worker, int max_download_workers, const NoteWriter& writer,
                                     std::size_t slice_size, const WriteBatching& batching) {
  logger().info(fmt::format("Downloading {} note(s)...", notes.size()));
  logger().debug(fmt::format("Sync worker threads: {}", max_download_workers));

  const StopCheckingSection stop_checking;
  ProgressBar bar(notes.size());
  // Declared last so that their threads are joined before anything they use goes away,
  // the download threads first, as they hand their notes to the preparing ones.
  ThreadPool preparers(static_cast<int>(processor_cores()));
  ThreadPool pool(max_download_workers, worker.stop_token());
  BatchedWriter batched_writer(writer, batching);
  std::size_t skipped = 0;
  for (const auto& slice : chunks(notes, slice_size)) {
    skipped += process_download_chunk(slice, linked_notebooks_auth, worker, pool, preparers, batched_writer, bar);
  }
  return skipped;
}

}  // namespace varnholt
