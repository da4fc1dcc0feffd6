// varnholt-fake-service: runs the fake note service until SIGTERM/SIGINT or
// POST /__control/shutdown. See fake_service.h for what it serves.
#include "fake_service.h"
#include "test_certs.h"

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

// Writes to a neighbouring file and renames it into place. The rename is atomic, so a process
// polling for the port file sees either no new file or the complete number, never a half-written
// one.
void write_port_file(const std::string& path, int port) {
  std::string temporary = path + ".tmp";
  {
    // The inner block closes the stream, and so flushes it, before the rename.
    std::ofstream out(temporary);
    out << port << "\n";
    if (!out) throw std::runtime_error("cannot write " + temporary);
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  using varnholt::fake::ServiceOptions;
  ServiceOptions options;
  // A reference, so the size options below write straight into the options passed to the service.
  auto& size = options.world.size;
  std::string port_file;
  std::string certs_dir;
  CLI::App app{"Fake note service for tests, the demo and benchmarks"};
  app.add_option("--host", options.host, "Address to listen on")->capture_default_str();
  app.add_option("--port", options.port, "Port (0: any free port)")->capture_default_str();
  app.add_option("--port-file", port_file, "Write the port here once listening");
  app.add_option("--tls-cert", options.tls_cert, "Server certificate (PEM); serve HTTPS");
  app.add_option("--tls-key", options.tls_key, "Server key (PEM)");
  app.add_option("--make-test-certs", certs_dir, "Write test certificates into this folder and exit");
  app.add_option("--seed", options.world.seed, "Seed of the generated account")->capture_default_str();
  app.add_option("--user", options.world.username, "User name of the account")->capture_default_str();
  app.add_option("--password", options.world.password, "Password of the account");
  app.add_flag("--two-factor", options.world.two_factor, "Password login needs a one-time code");
  app.add_option("--consumer-key", options.world.consumer_key, "Accepted API consumer key")->capture_default_str();
  app.add_option("--consumer-secret", options.world.consumer_secret, "Its secret");
  app.add_option("--notebooks", size.notebooks, "Notebooks")->capture_default_str()->check(CLI::Range(1, 100000));
  app.add_option("--notes", size.notes, "Active notes")->capture_default_str()->check(CLI::NonNegativeNumber);
  app.add_option("--attachments-per-note", size.attachments_per_note, "Attachments per note")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  // From 1 byte up to 2^30, which is 1,073,741,824 bytes.
  app.add_option("--attachment-bytes", size.attachment_bytes, "Size of each attachment")
      ->capture_default_str()
      ->check(CLI::Range(int64_t{1}, int64_t{1} << 30));
  app.add_option("--tags", size.tags, "Tags")->capture_default_str()->check(CLI::NonNegativeNumber);
  app.add_option("--linked-notebooks", size.linked_notebooks, "Linked notebooks (the second one is public)")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--linked-notes", size.linked_notes, "Notes in each linked notebook")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--trash", size.trash, "Notes in the trash")->capture_default_str()->check(CLI::NonNegativeNumber);
  app.add_option("--tasks", size.tasks, "Tasks (every second one with a reminder)")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--threads", options.threads, "Server threads")->capture_default_str()->check(CLI::Range(1, 1024));
  app.add_option("--latency-ms", options.latency_ms, "Hold every service reply back this long (a distant network)")
      ->capture_default_str()
      ->check(CLI::Range(0, 60000));
  app.add_option("--keep-alive-timeout", options.keep_alive_seconds, "Close a kept connection idle this many seconds")
      ->capture_default_str()
      ->check(CLI::Range(1, 3600));
  app.add_option("--keep-alive-max", options.keep_alive_requests, "Close a connection after this many requests")
      ->capture_default_str()
      ->check(CLI::Range(1, 1000000));
  bool exit_with_parent = false;
  app.add_flag("--exit-with-parent", exit_with_parent, "Stop when the starting process ends");
  // Returns from main by itself on a parse error or a help request, so nothing below runs then.
  CLI11_PARSE(app, argc, argv);

  try {
    // Making certificates is a separate mode that ends before any server or thread exists.
    if (!certs_dir.empty()) {
      varnholt::fake::make_test_certs(certs_dir);
      return 0;
    }
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    // Must come before the service starts its threads, because they inherit this mask. Otherwise a
    // SIGTERM could be delivered to a server thread and end the process at once, instead of
    // waiting for the sigwait below.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    varnholt::fake::FakeService service(options);
    int port = service.start();
    // Written only after start() has returned, so whoever finds the file can connect at once.
    if (!port_file.empty()) write_port_file(port_file, port);
    std::cerr << "varnholt-fake-service listening on " << service.url() << std::endl;
    // Waiting in an ordinary thread avoids the limits of a signal handler, where taking locks is
    // not allowed. It is detached because a signal may never come: after a shutdown through the
    // control API it is still waiting when main returns. It only requests the stop; joining is
    // left to the main thread.
    std::thread([&service, stop_signals] {
      int signal = 0;
      sigwait(&stop_signals, &signal);
      service.request_stop();
    }).detach();
    // When the parent ends, the system gives this process a new parent, so getppid() changes. The
    // original number is captured on the main thread while creating the watcher, which then
    // compares every 250 ms and requests a stop at the first difference.
    if (exit_with_parent) {
      // A test killed hard leaves no service behind.
      std::thread([&service, parent = getppid()] {
        while (getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(250));
        service.request_stop();
      }).detach();
    }
    // Blocks here for the life of the service, whichever of the stop routes ends it.
    service.wait();
    return 0;
  } catch (const std::exception& e) {
    // Failures in setup, such as an unusable certificate, a port that cannot be bound or an
    // unwritable port file, end here with exit status 1.
    std::cerr << "varnholt-fake-service: " << e.what() << std::endl;
    return 1;
  }
}
