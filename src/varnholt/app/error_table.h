#pragma once
// What a failed command reports: the error table that maps a failure to its final log
// records, shared by the command line's error wrapper and the desktop's tasks.

#include <exception>
#include <string>
#include <vector>

#include "varnholt/common/log_util.h"

namespace varnholt {

// One record to log for a failure.
struct ErrorRecord {
  LogLevel level;
  std::string message;
  // Whether the failure's description (type and message) follows the record.
  bool with_details = false;

  bool operator==(const ErrorRecord&) const = default;
};

// The records of the first matching row: ProgramTerminatedError, a TLS error; then the
// common mistakes, each one CRITICAL line that quiet mode still shows: an authentication
// error, a malformed token, another network failure (unreachable host, a reply that is
// no service reply, an HTTP error), a database failure (locked, read-only, not a
// database, damaged), a file-system failure; then the service's rate limit, another
// service system error, a Thrift application error, any other error. `failure` must not
// be null. A stop request is no failure: check is_stop_request first.
std::vector<ErrorRecord> map_error(std::exception_ptr failure);

// Whether `failure` is the command stopping on request (StopRequestedError).
bool is_stop_request(std::exception_ptr failure);

}  // namespace varnholt
