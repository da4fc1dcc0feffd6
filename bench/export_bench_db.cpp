// Fills a database for the export benchmark through the storage API: notebooks (some in
// stacks), notes with ENML content and attachments of random (incompressible) bytes, and a
// few tasks. Records are compressed on all cores, stored from the main thread.
//
// usage: export_bench_db DATABASE [NOTES=2000] [ATTACHMENT_MB=320] [NOTEBOOKS=10]

#include <openssl/evp.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "Types_types.h"
#include "varnholt/storage/note_storage.h"
#include "varnholt/storage/record_codec.h"

namespace {

namespace edam = evernote::edam;

// Builds benchmark data from note numbers alone and stores it through one thread. Worker threads
// each take the next number, generate that note with its attachments, compress its record and put
// both into a shared queue; the main thread empties the queue and is the only one to touch the
// storage. The notebooks go in first, under the same ids that the notes refer to. A note's content
// is the same from run to run, but the order of storing, and so which notes get a task, depends on
// thread timing.
struct Settings {
  std::filesystem::path database;
  int notes = 2000;
  std::int64_t attachment_bytes = 320LL * 1024 * 1024;
  int notebooks = 10;
};

// Steps an xorshift generator in place. A state of zero would stay zero for good, so the caller
// has to start from another value.
std::uint64_t next_random(std::uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

std::string random_bytes(std::size_t size, std::uint64_t seed) {
  std::string bytes(size, '\0');
  // The 1 keeps seed 0, which attachment 0 of note 0 uses, from starting at the zero state.
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t value = next_random(state);
    // Each generated value gives eight bytes, lowest first, and the last one may be cut: for size
    // 10 the second value fills only two.
    for (std::size_t j = 0; j < 8 && i + j < size; ++j) bytes[i + j] = static_cast<char>(value >> (8 * j));
  }
  return bytes;
}

// Returns the raw 16 digest bytes, not hex text.
std::string md5(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), length);
}

// Note i: one to three attachments whose sizes vary around the mean.
edam::Note make_note(int i, const Settings& settings) {
  edam::Note note;
  note.__set_guid("bench-note-" + std::to_string(i));
  note.__set_title("Benchmark note " + std::to_string(i));
  // Notebooks are dealt out in turn and must number at least one: with 10 of them, note 23 goes to
  // bench-nb-3. The id has to match the one main gives the notebook.
  note.__set_notebookGuid("bench-nb-" + std::to_string(i % settings.notebooks));
  note.__set_active(true);
  note.__set_created(1600000000000 + i * 60000LL);
  note.__set_updated(1650000000000 + i * 60000LL);
  note.__set_tagNames({"bench", "tag" + std::to_string(i % 7)});
  std::string content = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<en-note>";
  for (int p = 0; p < 20; ++p) content += "<div>Paragraph " + std::to_string(p) + " of note " + std::to_string(i) + " &amp; some text.</div>";
  // With the defaults each note gets 335544320 / 2000 = 167772 bytes. Note 2 splits that over
  // three attachments of 18641, 55924 and 93206 bytes; rounding down loses one byte.
  const std::int64_t mean = settings.attachment_bytes / settings.notes;
  const int count = 1 + i % 3;
  std::vector<edam::Resource> resources;
  for (int r = 0; r < count; ++r) {
    // Unequal sizes (1, 3, 5, ... parts of count squared) that add up to the note's share.
    const auto size = static_cast<std::size_t>(mean * (2 * r + 1) / (count * count));
    edam::Data data;
    // There are at most three attachments, so the factor 16 gives each attachment a seed of its
    // own and no two repeat the same stream.
    data.__set_body(random_bytes(size, static_cast<std::uint64_t>(i) * 16 + r));
    data.__set_bodyHash(md5(data.body));
    data.__set_size(static_cast<std::int32_t>(size));
    edam::Resource resource;
    resource.__set_data(data);
    resource.__set_mime(r % 2 ? "application/pdf" : "image/jpeg");
    edam::ResourceAttributes attributes;
    attributes.__set_fileName("file" + std::to_string(r) + (r % 2 ? ".pdf" : ".jpg"));
    resource.__set_attributes(attributes);
    resources.push_back(std::move(resource));
    content += "<en-media type=\"image/jpeg\" hash=\"00\"/>";
  }
  note.__set_resources(resources);
  note.__set_content(content + "</en-note>");
  return note;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: export_bench_db DATABASE [NOTES] [ATTACHMENT_MB] [NOTEBOOKS]\n";
    return 2;
  }
  Settings settings;
  settings.database = argv[1];
  if (argc > 2) settings.notes = std::atoi(argv[2]);
  if (argc > 3) settings.attachment_bytes = std::atoll(argv[3]) * 1024 * 1024;
  if (argc > 4) settings.notebooks = std::atoi(argv[4]);

  varnholt::initialize_db(settings.database);
  varnholt::SqliteStorage storage(settings.database);
  storage.config().set_config_value("DB_VERSION", "6");
  storage.config().set_config_value("USN", "0");
  std::vector<edam::Notebook> notebooks;
  for (int n = 0; n < settings.notebooks; ++n) {
    edam::Notebook notebook;
    notebook.__set_guid("bench-nb-" + std::to_string(n));
    notebook.__set_name("Notebook " + std::to_string(n));
    // Of the ten default notebooks, 1 and 7 share Stack 1, 3 and 9 share Stack 0, 5 is alone in
    // Stack 2, and the even ones have no stack.
    if (n % 2) notebook.__set_stack("Stack " + std::to_string(n % 3));
    notebooks.push_back(notebook);
  }
  storage.notebooks().add_notebooks(notebooks);

  // Workers compress; the main thread stores, in any order, with a bounded queue.
  std::mutex mutex;
  // Workers wait here for room and the main thread for a note. Both use the one condition, so it
  // takes notify_all: a single wake-up could reach the wrong side.
  std::condition_variable changed;
  std::deque<std::pair<edam::Note, std::string>> ready;
  std::atomic<int> next{0};
  // hardware_concurrency may return 0 when the number is unknown; one worker is still needed to
  // fill the queue.
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (int i = next++; i < settings.notes; i = next++) {
        edam::Note note = make_note(i, settings);
        std::string record = varnholt::encode_note(note);
        std::unique_lock lock(mutex);
        // Bounds the memory held by finished notes: with 8 workers at most 16 wait in the queue,
        // and each worker holds one more. Generating and compressing happen before the lock is
        // taken, so they run in parallel.
        changed.wait(lock, [&] { return ready.size() < 2 * workers; });
        ready.emplace_back(std::move(note), std::move(record));
        changed.notify_all();
      }
    });
  }
  // Each number below the note count yields one queue entry, so counting entries is enough to know
  // when the workers are done.
  for (int stored = 0; stored < settings.notes; ++stored) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !ready.empty(); });
    auto [note, record] = std::move(ready.front());
    ready.pop_front();
    changed.notify_all();
    // Unlocked before the database write, so that workers can go on queueing meanwhile.
    lock.unlock();
    storage.notes().add_note(note, record);
    // Counts in storing order, not by note number, so task-3 may belong to a different note in
    // each run.
    if (stored % 3 == 0) {
      varnholt::Task task;
      task.taskId = fmt::format("task-{}", stored);
      task.parentId = note.guid;
      task.label = "Task of " + note.title;
      task.sortWeight = fmt::format("w{}", stored % 5);
      storage.tasks().add_task(task);
    }
    if (stored % 100 == 0) std::cerr << "\rstored " << stored << "/" << settings.notes << std::flush;
  }
  for (auto& thread : threads) thread.join();
  std::cerr << "\rstored " << settings.notes << " notes\n";
  return 0;
}
