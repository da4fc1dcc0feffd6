/*
 * Derives dates, identifiers, numbers and attachment facts from notes and resources whose fields
 * may be unset. The record readers test the __isset flags before they use a value, and turn
 * absence into a fallback such as 0, "noguid", an empty string or an absent optional. Callers
 * therefore need no checks of their own.
 */
#include "varnholt/export/side_export_util.h"

#include <fmt/format.h>

#include "Types_types.h"
#include "varnholt/common/ascii_util.h"
#include "varnholt/export/note_formatter_util.h"
#include "varnholt/export/text_util.h"

namespace varnholt {
std::int64_t note_time_ms(const evernote::edam::Note& note) {
  if (note.__isset.created && note.created != 0) return note.created;
  if (note.__isset.updated && note.updated != 0) return note.updated;
  return 0;
}

std::int64_t note_file_time_ms(const evernote::edam::Note& note) {
  if (note.__isset.updated && note.updated != 0) return note.updated;
  if (note.__isset.created && note.created != 0) return note.created;
  return 0;
}

std::string utc_date(std::int64_t time_ms) {
  const UtcDateTime time = utc_from_timestamp_ms(time_ms);
  // Years outside this range would not fit the four-digit field and would break the fixed width of
  // the date.
  if (time.year < 1 || time.year > 9999) return "0000-00-00";
  return fmt::format("{:04}-{:02}-{:02}", time.year, time.month, time.day);
}

std::string note_date(const evernote::edam::Note& note) { return utc_date(note_time_ms(note)); }

std::string guid_prefix(const evernote::edam::Note& note) {
  return (note.__isset.guid && !note.guid.empty()) ? note.guid.substr(0, 8) : "noguid";
}

std::string guid_or_noguid(const evernote::edam::Note& note) {
  return (note.__isset.guid && !note.guid.empty()) ? note.guid : "noguid";
}

std::string resource_number(std::size_t number, std::size_t count) {
  // The width follows the total, so that names sort in numeric order: 7 of 120 gives "007", and 7
  // of 9 gives "07".
  const std::size_t width = std::max<std::size_t>(2, std::to_string(count).size());
  return fmt::format("{:0{}}", number, width);
}

std::optional<std::string_view> resource_body(const evernote::edam::Resource& resource) {
  if (!resource.__isset.data || !resource.data.__isset.body || resource.data.body.empty()) return std::nullopt;
  // The view points into the resource, which must stay alive and unchanged while the view is used.
  return std::string_view(resource.data.body);
}

std::string body_hash_hex(const evernote::edam::Resource& resource) {
  if (!resource.__isset.data || !resource.data.__isset.bodyHash) return {};
  return lower_hex(resource.data.bodyHash);
}

std::string resource_mime(const evernote::edam::Resource& resource) {
  return resource.__isset.mime ? resource.mime : std::string();
}

// A fileName that is set but empty is returned as an empty string, not as absent.
std::optional<std::string> resource_file_name(const evernote::edam::Resource& resource) {
  if (!resource.__isset.attributes || !resource.attributes.__isset.fileName) return std::nullopt;
  return resource.attributes.fileName;
}

std::string normalize_mime(std::string_view text) {
  return to_lower_ascii(trim_space(text));
}

}  // namespace varnholt
