/*
 * Reads a mime.types table into a map from lower-case type to its first extension, and looks types
 * up there.
 */
#include "varnholt/export/mime_types.h"

#include <fstream>
#include <sstream>

#include "varnholt/common/ascii_util.h"

namespace varnholt {

MimeTypeTable::MimeTypeTable(std::istream& input) {
  std::string line;
  while (std::getline(input, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string type;
    std::string extension;
    // A type with no extension after it makes no entry, so a later line can still supply one.
    if (!(words >> type) || !(words >> extension)) continue;
    _extensions.emplace(to_lower_ascii(type), "." + extension);
  }
}

const MimeTypeTable& MimeTypeTable::system() {
  static const MimeTypeTable table = [] {
    std::ifstream input{std::filesystem::path(SYSTEM_MIME_TYPES_PATH)};
    return input ? MimeTypeTable(input) : MimeTypeTable();
  }();
  return table;
}

std::optional<std::string> MimeTypeTable::first_extension(std::string_view mime_type) const {
  const auto found = _extensions.find(mime_type);
  if (found == _extensions.end()) return std::nullopt;
  return found->second;
}

}  // namespace varnholt
