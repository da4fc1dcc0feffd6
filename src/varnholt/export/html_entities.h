#pragma once
// The named character references that note markup may use (the XHTML 1.0 set).

#include <optional>
#include <string_view>

namespace varnholt {

struct HtmlEntity {
  std::string_view name;
  char32_t code_point;
  // Browsers also resolve this name when no ";" follows it.
  bool legacy;
};

// The entity named exactly `name` (case-sensitive, without "&" and ";"), if any.
std::optional<HtmlEntity> find_html_entity(std::string_view name);

}  // namespace varnholt
