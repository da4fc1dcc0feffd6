// A network between the program and the fake service, for bench/sync_bench.sh: a TCP
// proxy on loopback that adds a round-trip time (RTT) the way a distant service does.
// A new connection costs one RTT before its first message goes out (the TCP handshake);
// every message (what one read returns) then reaches the other side RTT/2 after it was
// read, in both directions, in order. TLS passes through untouched, so its handshake pays
// its round trips too. It runs until it is killed.
//   varnholt_bench_latency_proxy <target port on 127.0.0.1> <rtt ms> <port file>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

void no_delay(int socket) {
  const int on = 1;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

// Both ends of one proxied connection; closed when both directions are done.
struct Pair {
  int client = -1;
  int server = -1;
  ~Pair() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
};

struct Message {
  Clock::time_point due;
  std::string bytes;
};

// Writes everything that is due; false when the destination is gone.
bool send_due(std::deque<Message>& queue, int to) {
  while (!queue.empty() && queue.front().due <= Clock::now()) {
    const std::string& bytes = queue.front().bytes;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t count = send(to, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (count <= 0) return false;
      sent += static_cast<std::size_t>(count);
    }
    queue.pop_front();
  }
  return true;
}

// Carries one direction: each message read from `from` is written to `to` at
// max(read time, `opens`) + `delay`. An end of stream is passed on once the messages
// before it are out; a failure closes both ways.
void carry(std::shared_ptr<Pair> pair, int from, int to, Clock::time_point opens, Clock::duration delay) {
  std::deque<Message> queue;
  bool reading = true;
  char buffer[64 * 1024];
  while (reading || !queue.empty()) {
    int timeout = -1;
    if (!queue.empty()) {
      const auto wait = std::chrono::ceil<Milliseconds>(queue.front().due - Clock::now());
      timeout = static_cast<int>(std::max<Milliseconds::rep>(0, wait.count()));
    }
    pollfd ready{from, static_cast<short>(reading ? POLLIN : 0), 0};
    if (poll(&ready, 1, timeout) < 0) break;
    if (reading && (ready.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t count = recv(from, buffer, sizeof(buffer), 0);
      if (count < 0) break;
      if (count == 0) {
        reading = false;
      } else {
        queue.push_back({std::max(Clock::now(), opens) + delay, std::string(buffer, static_cast<std::size_t>(count))});
      }
    }
    if (!send_due(queue, to)) break;
  }
  if (reading || !queue.empty()) {
    shutdown(pair->client, SHUT_RDWR);
    shutdown(pair->server, SHUT_RDWR);
  } else {
    shutdown(to, SHUT_WR);
  }
}

void serve(int listener, int target_port, Clock::duration rtt) {
  for (;;) {
    const int client = accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    auto pair = std::make_shared<Pair>();
    pair->client = client;
    const Clock::time_point opens = Clock::now() + rtt;
    pair->server = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in target = loopback(target_port);
    if (connect(pair->server, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0) continue;
    no_delay(pair->client);
    no_delay(pair->server);
    std::thread(carry, pair, pair->client, pair->server, opens, rtt / 2).detach();
    std::thread(carry, pair, pair->server, pair->client, opens, rtt / 2).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <target port> <rtt ms> <port file>\n", argv[0]);
    return 2;
  }
  const int target_port = std::stoi(argv[1]);
  const Clock::duration rtt = Milliseconds(std::stoi(argv[2]));
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof(address);
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 128) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("latency proxy: cannot listen");
    return 1;
  }
  {
    const std::string port_file = argv[3];
    std::ofstream(port_file + ".tmp") << ntohs(address.sin_port) << "\n";
    std::rename((port_file + ".tmp").c_str(), port_file.c_str());
  }
  serve(listener, target_port, rtt);
  return 0;
}
