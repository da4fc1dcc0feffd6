#pragma once
// The YAML front matter of a Markdown note file: the note's title, place, tags, times,
// author, source and GUID, quoted so that any YAML parser reads back exactly these values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnholt {

struct FrontMatter {
  std::string title;
  std::string notebook;
  std::optional<std::string> stack;
  std::vector<std::string> tags;
  std::optional<std::int64_t> created_ms;
  std::optional<std::int64_t> updated_ms;
  std::optional<std::string> author;
  std::optional<std::string> source_url;
  std::optional<std::string> guid;
};

// "---", one line per field (absent values as null, tags as a block list or []), "---",
// each line ending with a line feed.
std::string render_front_matter(const FrontMatter& front_matter);

// `text` as a double-quoted YAML scalar: quotes and backslashes escaped, line breaks
// and every character YAML does not print as escapes; invalid UTF-8 becomes U+FFFD.
std::string yaml_quoted(std::string_view text);

// A time in milliseconds as an ISO 8601 UTC timestamp ("2024-01-31T09:05:00Z", with
// ".mmm" when the milliseconds are not 0); absent outside the years 1 to 9999.
std::optional<std::string> iso_utc_time(std::int64_t time_ms);

}  // namespace varnholt
