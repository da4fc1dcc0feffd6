// Builds a database of generated notes for the storage benchmark:
//   varnholt_bench_make_db <path> <note count>
// Notes carry a few KB of text; every tenth has two attachments. Records are
// compressed on worker threads and stored on the main thread, as a sync does.

#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "Types_types.h"
#include "varnholt/storage/note_storage.h"
#include "varnholt/storage/record_codec.h"

namespace {

using evernote::edam::Note;
using varnholt::SqliteStorage;

// Generates notes from their index, so the same count gives the same notes in each run. The main
// thread goes through the indexes in batches: a second thread encodes the first half of a batch
// while it encodes the other, and then it stores both halves in index order. Only the main thread
// uses the database, and no more than one batch is held in memory.
constexpr int NOTEBOOKS = 25;
constexpr int TRASH_EVERY = 20;
constexpr int ATTACHMENTS_EVERY = 10;
constexpr std::size_t BATCH = 256;

const char* const WORDS[] = {"backup", "river",  "ledger", "orbit", "garden", "signal", "harbor", "copper",
                             "meadow", "vector", "lantern", "quartz", "summit", "thread", "willow", "zenith"};

// Adds whole words until the size is reached, so the result can run over: asking for 24 bytes
// gives 24 to 32, as the longest word has 7 letters and a separator up to 2.
std::string words(std::mt19937& rng, std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) {
    text += WORDS[rng() % std::size(WORDS)];
    text += rng() % 12 == 0 ? ".\n" : " ";
  }
  return text;
}

std::string attachment(std::mt19937& rng, std::size_t bytes) {
  // Half noise, half repetition: images compress a little, documents a lot.
  std::string data(bytes, '\0');
  // Only the noise half draws from the generator; the rest repeats the values 0 to 63.
  for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>(i < bytes / 2 ? rng() : i % 64);
  return data;
}

Note make_note(int index) {
  // Seeding by index makes a note independent of the thread and batch that build it.
  std::mt19937 rng(static_cast<unsigned>(index));
  Note note;
  note.__set_guid("note-" + std::to_string(index));
  note.__set_title(words(rng, 24));
  note.__set_notebookGuid("nb-" + std::to_string(index % NOTEBOOKS));
  // Notes 0, 20, 40 and so on are inactive. As 20 is a multiple of 10, each of them also has
  // attachments.
  note.__set_active(index % TRASH_EVERY != 0);
  // The length asked for is 3000 to 5999 bytes, drawn before the words themselves.
  note.__set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?><en-note><div>" + words(rng, 3000 + rng() % 3000) +
                     "</div></en-note>");
  note.__set_created(1600000000000 + index);
  note.__set_updated(1600000000000 + index * 1000);
  note.__set_tagNames({"tag" + std::to_string(index % 7)});
  if (index % ATTACHMENTS_EVERY == 0) {
    std::vector<evernote::edam::Resource> resources;
    for (int r = 0; r < 2; ++r) {
      evernote::edam::Resource resource;
      resource.__set_guid(note.guid + "-res-" + std::to_string(r));
      resource.__set_mime(r == 0 ? "image/png" : "application/pdf");
      evernote::edam::Data data;
      data.__set_body(attachment(rng, 8000 + rng() % 8000));
      data.__set_size(static_cast<int32_t>(data.body.size()));
      resource.__set_data(data);
      resources.push_back(resource);
    }
    note.__set_resources(resources);
  }
  return note;
}

// Notes [first, last) with their compressed records.
std::vector<std::pair<Note, std::string>> encode_range(int first, int last) {
  std::vector<std::pair<Note, std::string>> out;
  for (int i = first; i < last; ++i) {
    Note note = make_note(i);
    // Encoded before the move below, which empties the note.
    std::string blob = varnholt::encode_note(note);
    out.emplace_back(std::move(note), std::move(blob));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <path> <note count>\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const int count = std::atoi(argv[2]);
  varnholt::initialize_db(path);
  auto connection = varnholt::SqliteConnection::open_existing(path);
  // Generation speed only: the benchmark measures reading.
  connection->execute_script("PRAGMA synchronous = OFF;");
  // The storage has to use this very connection, because the synchronous setting holds per
  // connection.
  SqliteStorage storage(connection);
  storage.config().set_config_value("DB_VERSION", "6");
  storage.config().set_config_value("USN", "0");
  std::vector<evernote::edam::Notebook> notebooks;
  for (int i = 0; i < NOTEBOOKS; ++i) {
    evernote::edam::Notebook nb;
    nb.__set_guid("nb-" + std::to_string(i));
    nb.__set_name("Notebook " + std::to_string(i));
    notebooks.push_back(nb);
  }
  storage.notebooks().add_notebooks(notebooks);
  for (int first = 0; first < count; first += BATCH) {
    const int last = std::min<int>(count, first + BATCH);
    // The last batch may be short: for 300 notes it is 256 to 299, split at 278.
    const int middle = first + (last - first) / 2;
    auto half = std::async(std::launch::async, encode_range, first, middle);
    auto rest = encode_range(middle, last);
    // Waits for the other thread and rethrows here whatever ended it.
    auto first_half = half.get();
    for (auto* part : {&first_half, &rest}) {
      for (const auto& [note, blob] : *part) storage.notes().add_note(note, blob);
    }
  }
  std::printf("%d notes written to %s\n", count, path.c_str());
  return 0;
}
