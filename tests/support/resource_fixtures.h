#pragma once
// Test helper: stored notes with resources for the exporter tests.

#include <optional>
#include <string>
#include <vector>

#include "Types_types.h"

namespace varnholt::testing {

// A resource with `body` (absent when nullopt), MIME type and optional file name;
// `hash` is the raw bodyHash bytes (absent when empty).
inline evernote::edam::Resource make_resource(std::optional<std::string> body, const std::string& mime,
                                              std::optional<std::string> file_name = std::nullopt,
                                              const std::string& hash = "") {
  evernote::edam::Resource resource;
  resource.__set_mime(mime);
  evernote::edam::Data data;
  if (body) data.__set_body(*body);
  if (!hash.empty()) data.__set_bodyHash(hash);
  resource.__set_data(data);
  if (file_name) {
    evernote::edam::ResourceAttributes attributes;
    attributes.__set_fileName(*file_name);
    resource.__set_attributes(attributes);
  }
  return resource;
}

// A note created at `created` (ms) and updated a second later; an empty GUID leaves it unset.
inline evernote::edam::Note make_content_note(const std::string& guid, const std::string& title,
                                              std::vector<evernote::edam::Resource> resources = {},
                                              std::int64_t created = 1683158400000 /* 2023-05-04 */) {
  evernote::edam::Note note;
  if (!guid.empty()) note.__set_guid(guid);
  note.__set_title(title);
  note.__set_created(created);
  note.__set_updated(created + 1000);
  if (!resources.empty()) note.__set_resources(std::move(resources));
  return note;
}

}  // namespace varnholt::testing
