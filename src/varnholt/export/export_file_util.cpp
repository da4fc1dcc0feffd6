#include "varnholt/export/export_file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <openssl/evp.h>

#include "varnholt/common/ascii_util.h"
#include "varnholt/common/json_text.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t WRITE_BUFFER_BYTES = 8 * 1024 * 1024;
// Pieces this large are written as they are rather than copied through the buffer.
constexpr std::size_t DIRECT_WRITE_BYTES = 1024 * 1024;

[[noreturn]] void throw_errno(const std::string& what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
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
// little left to do.
void start_writeback(int fd) {
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);  // only a hint: errors surface at the flush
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
  const fs::path old = temporary_path_beside(pending.target);
  rename_or_throw(pending.target, old);
  try {
    rename_or_throw(pending.temp, pending.target);
  } catch (...) {
    ::rename(old.c_str(), pending.target.c_str());  // put the old folder back where it can
    throw;
  }
  fs::remove_all(old);
}

AtomicFileWriter::AtomicFileWriter(fs::path path) : _file(std::move(path)) {
  _buffer.reserve(WRITE_BUFFER_BYTES);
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
  _file.write(data);
  // A long file goes to disk while it is written, so that its flush finds little to do.
  ::sync_file_range(_file.fd(), static_cast<off_t>(_written), static_cast<off_t>(data.size()), SYNC_FILE_RANGE_WRITE);
  _written += data.size();
}

void AtomicFileWriter::finish() {
  flush();
  set_file_time(_file.fd(), _time_ms, _file.temp_path());
}

void AtomicFileWriter::commit() {
  finish();
  _file.commit();
}

PendingRename AtomicFileWriter::release() {
  finish();
  start_writeback(_file.fd());
  const fs::path temp = _file.release();
  return {temp, _file.target(), false, {temp}, _written};
}

AtomicFolderWriter::AtomicFolderWriter(fs::path path) : _path(std::move(path)) {
  for (;;) {
    _temp_path = temporary_path_beside(_path);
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
    write_fully(fd, data, path);
    set_file_time(fd, time_ms, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  start_writeback(fd);
  if (::close(fd) != 0) throw_errno("Cannot write file", path);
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
  return lower_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace varnholt
