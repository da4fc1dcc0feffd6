/*
 * Turns command results into JSON documents and prints them. The builders only return values;
 * print_json alone touches a stream. Keys keep the order in which they are added, which is what
 * puts "ok" first. A null stands for a value there is nothing to show for, while an absent
 * optional key means the result did not have that part.
 */
#include "varnholt/cli/json_report.h"

#include "varnholt/app/command_errors.h"
#include "varnholt/app/error_table.h"
#include "varnholt/export/markdown_front_matter.h"

namespace varnholt {
namespace {

using nlohmann::ordered_json;

// Null both without a time and when iso_utc_time gives no text for it.
ordered_json time_json(const std::optional<std::int64_t>& time_ms) {
  const auto text = time_ms ? iso_utc_time(*time_ms) : std::nullopt;
  return text ? ordered_json(*text) : ordered_json();
}

ordered_json notes_json(const std::vector<ListedNote>& notes) {
  ordered_json array = ordered_json::array();
  for (const ListedNote& note : notes) {
    // Braces that hold only pairs starting with a string become an object, not an array.
    array.push_back({{"guid", note.guid},
                     {"title", note.title},
                     {"created", time_json(note.created)},
                     {"updated", time_json(note.updated)}});
  }
  return array;
}

}  // namespace

ordered_json listing_json(const Listing& listing) {
  ordered_json notebooks = ordered_json::array();
  for (const ListedNotebook& notebook : listing.notebooks) {
    ordered_json entry{{"guid", notebook.guid},
                       {"name", notebook.name},
                       {"stack", notebook.stack ? ordered_json(*notebook.stack) : ordered_json()}};
    // An empty list still gives "notes": [], so only an unset one drops the key.
    if (notebook.notes) entry["notes"] = notes_json(*notebook.notes);
    notebooks.push_back(std::move(entry));
  }
  ordered_json document{{"ok", true}, {"notebooks", std::move(notebooks)}};
  if (listing.trash) document["trash"] = notes_json(*listing.trash);
  return document;
}

ordered_json deleted_notes_json(const std::vector<NoteVersion>& notes) {
  ordered_json array = ordered_json::array();
  for (const NoteVersion& note : notes) {
    array.push_back({{"guid", note.guid},
                     {"title", note.title},
                     {"notebook", note.notebook_name ? ordered_json(*note.notebook_name) : ordered_json()},
                     {"stack", note.notebook_stack ? ordered_json(*note.notebook_stack) : ordered_json()},
                     {"updated", time_json(note.updated)},
                     {"deleted", time_json(note.deleted_at())},
                     {"reason", note.reason}});
  }
  return {{"ok", true}, {"deleted_notes", std::move(array)}};
}

ordered_json check_json(const CheckCounts& counts, bool marked) {
  // With 2 corrupt notes and no corrupt version, marked makes both "ok" and "marked_for_download"
  // true. One corrupt version makes "ok" false either way, since marking covers notes only.
  ordered_json document{{"ok", (counts.corrupt_notes == 0 || marked) && counts.corrupt_versions == 0},
                        {"notes", counts.active_notes},
                        {"trashed_notes", counts.trashed_notes},
                        {"checked_notes", counts.checked_notes},
                        {"corrupt_notes", counts.corrupt_notes},
                        {"corrupt_guids", counts.corrupt_guids},
                        {"marked_for_download", marked && counts.corrupt_notes > 0}};
  if (counts.checked_versions > 0) {
    document["checked_versions"] = counts.checked_versions;
    document["corrupt_versions"] = counts.corrupt_versions;
  }
  return document;
}

ordered_json ping_json(const app::PingResult& result) {
  return {{"ok", true}, {"user_store_url", result.user_store_url}, {"version_ok", result.version_ok}};
}

ordered_json failure_json(std::exception_ptr failure) {
  const std::vector<ErrorRecord> records = map_error(failure);
  ordered_json document{{"ok", false}};
  // The pointer hides the exception's type, so it is thrown again here to reach the counts.
  try {
    std::rethrow_exception(failure);
  } catch (const CorruptNotesError& e) {
    // This replaces the whole document, so "error" has to be added afterwards. With marked false,
    // a corrupt note or version in the counts makes "ok" false.
    document = check_json(e.counts(), false);
  } catch (...) {
    // Only the check's failure carries more than its message.
  }
  document["error"] = records.empty() ? ordered_json() : ordered_json(records.front().message);
  return document;
}

void print_json(std::ostream& out, const ordered_json& document) {
  // The replace handler keeps dump from throwing on invalid UTF-8; the false leaves non-ASCII
  // characters unescaped.
  out << document.dump(2, ' ', false, ordered_json::error_handler_t::replace) << '\n' << std::flush;
}

}  // namespace varnholt
