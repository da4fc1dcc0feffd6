#pragma once
// `manage list`: the notebooks of a database and, on request, the titles of their notes
// and of the trash, each line an INFO record with control characters shown escaped.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "varnholt/storage/note_storage.h"

namespace varnholt {

// What a listing showed.
struct ListCounts {
  std::int64_t notebooks = 0;
  std::int64_t notes = 0;
  std::int64_t trashed_notes = 0;
};

struct ListedNote {
  std::string guid;
  std::string title;
  std::optional<std::int64_t> created;  // service time in ms, when the note has it
  std::optional<std::int64_t> updated;
};

struct ListedNotebook {
  std::string guid;
  std::string name;
  std::optional<std::string> stack;
  std::optional<std::vector<ListedNote>> notes;  // when notes are listed; in listing order
};

// The listing as data, in the order it is shown.
struct Listing {
  ListCounts counts;
  std::vector<ListedNotebook> notebooks;
  std::optional<std::vector<ListedNote>> trash;  // with the list-all flag
};

class NoteLister {
 public:
  // `storage` must outlive the lister. An empty `notebook` counts as no filter.
  NoteLister(SqliteStorage& storage, std::optional<std::string> notebook, bool is_list_all);

  // Collects the listing and, with `log_lines`, shows it as INFO records.
  Listing list_notebooks(bool log_lines = true);

 private:
  std::vector<ListedNote> collect_notes(const std::optional<std::string>& notebook_guid);

  SqliteStorage& _storage;
  std::optional<std::string> _notebook;
  bool _is_list_all;
};

}  // namespace varnholt
