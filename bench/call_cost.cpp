// The cost of one service call: `calls` checkVersion calls spread over `threads` threads,
// against VARNHOLT_SERVICE_URL and trusting the program's CA bundle (VARNHOLT_CA_BUNDLE).
// "kept": each thread makes its calls with one client, on the connection it keeps, as a
// sync does; "fresh": each call has a client and connection of its own.
// Prints "<calls> <wall seconds> <CPU seconds>".
//   varnholt_bench_call_cost <calls> <threads> kept|fresh

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "process_cpu.h"
#include "varnholt/service/evernote_client.h"
#include "varnholt/service/evernote_client_util_ssl.h"

int main(int argc, char** argv) {
  if (argc != 4 || (std::string(argv[3]) != "kept" && std::string(argv[3]) != "fresh")) {
    std::fprintf(stderr, "usage: %s <calls> <threads> kept|fresh\n", argv[0]);
    return 2;
  }
  const int calls = std::stoi(argv[1]);
  const int threads = std::stoi(argv[2]);
  const bool fresh = std::string(argv[3]) == "fresh";
  const auto new_client = [] {
    return std::make_unique<varnholt::EvernoteClient>("evernote", std::nullopt, 0, varnholt::get_cafile_path(false));
  };
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = process_cpu_seconds();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      try {
        auto client = new_client();
        while (next++ < calls) {
          if (fresh) client = new_client();
          client->check_version();
        }
      } catch (const std::exception& error) {
        std::fprintf(stderr, "call failed: %s\n", error.what());
        failed = true;
      }
    });
  }
  for (auto& thread : pool) thread.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) return 1;
  std::printf("%d %.3f %.3f\n", calls, seconds, process_cpu_seconds() - cpu_start);
  return 0;
}
