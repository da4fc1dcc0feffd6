/*
 * Gives the stores one named logger and reports corrupt records through it; the note form only
 * builds its text from title and guid and passes that on.
 */
#include "varnholt/storage/storage_log.h"

namespace varnholt {

const Logger& storage_logger() { return get_logger("note_storage"); }

void report_corrupt_record(const std::string& text, const std::exception_ptr& failure) {
  if (storage_logger().is_debug()) storage_logger().error(text, failure);
  storage_logger().warning(text);
}

void report_corrupt_note(std::string_view title, std::string_view guid, const std::exception_ptr& failure) {
  report_corrupt_record("Note '" + std::string(title) + "' [" + std::string(guid) + "] is corrupt", failure);
}

}  // namespace varnholt
