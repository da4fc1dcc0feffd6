#pragma once
// `manage list`: the notebooks of a database and, on request, the titles of their notes
// and of the trash, each line an INFO record with control characters shown escaped.

#include <cstdint>
#include <optional>
#include <string>

#include "varnholt/storage/note_storage.h"

namespace varnholt {

// What a listing showed.
struct ListCounts {
  std::int64_t notebooks = 0;
  std::int64_t notes = 0;
  std::int64_t trashed_notes = 0;
};

class NoteLister {
 public:
  // `storage` must outlive the lister. An empty `notebook` counts as no filter.
  NoteLister(SqliteStorage& storage, std::optional<std::string> notebook, bool is_list_all);

  ListCounts list_notebooks();

 private:
  // Each returns how many titles it listed.
  std::int64_t list_notes(const std::string& notebook_guid);
  std::int64_t list_trash();

  SqliteStorage& _storage;
  std::optional<std::string> _notebook;
  bool _is_list_all;
};

}  // namespace varnholt
