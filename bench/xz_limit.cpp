// The compression ceiling of a sync on this machine: serialises every note of a synced
// database the way the sync stores it and compresses them all with xz preset 6 on
// `threads` threads, one reused encoder each. Prints "<notes> <bytes> <wall seconds>
// <CPU seconds>", both times of the compression alone.
//   varnholt_bench_xz_limit <database> <threads>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "process_cpu.h"
#include "Types_types.h"
#include "varnholt/storage/note_storage.h"
#include "varnholt/storage/record_codec.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <database> <threads>\n", argv[0]);
    return 2;
  }
  const int threads = std::stoi(argv[2]);
  std::vector<std::string> serialised;
  std::size_t bytes = 0;
  {
    varnholt::SqliteStorage storage{std::filesystem::path(argv[1])};
    storage.notes().check_notes(false, [&](std::optional<evernote::edam::Note>&& note) {
      if (!note) return;
      serialised.push_back(varnholt::serialize_note(*note));
      bytes += serialised.back().size();
    });
  }

  std::atomic<std::size_t> next{0};
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = process_cpu_seconds();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      varnholt::RecordEncoder encoder;
      for (std::size_t i = next++; i < serialised.size(); i = next++) encoder.compress(serialised[i]);
    });
  }
  for (auto& thread : pool) thread.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%zu %zu %.3f %.3f\n", serialised.size(), bytes, seconds, process_cpu_seconds() - cpu_start);
  return 0;
}
