/*
 * Starts a child process with redirected standard streams, then feeds and drains them from one
 * poll loop until both outputs end or the deadline passes. run_command prepares the descriptors
 * and forks; the child goes through exec_child and does not come back, while the parent closes the
 * child's ends, moves the data and turns the wait status into a number with decode_status.
 * run_varnholt puts the program path in front, and log_lines works on text captured earlier.
 */
#include "run_command.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace varnholt::testing {
namespace {

// A pipe whose ends are closed when they go out of use.
struct Pipe {
  // -1 marks an end as closed, which makes close_end repeatable and lets poll skip it. A copy
  // would close the same descriptors twice, so a Pipe is built in place and passed by reference.
  int fd[2] = {-1, -1};
  Pipe() {
    // Close-on-exec keeps these ends out of the executed program; the copies that dup2 makes on 0,
    // 1 and 2 do not carry the flag.
    if (pipe2(fd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  }
  // Both ends on one pseudo-terminal: [0] reads what the child writes, [1] types to it;
  // `child_end` receives the terminal side.
  explicit Pipe(int& child_end) {
    int master = -1;
    if (openpty(&master, &child_end, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(child_end, F_SETFD, FD_CLOEXEC);
    fd[0] = master;
    // A duplicate of the master lets the input side be closed while the output side is still read.
    fd[1] = fcntl(master, F_DUPFD_CLOEXEC, 0);
  }
  ~Pipe() {
    close_end(0);
    close_end(1);
  }
  void close_end(int end) {
    if (fd[end] >= 0) ::close(fd[end]);
    fd[end] = -1;
  }
};

[[noreturn]] void exec_child(const std::vector<std::string>& argv, const CommandOptions& options, int in, int out,
                             int err) {
  if (options.terminal) {
    // Only a session leader can take a controlling terminal, so setsid comes before the ioctl.
    setsid();
    ioctl(in, TIOCSCTTY, 0);
  }
  dup2(in, STDIN_FILENO);
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  if (options.working_directory && chdir(options.working_directory->c_str()) != 0) _exit(126);
  // Removal comes first, so a name in both lists ends up set.
  for (const auto& name : options.unset_env) unsetenv(name.c_str());
  for (const auto& [name, value] : options.set_env) setenv(name.c_str(), value.c_str(), 1);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // SIGKILL, for example, gives 128 + 9 = 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv, const CommandOptions& options) {
  if (argv.empty()) throw std::invalid_argument("run_command needs a program");
  int terminal = -1;
  Pipe err;
  std::optional<Pipe> in_pipe, out_pipe, pty;
  if (options.terminal) {
    pty.emplace(terminal);
  } else {
    in_pipe.emplace();
    out_pipe.emplace();
  }
  // On a terminal one master serves as both the child's input and its output.
  Pipe& in = options.terminal ? *pty : *in_pipe;
  Pipe& out = options.terminal ? *pty : *out_pipe;
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (options.terminal) exec_child(argv, options, terminal, terminal, err.fd[1]);
    exec_child(argv, options, in.fd[0], out.fd[1], err.fd[1]);
  }
  if (options.terminal) {
    ::close(terminal);
  } else {
    in.close_end(0);
    out.close_end(1);
  }
  err.close_end(1);
  // A blocking write of a large input could wait on a child that itself waits for its full output
  // pipe to be read.
  fcntl(in.fd[1], F_SETFL, O_NONBLOCK);

  CommandResult result;
  std::size_t written = 0;
  if (options.stdin_text.empty()) in.close_end(1);
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      result.timed_out = true;
      break;
    }
    pollfd fds[3] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}, {in.fd[1], POLLOUT, 0}};
    if (poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    if (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) {
      const ssize_t n = write(in.fd[1], options.stdin_text.data() + written, options.stdin_text.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 || written == options.stdin_text.size()) in.close_end(1);
    }
    for (auto [pollfd_index, pipe, target] :
         {std::tuple{0, &out, &result.stdout_text}, std::tuple{1, &err, &result.stderr_text}}) {
      if (!(fds[pollfd_index].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      // The end of output is a read of 0 on a pipe but an EIO error on a Linux pseudo-terminal, so
      // errors other than EINTR and EAGAIN close the end too.
      const ssize_t n = read(pipe->fd[0], buffer, sizeof buffer);
      if (n > 0) {
        target->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        pipe->close_end(0);
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_status = decode_status(status);
  return result;
}

CommandResult run_varnholt(const std::vector<std::string>& args, const CommandOptions& options) {
  std::vector<std::string> argv{VARNHOLT_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, options);
}

std::vector<std::string> log_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) {
    // In "12:00 | INFO | Done" the separators are at 5 and 12, so the level is the 4 characters
    // from 8 and the result is "INFO: Done". Later separators stay in the message.
    const auto first = line.find(" | ");
    const auto second = first == std::string::npos ? first : line.find(" | ", first + 3);
    if (second == std::string::npos) {
      lines.push_back(line);
    } else {
      lines.push_back(line.substr(first + 3, second - first - 3) + ": " + line.substr(second + 3));
    }
  }
  return lines;
}

}  // namespace varnholt::testing
