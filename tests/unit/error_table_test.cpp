/*
 * Checks how the command line turns a failure into log records. Each case hands an exception
 * pointer to map_error and compares the whole list of records, so a surplus or missing record
 * fails just as a wrong level or text does. A second test covers is_stop_request, which tells a
 * requested stop from a real failure. The failures are built in memory, without a service or a
 * database.
 */
#include "varnholt/app/error_table.h"

#include <gtest/gtest.h>
#include <thrift/TApplicationException.h>
#include <thrift/transport/TTransportException.h>

#include <filesystem>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Errors_types.h"
#include "varnholt/common/command_context.h"
#include "varnholt/service/network_errors.h"
#include "varnholt/service/token_util.h"
#include "varnholt/storage/sqlite_db.h"
#include "varnholt/sync/note_downloader.h"

namespace varnholt {
namespace {

using evernote::edam::EDAMErrorCode;
using evernote::edam::EDAMSystemException;

// A negative duration leaves the optional field unset, while 0 would be set as a real value.
EDAMSystemException system_error(EDAMErrorCode::type code, int rate_limit_seconds = -1) {
  EDAMSystemException e;
  e.errorCode = code;
  if (rate_limit_seconds >= 0) e.__set_rateLimitDuration(rate_limit_seconds);
  return e;
}

TEST(MapError, EachRowGivesItsRecords) {
  struct Case {
    const char* name;
    std::exception_ptr failure;
    // Compared in order: the tls row expects the failure first and the hint about the next command
    // second.
    std::vector<ErrorRecord> records;
  };
  // In these rows level ERROR goes with a third value of true, and the CRITICAL records leave that
  // value at its default. 3661 seconds are 1 hour, 1 minute and 1 second, hence 01:01:01. The
  // read-only row uses the extended code SQLITE_READONLY_DBMOVED, 1032, whose low byte is the
  // primary code: 1032 & 255 = 8, SQLITE_READONLY. The file system row expects the what() text as
  // libstdc++ composes it, so it depends on the standard library in use.
  const Case cases[] = {
      {"terminated", std::make_exception_ptr(ProgramTerminatedError("Database already exists.")),
       {{LogLevel::CRITICAL, "Database already exists."}}},
      {"tls", std::make_exception_ptr(SslError("certificate verify failed")),
       {{LogLevel::CRITICAL, "SSL error: certificate verify failed"},
        {LogLevel::CRITICAL, "To debug this problem, run 'varnholt -v manage ping'"}}},
      {"rate limit", std::make_exception_ptr(system_error(EDAMErrorCode::RATE_LIMIT_REACHED, 3661)),
       {{LogLevel::CRITICAL, "Rate limit reached. Restart program in 01:01:01."}}},
      {"system", std::make_exception_ptr(system_error(EDAMErrorCode::INTERNAL_ERROR)),
       {{LogLevel::ERROR, "Evernote server error", true}}},
      {"thrift", std::make_exception_ptr(apache::thrift::TApplicationException("bad method")),
       {{LogLevel::ERROR, "Thrift exception: bad method", true}}},
      {"auth", std::make_exception_ptr(EvernoteAuthError("Authentication token expired or revoked! Run 'varnholt reauth' to log in again.", AuthFailure::TOKEN_REJECTED)),
       {{LogLevel::CRITICAL, "Authentication token expired or revoked! Run 'varnholt reauth' to log in again."}}},
      {"token form", std::make_exception_ptr(InvalidTokenError("Invalid token format (no shard)")),
       {{LogLevel::CRITICAL, "Invalid token format (no shard)"}}},
      {"unreachable", std::make_exception_ptr(ServiceUnreachableError("Cannot reach example.com:443: timed out")),
       {{LogLevel::CRITICAL, "Network error: Cannot reach example.com:443: timed out"}}},
      {"invalid reply", std::make_exception_ptr(InvalidReplyError("Invalid reply from http://h:1/edam/user: an HTML page")),
       {{LogLevel::CRITICAL, "Network error: Invalid reply from http://h:1/edam/user: an HTML page"}}},
      {"http status",
       std::make_exception_ptr(apache::thrift::transport::TTransportException(apache::thrift::transport::TTransportException::UNKNOWN,
                                                              "HTTP status 503 from http://h:8080/edam/user")),
       {{LogLevel::CRITICAL, "Network error: HTTP status 503 from http://h:8080/edam/user"}}},
      {"locked", std::make_exception_ptr(DatabaseError("database is locked", SQLITE_BUSY)),
       {{LogLevel::CRITICAL,
         "The database is locked by another program (database is locked). Wait until it has finished or close it, "
         "then try again."}}},
      {"read-only", std::make_exception_ptr(DatabaseError("attempt to write a readonly database", SQLITE_READONLY_DBMOVED)),
       {{LogLevel::CRITICAL,
         "The database file cannot be written (attempt to write a readonly database). Check its permissions."}}},
      {"not a database", std::make_exception_ptr(DatabaseError("file is not a database", SQLITE_NOTADB)),
       {{LogLevel::CRITICAL, "The database file is not a Varnholt database (file is not a database)."}}},
      {"other database error", std::make_exception_ptr(DatabaseError("no such table: x", SQLITE_ERROR)),
       {{LogLevel::CRITICAL, "Database error: no such table: x"}}},
      {"file system",
       std::make_exception_ptr(std::filesystem::filesystem_error("cannot create directories", "/x/y",
                                                 std::make_error_code(std::errc::permission_denied))),
       {{LogLevel::CRITICAL, "filesystem error: cannot create directories: Permission denied [/x/y]"}}},
      {"other", std::make_exception_ptr(std::runtime_error("disk full")), {{LogLevel::ERROR, "Unknown exception", true}}},
      {"not even std", std::make_exception_ptr(42), {{LogLevel::ERROR, "Unknown exception", true}}},
  };
  // Goes on after a mismatch and prints the name of the case, so one run shows all rows that
  // differ.
  for (const Case& c : cases) EXPECT_EQ(map_error(c.failure), c.records) << c.name;
}

// Two exception types count as a stop: the general request and the interrupted download. The other
// two checks keep the rule narrow, since a real failure taken for a stop would not be treated as a
// failure.
TEST(MapError, StopRequestsAreRecognisedAsNoFailure) {
  EXPECT_TRUE(is_stop_request(std::make_exception_ptr(StopRequestedError())));
  EXPECT_TRUE(is_stop_request(std::make_exception_ptr(DownloadInterruptedError())));
  EXPECT_FALSE(is_stop_request(std::make_exception_ptr(ProgramTerminatedError("x"))));
  EXPECT_FALSE(is_stop_request(std::make_exception_ptr(std::runtime_error("x"))));
}

}  // namespace
}  // namespace varnholt
