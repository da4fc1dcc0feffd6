#pragma once
// The platform's table of MIME types and their file-name extensions.

#include <filesystem>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace varnholt {

// Where Debian's media-types package keeps the table.
inline constexpr std::string_view SYSTEM_MIME_TYPES_PATH = "/etc/mime.types";

class MimeTypeTable {
 public:
  // Reads lines of the mime.types form: a type followed by its extensions, "#"
  // starting a comment. The first line that names a type decides for it.
  explicit MimeTypeTable(std::istream& input);

  // The table of SYSTEM_MIME_TYPES_PATH, read once; empty when it is missing.
  static const MimeTypeTable& system();

  // The first extension listed for `mime_type` (lower case, trimmed by the caller),
  // with its dot, or absent.
  std::optional<std::string> first_extension(std::string_view mime_type) const;

 private:
  MimeTypeTable() = default;
  std::map<std::string, std::string, std::less<>> _extensions;
};

}  // namespace varnholt
