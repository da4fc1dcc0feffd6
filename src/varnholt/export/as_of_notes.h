#pragma once
// The account as it stood at a past moment: every note, current or kept in the history,
// in the state that was current then (as_of_choice.h), in its notebook or in the trash.
// A note goes into the notebook of its state, under the notebook's current name, or
// under the name the history recorded for a notebook the service has deleted since.
// Everything is read when the source is made.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "varnholt/export/export_source.h"

namespace varnholt {

class AsOfNotes : public ExportSource {
 public:
  // The account at `cutoff`, milliseconds since 1970. Reads the header of every current
  // note; one that cannot be read counts as always there (its export reports it).
  AsOfNotes(SqliteStorage& storage, std::int64_t cutoff);

  // The current notebooks, then the deleted ones that hold notes, by name.
  std::vector<evernote::edam::Notebook> notebooks() override { return _notebooks; }
  bool has_active_notes(const std::string& notebook_guid) override;
  std::vector<SourceNote> active_notes(const std::string& notebook_guid) override;
  std::vector<SourceNote> trash_notes() override { return _trash; }
  std::int64_t active_count() override { return _active_count; }
  std::int64_t trash_count() override { return static_cast<std::int64_t>(_trash.size()); }

 private:
  struct Candidates;

  // The states of every note, kept versions first.
  std::map<std::string, Candidates> read_candidates(SqliteStorage& storage);
  void place(const Candidates& note, std::int64_t cutoff);
  void sort_notes();

  std::vector<evernote::edam::Notebook> _notebooks;
  std::set<std::string> _known_notebooks;  // GUIDs of the current notebooks
  // Deleted notebooks that hold notes, by GUID, as the history recorded them.
  std::map<std::string, evernote::edam::Notebook> _gone_notebooks;
  std::map<std::string, std::vector<SourceNote>> _active;  // by notebook GUID
  std::vector<SourceNote> _trash;
  std::int64_t _active_count = 0;
};

}  // namespace varnholt
