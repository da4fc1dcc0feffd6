#pragma once
// `manage list`: the notebooks of a database and, on request, the titles of their notes
// and of the trash, each line an INFO record.

#include <optional>
#include <string>

#include "varnholt/storage/note_storage.h"

namespace varnholt {

class NoteLister {
 public:
  // `storage` must outlive the lister. An empty `notebook` counts as no filter.
  NoteLister(SqliteStorage& storage, std::optional<std::string> notebook, bool is_list_all);

  void list_notebooks();

 private:
  void list_notes(const std::string& notebook_guid);
  void list_trash();

  SqliteStorage& _storage;
  std::optional<std::string> _notebook;
  bool _is_list_all;
};

}  // namespace varnholt
