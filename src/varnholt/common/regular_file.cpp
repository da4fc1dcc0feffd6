/*
 * Reads a file whole after checking that it is a regular one. The check and the reads use the same
 * open descriptor, so exchanging the file at that path in between has no effect on what is read.
 * Failures to open, inspect or read end in a FileReadError, and the descriptor is closed on every
 * way out.
 */
#include "varnholt/common/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace varnholt {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : _fd(fd) {}
  ~FileDescriptor() {
    if (_fd >= 0) ::close(_fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return _fd; }

 private:
  int _fd;
};

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& why) { throw FileReadError(path, why); }

}  // namespace

FileReadError::FileReadError(const std::filesystem::path& path, std::string reason)
    : VarnholtError(fmt::format("cannot read '{}': {}", path.string(), reason)), _reason(std::move(reason)) {}

std::string read_regular_file(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO without a writer would otherwise wait for one.
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) fail(path, std::strerror(errno));
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) fail(path, std::strerror(errno));
  if (!S_ISREG(status.st_mode)) fail(path, "not a regular file");
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count == 0) return bytes;
    // A signal interrupted the read before any data arrived, so it is repeated.
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) fail(path, std::strerror(errno));
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
}

}  // namespace varnholt
