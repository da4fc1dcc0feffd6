#include "varnholt/export/export_file_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace varnholt {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void throw_errno(const std::string& what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Closes the descriptor and removes the temporary file unless it was committed.
class TemporaryFile {
 public:
  explicit TemporaryFile(const fs::path& target) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
      _path = target;
      _path += "." + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp";
      _fd = ::open(_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (_fd >= 0 || errno != EEXIST) break;
    }
    if (_fd < 0) throw_errno("Cannot create temporary file", _path);
  }
  ~TemporaryFile() {
    if (_fd >= 0) ::close(_fd);
    if (!_committed) ::unlink(_path.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t written = ::write(_fd, bytes.data(), bytes.size());
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) throw_errno("Cannot write file", _path);
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
  }

  void commit(const fs::path& target) {
    const int fd = _fd;
    _fd = -1;
    if (::close(fd) != 0) throw_errno("Cannot write file", _path);
    fs::rename(_path, target);
    _committed = true;
  }

 private:
  fs::path _path;
  int _fd = -1;
  bool _committed = false;
};

}  // namespace

void write_file_atomically(const fs::path& path, std::string_view bytes) {
  TemporaryFile file(path);
  file.write(bytes);
  file.commit(path);
}

nlohmann::ordered_json read_json_tolerantly(const fs::path& path) {
  std::ifstream input(path, std::ios::binary);
  if (!input) return nlohmann::ordered_json();
  std::ostringstream text;
  text << input.rdbuf();
  auto value = nlohmann::ordered_json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  return value.is_discarded() ? nlohmann::ordered_json() : value;
}

void write_json_file(const fs::path& path, const nlohmann::ordered_json& value) {
  write_file_atomically(path, value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace varnholt
