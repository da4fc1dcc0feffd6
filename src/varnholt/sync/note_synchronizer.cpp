/*
 * Brings the local database up to date with the account in two stages. First the sync chunks of
 * the account and of each linked notebook are applied: deletions, notebooks and a stored queue of
 * notes to fetch. Then the queue is read back, the linked notebooks in it are authorized, and the
 * notes are downloaded and compressed on worker threads while the calling thread writes them in
 * batches. Tasks and reminders follow if asked for. Each chunk's position is saved after its
 * content, so a stopped run resumes near where it ended.
 */
#include "varnholt/sync/note_synchronizer.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "varnholt/common/progress.h"
#include "varnholt/common/command_context.h"
#include "varnholt/common/log_util.h"

namespace varnholt {

namespace edam = evernote::edam;

namespace {

const Logger& logger() { return get_logger("note_synchronizer"); }

// A worker thread's service client, seen as a note source.
class ClientNoteSource : public NoteSource {
 public:
  explicit ClientNoteSource(std::unique_ptr<EvernoteClientSync> client) : _client(std::move(client)) {}
  edam::Note get_note(const std::string& guid) override { return _client->get_note(guid); }

 private:
  std::unique_ptr<EvernoteClientSync> _client;
};

// The engine's connection, open and idle while the downloads run: the first download
// thread takes it over, so that its first note comes without a connection set-up.
class SpareConnection {
 public:
  explicit SpareConnection(std::shared_ptr<KeptConnection> connection) : _connection(std::move(connection)) {}
  std::shared_ptr<KeptConnection> take() {
    std::lock_guard lock(_mutex);
    // Leaves null behind, so that exactly one caller gets the connection and later ones make their
    // own.
    return std::exchange(_connection, nullptr);
  }

 private:
  std::mutex _mutex;
  std::shared_ptr<KeptConnection> _connection;
};

// The connection of the calling download thread, shared by the clients it makes for the
// account and for each linked notebook; it closes with the last of them.
std::shared_ptr<KeptConnection> thread_connection(SpareConnection& spare) {
  // Held weakly, so that the clients alone keep the connection open; a strong thread_local pointer
  // would hold it until the thread ends. Once the last client is gone, lock() gives null and the
  // next client starts with a new connection.
  thread_local std::weak_ptr<KeptConnection> kept;
  std::shared_ptr<KeptConnection> connection = kept.lock();
  if (!connection) {
    connection = spare.take();
    if (!connection) connection = std::make_shared<KeptConnection>();
    kept = connection;
  }
  return connection;
}

// Makes worker clients with the engine client's settings and the given token and shard;
// they share the engine's patience with an unreachable service.
NoteSourceFactory client_factory(const EvernoteClientSync& client) {
  // The settings are captured by value, so the factory does not refer back to the client. The
  // spare connection sits behind a shared_ptr because std::function needs a copyable callable and
  // a mutex is not one; copies of the factory thus also share a single spare.
  return [backend = client.backend(), retries = client.network_error_retry_count(), cafile = client.cafile(),
          chunk = client.max_chunk_results(), reachability = client.reachability(),
          spare = std::make_shared<SpareConnection>(client.connection())](const std::string& token,
                                                                          const std::string& shard) {
    auto worker_client = std::make_unique<EvernoteClientSync>(backend, token, retries, chunk, cafile);
    // Runs on the thread that will use the client, since thread_connection picks the connection by
    // the calling thread.
    worker_client->set_connection(thread_connection(*spare));
    worker_client->set_reachability(reachability);
    if (!shard.empty()) {
      worker_client->set_shard(shard);
      worker_client->set_shared_mode(true);
    }
    return std::make_unique<ClientNoteSource>(std::move(worker_client));
  };
}

// Compresses the note where the worker runs and keeps only what the database row needs.
NotePreparer encoding_preparer(RecordEncoderPool& encoders) {
  // The pool is held by reference and must outlive every copy of the preparer.
  return [&encoders](PreparedNote& prepared) {
    // Must come before the note is replaced by its header below: the record is made from the full
    // note, bodies and resources included.
    prepared.encoded = encoders.encode_note(prepared.note);
    edam::Note header;
    header.__set_guid(prepared.note.guid);
    header.__set_title(prepared.note.title);
    header.__set_notebookGuid(prepared.note.notebookGuid);
    // Copied only when set, so that an absent value stays distinguishable from a default one.
    if (prepared.note.__isset.active) header.__set_active(prepared.note.active);
    // The store compares versions by it.
    if (prepared.note.__isset.updateSequenceNum) header.__set_updateSequenceNum(prepared.note.updateSequenceNum);
    prepared.note = std::move(header);
  };
}

// A batch of the database's writes, as the download driver groups them.
class StorageWriteBatch : public WriteBatch {
 public:
  explicit StorageWriteBatch(SqliteStorage& storage) : _transaction(storage.begin_batch()) {}
  void commit() override { _transaction.commit(); }

 private:
  SqliteTransaction _transaction;
};

}  // namespace

// The token is read once, here, and the worker keeps its own copy; a token the client gets later
// does not reach the download threads. Without a token the worker starts with an empty string.
NoteSynchronizer::NoteSynchronizer(EvernoteClientSync& note_client, SqliteStorage& note_storage,
                                   int max_download_workers, int download_cache_memory_limit, bool include_tasks)
    : _note_client(note_client),
      _storage(note_storage),
      _max_download_workers(max_download_workers),
      _include_tasks(include_tasks),
      _note_worker(note_client.token() ? note_client.token()->raw : std::string(), client_factory(note_client),
                   encoding_preparer(_encoders), download_cache_memory_limit) {}

// The order of the steps matters. The user check comes before any write, so that one account's
// data is not mixed into another's database. Own and linked chunks both come before the queue is
// read, because both add notes to it. An exception from any step ends the run there: a download
// that aborts leaves out the tasks and the summary.
void NoteSynchronizer::sync() {
  const StopCheckingSection stop_checking;
  _raise_on_wrong_user();
  const std::int64_t versions_before = _storage.history().version_count();

  logger().info("Syncing user notebooks...");
  _sync_chunks();

  const auto& linked_notebooks = _note_client.linked_notebooks();
  if (!linked_notebooks.empty()) {
    logger().info("Syncing linked notebooks...");
    for (const auto& l_notebook : linked_notebooks) _sync_linked_notebook(l_notebook);
  }

  // Read from the database and not gathered from the chunks, so notes still queued from an earlier
  // run are tried again even when the chunks brought nothing new.
  const std::vector<NoteForSync> notes_to_sync = _storage.notes().get_notes_for_sync();
  _counters.notes_queued = static_cast<std::int64_t>(notes_to_sync.size());
  logger().info(fmt::format("{} note(s) to download...", notes_to_sync.size()));
  if (!notes_to_sync.empty()) {
    _authorize_linked_notebooks_for_notes(notes_to_sync);
    _counters.skipped_notes = static_cast<std::int64_t>(_download_scheduled_notes(notes_to_sync));
    // Every queued note was either written or skipped when the driver returns normally: 10 queued
    // with 2 skipped gives 8 updated.
    _counters.updated_notes = static_cast<std::int64_t>(notes_to_sync.size()) - _counters.skipped_notes;
  }

  if (_include_tasks) {
    logger().info("Syncing tasks...");
    _sync_chunks_v2();
  }
  // The difference to the count taken at the start, so only versions added during this run are
  // reported.
  _counters.kept_versions = _storage.history().version_count() - versions_before;
  _log_summary();
}

void NoteSynchronizer::_raise_on_wrong_user() {
  const std::string local_user = _storage.config().get_config_value("user");
  const std::string& remote_user = _note_client.user();
  if (local_user != remote_user) throw WrongAuthUserError(local_user, remote_user);
}

void NoteSynchronizer::_sync_chunks() {
  const std::int64_t remote_usn = _note_client.get_remote_usn();
  std::int64_t local_usn = _storage.config().get_config_int("USN");
  // Only equality ends the step early. A remote number below the local one still goes on to the
  // chunks, with the bar's total held at 0 by the max.
  if (remote_usn == local_usn) {
    logger().info("User notebooks are up to date, nothing to sync!");
    return;
  }
  ProgressBar bar(static_cast<std::size_t>(std::max<std::int64_t>(0, remote_usn - local_usn)));
  _note_client.iter_sync_chunks(static_cast<std::int32_t>(local_usn), [&](edam::SyncChunk&& chunk) {
    _process_chunk(chunk);
    // Saved after the chunk's content: if processing throws, the old position stays and the next
    // run asks for this chunk again. The other order could lose changes.
    _storage.config().set_config_value("USN", std::to_string(chunk.chunkHighUSN));
    // The bar takes steps, not positions, so local_usn moves along with the chunks. From 100 to
    // 250 the total is 150; chunks ending at 180 and 250 add 80 and 70.
    bar.update(static_cast<std::size_t>(std::max<std::int64_t>(0, chunk.chunkHighUSN - local_usn)));
    local_usn = chunk.chunkHighUSN;
    // Checked only once the chunk and its position are stored, so a stop loses nothing of it.
    throw_if_stop_requested();
  });
  bar.finish();
}

// Applies one linked notebook's chunks from that notebook's own stored position, separate from the
// account's.
void NoteSynchronizer::_sync_linked_notebook(const edam::LinkedNotebook& l_notebook) {
  auto& notebooks = _storage.notebooks();
  const std::int64_t usn = notebooks.get_linked_notebook_usn(l_notebook.guid);
  _note_client.iter_linked_notebook_sync_chunks(
      l_notebook, static_cast<std::int32_t>(usn), [&](edam::SyncChunk&& chunk) {
        for (auto& notebook : chunk.notebooks) {
          // The notebook is filed under the link's stack, not the owner's.
          notebook.stack = l_notebook.stack;
          // The flag is copied along with the value, so a link without a stack also clears the one
          // the owner set. Both edits change the chunk itself and so must precede _process_chunk,
          // which stores the same notebooks.
          notebook.__isset.stack = l_notebook.__isset.stack;
          notebooks.add_linked_notebook(l_notebook, notebook);
        }
        _process_chunk(chunk);
        notebooks.set_linked_notebook_usn(l_notebook.guid, chunk.chunkHighUSN);
        throw_if_stop_requested();
      });
}

// Deletions go first, so that something both expunged and listed in one chunk ends up stored.
// Notes are only queued here; their content comes with the download stage.
void NoteSynchronizer::_process_chunk(const edam::SyncChunk& chunk) {
  _expunge(chunk);
  if (!chunk.notebooks.empty()) {
    _storage.notebooks().add_notebooks(chunk.notebooks);
    _counters.updated_notebooks += static_cast<std::int64_t>(chunk.notebooks.size());
  }
  if (!chunk.notes.empty()) _storage.notes().add_notes_for_sync(chunk.notes);
}

// The counters add up what the service listed, whether or not the database held those items.
void NoteSynchronizer::_expunge(const edam::SyncChunk& chunk) {
  auto& notebooks = _storage.notebooks();
  if (!chunk.expungedNotebooks.empty()) {
    notebooks.expunge_notebooks(chunk.expungedNotebooks);
    _counters.expunged_notebooks += static_cast<std::int64_t>(chunk.expungedNotebooks.size());
  }
  if (!chunk.expungedNotes.empty()) {
    _storage.notes().expunge_notes(chunk.expungedNotes);
    _counters.expunged_notes += static_cast<std::int64_t>(chunk.expungedNotes.size());
  }
  if (!chunk.expungedLinkedNotebooks.empty()) {
    notebooks.expunge_linked_notebooks_with_notes(chunk.expungedLinkedNotebooks);
    _counters.expunged_linked_notebooks += static_cast<std::int64_t>(chunk.expungedLinkedNotebooks.size());
  }
}

// The set reduces the queue to one request per linked notebook: 50 notes from 2 notebooks cost 2
// requests. Notes without a link, or with an empty one, belong to the account and need no entry.
void NoteSynchronizer::_authorize_linked_notebooks_for_notes(const std::vector<NoteForSync>& notes) {
  std::set<std::string> l_guids;
  for (const auto& note : notes) {
    if (note.linked_notebook_guid && !note.linked_notebook_guid->empty()) l_guids.insert(*note.linked_notebook_guid);
  }
  if (l_guids.empty()) return;
  logger().info(fmt::format("Requesting access to {} linked notebook(s)...", l_guids.size()));
  for (const auto& l_guid : l_guids) {
    const edam::Notebook notebook = _storage.notebooks().get_notebook_by_linked_guid(l_guid);
    const NotebookAuth auth = _note_client.auth_linked_notebook(l_guid, notebook.guid);
    // Replaces an entry left by an earlier call, so the downloads use the token just obtained.
    _linked_notebooks_auth.insert_or_assign(l_guid, NoteAuth{auth.token, auth.shard});
  }
}

// Returns how many notes the driver skipped. The writer and the batches run on the calling thread,
// so the references they capture need to last only for this call.
std::size_t NoteSynchronizer::_download_scheduled_notes(const std::vector<NoteForSync>& notes) {
  std::vector<NoteToDownload> queue;
  queue.reserve(notes.size());
  for (const auto& note : notes) queue.push_back({note.guid, note.title, note.linked_notebook_guid});
  NoteStorage& store = _storage.notes();
  const NoteWriter writer = [&store](const PreparedNote& prepared) { store.add_note(prepared.note, prepared.encoded); };
  // One commit (and its disk flushes) per batch of ready notes instead of per note; each
  // note's record and its leaving the queue still go together.
  WriteBatching batching;
  batching.open = [this] { return std::make_unique<StorageWriteBatch>(_storage); };
  return download_scheduled_notes(queue, _linked_notebooks_auth, _note_worker, _max_download_workers, writer,
                                  THREAD_CHUNK_SIZE, batching);
}

void NoteSynchronizer::_sync_chunks_v2() {
  const std::int64_t last_connection = _storage.config().get_config_int("last_connection_tasks");
  // No total is known for tasks, so the bar just counts chunks.
  ProgressBar bar(std::nullopt);
  _note_client.iter_sync_chunks_v2(last_connection, [&](SyncChunkV2&& chunk) {
    _process_chunk_v2(chunk);
    // The position here is a timestamp, stored as one past the chunk's last: 1000 is saved as
    // 1001. As with the note chunks, it is written only after the content.
    _storage.config().set_config_value("last_connection_tasks", std::to_string(chunk.last_timestamp + 1));
    bar.update(1);
    throw_if_stop_requested();
  });
  bar.finish();
}

// Expunges before adding, as _process_chunk does, so an item in both lists of a chunk remains
// stored.
void NoteSynchronizer::_process_chunk_v2(const SyncChunkV2& chunk) {
  if (!chunk.expunged_tasks.empty()) _storage.tasks().expunge_tasks(chunk.expunged_tasks);
  if (!chunk.expunged_reminders.empty()) _storage.reminders().expunge_reminders(chunk.expunged_reminders);
  _counters.expunged_tasks += static_cast<std::int64_t>(chunk.expunged_tasks.size());
  _counters.expunged_reminders += static_cast<std::int64_t>(chunk.expunged_reminders.size());
  _storage.tasks().add_tasks(chunk.tasks);
  _counters.updated_tasks += static_cast<std::int64_t>(chunk.tasks.size());
  _storage.reminders().add_reminders(chunk.reminders);
  _counters.updated_reminders += static_cast<std::int64_t>(chunk.reminders.size());
}

// Logs a readable line for each count above zero, then one summary line that keeps the zeros too.
void NoteSynchronizer::_log_summary() const {
  const SyncCounters& c = _counters;
  const std::pair<const char*, std::int64_t> lines[] = {
      {"Updated or added notebooks", c.updated_notebooks}, {"Updated or added notes", c.updated_notes},
      {"Updated or added tasks", c.updated_tasks},         {"Updated or added reminders", c.updated_reminders},
      {"Expunged notebooks", c.expunged_notebooks},        {"Expunged linked notebooks", c.expunged_linked_notebooks},
      {"Expunged notes", c.expunged_notes},                {"Expunged tasks", c.expunged_tasks},
      {"Expunged reminders", c.expunged_reminders},
  };
  for (const auto& [label, count] : lines) {
    if (count > 0) logger().info(fmt::format("{}: {}", label, count));
  }
  if (c.kept_versions > 0) logger().info(fmt::format("Kept in the note history: {} note version(s)", c.kept_versions));
  // The values are matched to the names by position alone, so a new counter must go into the same
  // place in the text and in the arguments.
  logger().info(fmt::format(
      "Sync summary: notes_queued={}, updated_or_added_notebooks={}, updated_or_added_notes={}, "
      "updated_or_added_tasks={}, updated_or_added_reminders={}, expunged_notebooks={}, "
      "expunged_linked_notebooks={}, expunged_notes={}, expunged_tasks={}, expunged_reminders={}, skipped_notes={}",
      c.notes_queued, c.updated_notebooks, c.updated_notes, c.updated_tasks, c.updated_reminders,
      c.expunged_notebooks, c.expunged_linked_notebooks, c.expunged_notes, c.expunged_tasks, c.expunged_reminders,
      c.skipped_notes));
}

}  // namespace varnholt
