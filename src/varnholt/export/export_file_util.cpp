#include "varnholt/export/export_file_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "varnholt/common/json_text.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t WRITE_BUFFER_BYTES = 8 * 1024 * 1024;

[[noreturn]] void throw_errno(const std::string& what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// A short name, so that a target of the longest allowed name still has a valid temporary.
fs::path temp_name_beside(const fs::path& path) {
  static thread_local std::mt19937_64 random(std::random_device{}());
  return path.parent_path() / fmt::format(".varnholt-{:016x}.tmp", random());
}

void append_json_string(std::string& out, const std::string& text) {
  out += '"';
  append_json_escaped(out, text, JsonEscape::controls_only);
  out += '"';
}

void append_canonical(std::string& out, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {  // std::map: sorted by key bytes
        if (!first) out += ", ";
        first = false;
        append_json_string(out, key);
        out += ": ";
        append_canonical(out, item);
      }
      out += '}';
      break;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ", ";
        append_canonical(out, value[i]);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::string:
      append_json_string(out, value.get_ref<const std::string&>());
      break;
    default:
      out += value.dump();
  }
}

// Makes a rename inside `folder` durable; a folder that cannot be synced is left as it is.
void sync_directory(const fs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

AtomicFileWriter::AtomicFileWriter(fs::path path) : _path(std::move(path)) {
  for (;;) {
    _temp_path = temp_name_beside(_path);
    _fd = ::open(_temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (_fd >= 0) break;
    if (errno != EEXIST) throw_errno("Cannot create file", _temp_path);
  }
  _buffer.reserve(WRITE_BUFFER_BYTES);
}

AtomicFileWriter::~AtomicFileWriter() {
  if (_fd >= 0) {
    ::close(_fd);
    ::unlink(_temp_path.c_str());
  }
}

void AtomicFileWriter::write(std::string_view data) {
  _buffer.append(data);
  flush_if_full();
}

void AtomicFileWriter::flush_if_full() {
  if (_buffer.size() >= WRITE_BUFFER_BYTES) flush();
}

void AtomicFileWriter::flush() {
  std::size_t written = 0;
  while (written < _buffer.size()) {
    const ssize_t n = ::write(_fd, _buffer.data() + written, _buffer.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("Cannot write file", _temp_path);
    }
    written += static_cast<std::size_t>(n);
  }
  _buffer.clear();
}

void AtomicFileWriter::commit(bool durable) {
  flush();
  const int fd = _fd;
  _fd = -1;
  int error = durable && ::fsync(fd) != 0 ? errno : 0;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(_temp_path.c_str());
    errno = error;
    throw_errno("Cannot write file", _temp_path);
  }
  if (::rename(_temp_path.c_str(), _path.c_str()) != 0) {
    error = errno;
    ::unlink(_temp_path.c_str());
    errno = error;
    throw_errno("Cannot rename file", _path);
  }
  if (durable) sync_directory(_path.parent_path());
}

void write_file_atomically(const fs::path& path, std::string_view data, bool durable) {
  AtomicFileWriter writer(path);
  writer.write(data);
  writer.commit(durable);
}

std::string canonical_json(const nlohmann::json& value) {
  std::string out;
  append_canonical(out, value);
  return out;
}

std::string content_signature(const nlohmann::json& payload) {
  const std::string text = canonical_json(payload);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

nlohmann::ordered_json read_json_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::stringstream text;
  text << in.rdbuf();
  auto value = nlohmann::ordered_json::parse(text.str(), nullptr, false);
  if (value.is_discarded()) return nullptr;
  return value;
}

void write_json_file(const fs::path& path, const nlohmann::ordered_json& value, bool durable) {
  write_file_atomically(path, value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace), durable);
}

}  // namespace varnholt
