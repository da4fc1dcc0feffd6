/*
 * Runs tinyproxy in a forked child with its own folder for configuration and log, and counts from
 * that log the CONNECT requests that came through. The constructor picks a port, writes the
 * configuration, forks and then tries the port until a connection succeeds, so a finished object
 * is ready for use. The destructor and a failed start both end the child through stop().
 */
#pragma once
// A tinyproxy child on a free loopback port, started in the foreground with a
// generated configuration and stopped (SIGTERM, then waited for) when the object goes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace varnholt::testing {

inline constexpr const char* TINYPROXY_BIN = "/usr/bin/tinyproxy";

// Binds to port 0, reads back the port the system chose and closes the socket. Nothing reserves
// the port afterwards, so use it soon.
inline int free_loopback_port() {
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  return ntohs(address.sin_port);
}

inline bool accepts_connections(int port) {
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(probe);
  return connected;
}

class TinyproxyProcess {
 public:
  // `basic_auth` ("user pass") makes the proxy demand Basic credentials.
  explicit TinyproxyProcess(std::optional<std::string> basic_auth = std::nullopt) {
    // The port number here only makes the folder name more distinct; the proxy's own port is asked
    // for separately below.
    _directory = std::filesystem::temp_directory_path() /
                 ("varnholt-tinyproxy-" + std::to_string(::getpid()) + "-" + std::to_string(free_loopback_port()));
    std::filesystem::create_directories(_directory);
    _port = free_loopback_port();
    {
      // The inner scope closes the stream, and so flushes the file, before the child can read it.
      std::ofstream config(_directory / "tinyproxy.conf");
      config << "Port " << _port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 10\n"
             << "LogFile \"" << log_path().string() << "\"\nLogLevel Info\nAllow 127.0.0.1\nDisableViaHeader Yes\n";
      if (basic_auth) config << "BasicAuth " << *basic_auth << "\n";
    }
    _pid = ::fork();
    if (_pid == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      // `-d` keeps the proxy in this very process, so `_pid` is what stop() must signal. If exec
      // fails, _exit ends the child without running the exit handlers it inherited from the test.
      const std::string config = (_directory / "tinyproxy.conf").string();
      ::execl(TINYPROXY_BIN, "tinyproxy", "-d", "-c", config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!accepts_connections(_port)) {
      if (std::chrono::steady_clock::now() > deadline) {
        // The destructor does not run when a constructor throws, so the child has to be ended
        // here.
        stop();
        throw std::runtime_error("tinyproxy did not start");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  ~TinyproxyProcess() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(_directory, ignored);
  }
  TinyproxyProcess(const TinyproxyProcess&) = delete;
  TinyproxyProcess& operator=(const TinyproxyProcess&) = delete;

  int port() const { return _port; }
  // The proxy URL, with "user:password@" when `credentials` is given.
  std::string url(const std::string& credentials = "") const {
    return "http://" + (credentials.empty() ? "" : credentials + "@") + "127.0.0.1:" + std::to_string(_port);
  }
  // How many CONNECT requests the proxy has logged for `target` ("host:port").
  int connect_count(const std::string& target) const {
    std::ifstream log(log_path());
    std::string line;
    int count = 0;
    while (std::getline(log, line)) {
      // The blank after the target matters: without it "host:80" would also count requests for
      // "host:8080".
      if (line.find("Request (file descriptor") != std::string::npos &&
          line.find("CONNECT " + target + " ") != std::string::npos) {
        ++count;
      }
    }
    return count;
  }

 private:
  std::filesystem::path log_path() const { return _directory / "tinyproxy.log"; }

  void stop() {
    // Covers a failed fork and a second call. It also keeps -1 away from kill(), which would
    // signal every process the user may signal.
    if (_pid <= 0) return;
    ::kill(_pid, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // WNOHANG returns 0 while the child still runs; another result ends the loop, with the child
    // reaped. After five seconds SIGKILL follows, and the blocking wait then collects it.
    while (::waitpid(_pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    _pid = -1;
  }

  std::filesystem::path _directory;
  int _port = 0;
  pid_t _pid = -1;
};

}  // namespace varnholt::testing
