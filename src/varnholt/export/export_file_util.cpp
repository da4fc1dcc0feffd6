#include "varnholt/export/export_file_util.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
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
// Pieces this large are written as they are rather than copied through the buffer.
constexpr std::size_t DIRECT_WRITE_BYTES = 1024 * 1024;
constexpr std::string_view TEMP_PREFIX = ".varnholt-";
constexpr std::string_view TEMP_SUFFIX = ".tmp";

[[noreturn]] void throw_errno(const std::string& what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// ".varnholt-<pid>-<random>.tmp" beside `path`: short, so that a target of the longest
// allowed name still has a valid temporary, and with the writer's process id, so that a
// later run can tell the leftovers of a process that has ended.
fs::path temp_name_beside(const fs::path& path) {
  static thread_local std::mt19937_64 random(std::random_device{}());
  return path.parent_path() / fmt::format("{}{}-{:016x}{}", TEMP_PREFIX, ::getpid(), random(), TEMP_SUFFIX);
}

// Whether a temporary of this name may belong to a running process.
bool may_be_in_use(std::string_view name) {
  if (!name.starts_with(TEMP_PREFIX) || !name.ends_with(TEMP_SUFFIX)) return true;
  const std::string_view middle = name.substr(TEMP_PREFIX.size(), name.size() - TEMP_PREFIX.size() - TEMP_SUFFIX.size());
  const auto dash = middle.find('-');
  if (dash == std::string_view::npos) return false;  // an older name without a process id
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(middle.data(), middle.data() + dash, pid);
  if (error != std::errc() || end != middle.data() + dash || pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

void write_all(int fd, std::string_view data, const fs::path& path) {
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("Cannot write file", path);
    }
    written += static_cast<std::size_t>(n);
  }
}

// Flushes the file to disk and closes it (also when this throws), so that it holds all
// its data before a rename gives it its final name.
void sync_and_close(int fd, const fs::path& path) {
  const bool synced = ::fdatasync(fd) == 0;
  const int sync_error = errno;
  const bool closed = ::close(fd) == 0;
  if (synced && closed) return;
  if (!synced) errno = sync_error;
  throw_errno("Cannot write file", path);
}

// Starts writing the file's data to disk without waiting, so that a later flush finds
// little left to do, and closes it.
void start_writeback_and_close(int fd, const fs::path& path) {
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);  // only a hint: errors surface at the flush
  if (::close(fd) != 0) throw_errno("Cannot write file", path);
}

// The file's modification time from milliseconds since the epoch; 0 leaves it.
void set_file_time(int fd, std::int64_t time_ms, const fs::path& path) {
  if (time_ms == 0) return;
  const std::int64_t seconds = time_ms / 1000 - (time_ms % 1000 < 0 ? 1 : 0);
  const std::int64_t millis = time_ms - seconds * 1000;
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), static_cast<long>(millis * 1000000)}};
  if (::futimens(fd, times) != 0) throw_errno("Cannot set the modification time", path);
}

void rename_or_throw(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw_errno("Cannot rename", to);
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

}  // namespace

void flush_to_disk(const std::vector<fs::path>& files) {
  for (const fs::path& file : files) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_errno("Cannot open file", file);
    sync_and_close(fd, file);
  }
}

void put_in_place(const PendingRename& pending) {
  std::error_code error;
  if (!pending.folder || !fs::exists(fs::symlink_status(pending.target, error))) {
    rename_or_throw(pending.temp, pending.target);
    return;
  }
  // A kill between the two renames leaves no folder, and the next run writes it again.
  const fs::path old = temp_name_beside(pending.target);
  rename_or_throw(pending.target, old);
  try {
    rename_or_throw(pending.temp, pending.target);
  } catch (...) {
    ::rename(old.c_str(), pending.target.c_str());  // put the old folder back where it can
    throw;
  }
  fs::remove_all(old);
}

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
  if (data.size() >= DIRECT_WRITE_BYTES) {
    flush();
    write_out(data);
    return;
  }
  _buffer.append(data);
  flush_if_full();
}

void AtomicFileWriter::flush_if_full() {
  if (_buffer.size() >= WRITE_BUFFER_BYTES) flush();
}

void AtomicFileWriter::flush() {
  write_out(_buffer);
  _buffer.clear();
}

void AtomicFileWriter::write_out(std::string_view data) {
  write_all(_fd, data, _temp_path);
  // A long file goes to disk while it is written, so that its flush finds little to do.
  ::sync_file_range(_fd, static_cast<off_t>(_written), static_cast<off_t>(data.size()), SYNC_FILE_RANGE_WRITE);
  _written += data.size();
}

void AtomicFileWriter::finish() {
  flush();
  set_file_time(_fd, _time_ms, _temp_path);
}

void AtomicFileWriter::commit() {
  finish();
  const int fd = _fd;
  _fd = -1;
  try {
    sync_and_close(fd, _temp_path);
    rename_or_throw(_temp_path, _path);
  } catch (...) {
    ::unlink(_temp_path.c_str());
    throw;
  }
}

PendingRename AtomicFileWriter::release() {
  finish();
  const int fd = _fd;
  _fd = -1;
  try {
    start_writeback_and_close(fd, _temp_path);
  } catch (...) {
    ::unlink(_temp_path.c_str());
    throw;
  }
  return {_temp_path, _path, false, {_temp_path}, _written};
}

void write_file_atomically(const fs::path& path, std::string_view data) {
  AtomicFileWriter writer(path);
  writer.write(data);
  writer.commit();
}

AtomicFolderWriter::AtomicFolderWriter(fs::path path) : _path(std::move(path)) {
  for (;;) {
    _temp_path = temp_name_beside(_path);
    if (::mkdir(_temp_path.c_str(), 0777) == 0) break;
    if (errno != EEXIST) throw_errno("Cannot create folder", _temp_path);
  }
}

AtomicFolderWriter::~AtomicFolderWriter() {
  if (_released) return;
  std::error_code error;
  fs::remove_all(_temp_path, error);
}

void AtomicFolderWriter::write_file(const std::string& name, std::string_view data, std::int64_t time_ms) {
  const fs::path path = _temp_path / name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw_errno("Cannot create file", path);
  try {
    write_all(fd, data, path);
    set_file_time(fd, time_ms, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  start_writeback_and_close(fd, path);
  if (std::find(_files.begin(), _files.end(), path) == _files.end()) _files.push_back(path);
  _bytes += data.size();
}

void AtomicFolderWriter::commit() {
  const PendingRename pending = release();
  try {
    flush_to_disk(pending.files);
    put_in_place(pending);
  } catch (...) {
    std::error_code error;
    fs::remove_all(pending.temp, error);
    throw;
  }
}

PendingRename AtomicFolderWriter::release() {
  _released = true;
  return {_temp_path, _path, true, _files, _bytes};
}

void remove_stale_temporaries(const fs::path& root, int max_depth) {
  std::error_code error;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(TEMP_PREFIX) && name.ends_with(TEMP_SUFFIX) && !may_be_in_use(name)) {
      it.disable_recursion_pending();
      fs::remove_all(it->path(), error);
      error.clear();
      continue;
    }
    if (it.depth() + 1 >= max_depth) it.disable_recursion_pending();
  }
}

void StaleTemporaries::remove_once() {
  if (_done) return;
  _done = true;
  remove_stale_temporaries(_root, _max_depth);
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

void write_json_file(const fs::path& path, const nlohmann::ordered_json& value) {
  write_file_atomically(path, value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace varnholt
