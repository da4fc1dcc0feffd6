#pragma once
// The --json forms of `manage list` (with --deleted too), `manage check` and `manage ping`: one JSON document
// for standard output, with "ok" first; a failed command gives "ok": false and "error",
// its final log line.

#include <exception>
#include <ostream>

#include <nlohmann/json.hpp>

#include "varnholt/app/commands.h"

namespace varnholt {

// {"ok": true, "notebooks": [{"guid", "name", "stack", "notes"?}], "trash"?}; each note
// {"guid", "title", "created", "updated"} with ISO 8601 UTC times (null when unknown).
// "notes" and "trash" are there when the listing has them.
nlohmann::ordered_json listing_json(const Listing& listing);
// {"ok": true, "deleted_notes": [{"guid", "title", "notebook", "stack", "updated",
// "deleted", "reason"}]}: the notes deleted in the service that the history keeps.
nlohmann::ordered_json deleted_notes_json(const std::vector<NoteVersion>& notes);
// {"ok", "notes", "trashed_notes", "checked_notes", "corrupt_notes", "corrupt_guids",
// "marked_for_download"}, and "checked_versions", "corrupt_versions" when the note history
// holds versions.
nlohmann::ordered_json check_json(const CheckCounts& counts, bool marked);
// {"ok": true, "user_store_url", "version_ok"}.
nlohmann::ordered_json ping_json(const app::PingResult& result);
// {"ok": false, "error": the failure's final log line}, with the check's counts when the
// failure carries them. `failure` must not be null.
nlohmann::ordered_json failure_json(std::exception_ptr failure);

// Writes `document` with two-space indentation and a final line break; invalid UTF-8 in
// texts becomes U+FFFD.
void print_json(std::ostream& out, const nlohmann::ordered_json& document);

}  // namespace varnholt
