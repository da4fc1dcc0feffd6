#pragma once
// A Thrift field that may be unset, as the stores bind it.

#include <optional>
#include <string>

namespace varnholt {

// The field's value, or empty (stored as NULL) when it is not set.
inline std::optional<std::string> optional_text(bool is_set, const std::string& value) {
  return is_set ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace varnholt
