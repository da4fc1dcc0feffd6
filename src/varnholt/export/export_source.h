#pragma once
// Where the notes of an export come from: the notebooks, the active notes of each and the
// trash, in export order. The current notes of the database are one source; the account
// as it stood at a past moment (as_of_notes.h) is another. Used on the database's thread.

#include <cstdint>
#include <string>
#include <vector>

#include "Types_types.h"
#include "varnholt/export/source_note.h"

namespace varnholt {

class ExportSource {
 public:
  virtual ~ExportSource() = default;

  // Every notebook in walking order, also those without notes.
  virtual std::vector<evernote::edam::Notebook> notebooks() = 0;
  virtual bool has_active_notes(const std::string& notebook_guid) = 0;
  // The notebook's active notes in code-point title order.
  virtual std::vector<SourceNote> active_notes(const std::string& notebook_guid) = 0;
  // The notes in the trash in case-insensitive title order.
  virtual std::vector<SourceNote> trash_notes() = 0;
  virtual std::int64_t active_count() = 0;
  virtual std::int64_t trash_count() = 0;
};

// The current notes of the database, with a stored record.
class CurrentNotes : public ExportSource {
 public:
  // `storage` must outlive the source.
  explicit CurrentNotes(SqliteStorage& storage) : _storage(storage) {}

  std::vector<evernote::edam::Notebook> notebooks() override;
  bool has_active_notes(const std::string& notebook_guid) override;
  std::vector<SourceNote> active_notes(const std::string& notebook_guid) override;
  std::vector<SourceNote> trash_notes() override;
  std::int64_t active_count() override;
  std::int64_t trash_count() override;

 private:
  SqliteStorage& _storage;
};

// The notes that the service deleted and the history keeps, each as its newest version,
// by the notebook they were in and title.
std::vector<SourceNote> deleted_notes(SqliteStorage& storage);

}  // namespace varnholt
