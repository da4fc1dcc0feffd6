/*
 * Translates a caught exception into the log records a user sees, and tells a requested stop apart
 * from a failure. Both functions rethrow the given pointer and let the catch clauses sort it by
 * type. Database failures are sorted once more by SQLite result code.
 */
#include "varnholt/app/error_table.h"

#include <sqlite3.h>
#include <thrift/TApplicationException.h>
#include <thrift/transport/TTransportException.h>

#include <filesystem>

#include "Errors_types.h"
#include "varnholt/common/duration_text.h"
#include "varnholt/common/command_context.h"
#include "varnholt/service/network_errors.h"
#include "varnholt/service/token_util.h"
#include "varnholt/storage/sqlite_db.h"

namespace varnholt {

using evernote::edam::EDAMErrorCode;
using evernote::edam::EDAMSystemException;

namespace {

// The line for a database failure, by SQLite's primary result code.
std::string database_message(const DatabaseError& error) {
  const std::string reason = error.what();
  // Extended codes keep the primary code in their low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xff gives 5, SQLITE_BUSY. Without the mask such codes would all fall to the default line.
  switch (error.code() & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return "The database is locked by another program (" + reason +
             "). Wait until it has finished or close it, then try again.";
    case SQLITE_READONLY:
    case SQLITE_PERM:
      return "The database file cannot be written (" + reason + "). Check its permissions.";
    case SQLITE_NOTADB:
      return "The database file is not a Varnholt database (" + reason + ").";
    case SQLITE_CORRUPT:
      return "The database file is damaged (" + reason + "). Run 'varnholt manage check' for details.";
    case SQLITE_FULL:
      return "The disk is full (" + reason + ").";
    default:
      return "Database error: " + reason;
  }
}

}  // namespace

// The first matching handler wins, so a derived type has to stand above its base.
// StopRequestedError has no handler of its own here; is_stop_request is the way to recognise it.
std::vector<ErrorRecord> map_error(std::exception_ptr failure) {
  try {
    // The pointer must hold an exception, since rethrowing a null one is undefined behaviour.
    std::rethrow_exception(failure);
  } catch (const ProgramTerminatedError& e) {
    // These messages were already worded for the user, for example by open_checked, and pass
    // through without a prefix.
    return {{LogLevel::CRITICAL, e.what()}};
  } catch (const SslError& e) {
    return {{LogLevel::CRITICAL, std::string("SSL error: ") + e.what()},
            {LogLevel::CRITICAL, "To debug this problem, run 'varnholt -v manage ping'"}};
  } catch (const EvernoteAuthError& e) {
    return {{LogLevel::CRITICAL, e.what()}};
  } catch (const InvalidTokenError& e) {
    return {{LogLevel::CRITICAL, e.what()}};
  } catch (const NetworkError& e) {
    return {{LogLevel::CRITICAL, std::string("Network error: ") + e.what()}};
  } catch (const apache::thrift::transport::TTransportException& e) {
    return {{LogLevel::CRITICAL, std::string("Network error: ") + e.what()}};
  } catch (const DatabaseError& e) {
    // Receives, among others, the errors open_checked rethrows because they do not concern the
    // file's kind.
    return {{LogLevel::CRITICAL, database_message(e)}};
  } catch (const std::filesystem::filesystem_error& e) {
    return {{LogLevel::CRITICAL, e.what()}};
  } catch (const EDAMSystemException& e) {
    // Only this code tells the user how long to wait. Every other system error gets the generic
    // line below, which leaves out the service's code.
    if (e.errorCode == EDAMErrorCode::RATE_LIMIT_REACHED) {
      return {{LogLevel::CRITICAL, "Rate limit reached. Restart program in " + get_time_txt(e.rateLimitDuration) + "."}};
    }
    return {{LogLevel::ERROR, "Evernote server error", true}};
  } catch (const apache::thrift::TApplicationException& e) {
    return {{LogLevel::ERROR, std::string("Thrift exception: ") + e.what(), true}};
  } catch (...) {
    // Also catches types outside std::exception, so no failure escapes from this function
    // unmapped.
    return {{LogLevel::ERROR, "Unknown exception", true}};
  }
}

// Types derived from StopRequestedError count too, and the same non-null rule applies. The
// exception is swallowed here, but the caller's pointer stays valid and can still go to map_error.
bool is_stop_request(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const StopRequestedError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace varnholt
