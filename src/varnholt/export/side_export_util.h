#pragma once
// Values that the attachment and content exporters derive alike from a stored note
// and its resources.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace evernote::edam {
class Note;
class Resource;
}  // namespace evernote::edam

namespace varnholt {

// The creation time in milliseconds, else the update time when the creation time is
// absent or 0, else 0.
std::int64_t note_time_ms(const evernote::edam::Note& note);

// The update time in milliseconds, else the creation time when the update time is
// absent or 0, else 0: the modification time of the note's exported files.
std::int64_t note_file_time_ms(const evernote::edam::Note& note);

// A time in milliseconds as a UTC date "YYYY-MM-DD"; "0000-00-00" when it lies outside
// the years 1 to 9999.
std::string utc_date(std::int64_t time_ms);

// utc_date of note_time_ms.
std::string note_date(const evernote::edam::Note& note);

// The first eight characters of the note's GUID, "noguid" when it has none.
std::string guid_prefix(const evernote::edam::Note& note);

// The note's GUID, "noguid" when it has none.
std::string guid_or_noguid(const evernote::edam::Note& note);

// `number` (from 1) with leading zeros to the digit count of `count`, at least 2 wide.
std::string resource_number(std::size_t number, std::size_t count);

// The resource's data body when it is present and not empty.
std::optional<std::string_view> resource_body(const evernote::edam::Resource& resource);

// The data's bodyHash in lowercase hexadecimal, empty when it has none.
std::string body_hash_hex(const evernote::edam::Resource& resource);

// The resource's MIME type, empty when absent.
std::string resource_mime(const evernote::edam::Resource& resource);

// The fileName attribute, absent when the resource has none.
std::optional<std::string> resource_file_name(const evernote::edam::Resource& resource);

// `text` trimmed of white space and lower-cased (ASCII letters).
std::string normalize_mime(std::string_view text);

}  // namespace varnholt
