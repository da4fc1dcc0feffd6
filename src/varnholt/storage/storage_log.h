#pragma once
// The log of the stores: their one logger, and the report of a stored record that cannot
// be decoded.

#include <exception>
#include <string>
#include <string_view>

#include "varnholt/common/log_util.h"

namespace varnholt {

const Logger& storage_logger();

// Logs a record that cannot be decoded: `failure` at ERROR in debug mode, then always
// `text` as a WARNING.
void report_corrupt_record(const std::string& text, const std::exception_ptr& failure = std::current_exception());

// Reports a stored note whose record cannot be decoded ("Note '<title>' [<guid>] is
// corrupt"), as the store's iterations do. For callers that decode records themselves.
void report_corrupt_note(std::string_view title, std::string_view guid, const std::exception_ptr& failure);

}  // namespace varnholt
