/*
 * Reads and writes whole JSON values; a failed read or parse gives null, which a caller cannot
 * tell from a file that holds null.
 */
#include "varnholt/common/json_file.h"

#include "varnholt/common/atomic_file.h"
#include "varnholt/common/json_parse.h"
#include "varnholt/common/regular_file.h"

namespace varnholt {

nlohmann::ordered_json read_json_file(const std::filesystem::path& path) {
  std::string text;
  try {
    text = read_regular_file(path);
  } catch (const FileReadError&) {
    return nullptr;
  }
  auto value = parse_json<nlohmann::ordered_json>(text);
  if (value.is_discarded()) return nullptr;
  return value;
}

void write_json_file(const std::filesystem::path& path, const nlohmann::ordered_json& value) {
  // With the default error handler, dump would throw on invalid UTF-8 instead of replacing it.
  write_file_atomically(path, value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace varnholt
