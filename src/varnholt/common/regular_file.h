#pragma once
// Reading a whole file that must be a regular file: a FIFO, device or socket put where a
// settings or certificate file belongs would block the reader for ever or never end.

#include <filesystem>
#include <string>

#include "varnholt/common/varnholt_error.h"

namespace varnholt {

// The file is missing, unreadable or not a regular file; the message names it and why.
class FileReadError : public VarnholtError {
 public:
  FileReadError(const std::filesystem::path& path, std::string reason);
  // Why, without the file's name: "not a regular file" or the system's message.
  const std::string& reason() const { return _reason; }

 private:
  std::string _reason;
};

// The bytes of the regular file at `path` (symbolic links followed). The file is opened
// without blocking and checked before anything is read.
std::string read_regular_file(const std::filesystem::path& path);

}  // namespace varnholt
