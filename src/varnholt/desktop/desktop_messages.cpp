/*
 * Turns a caught exception into the text the window shows and, where signing in again helps, the
 * action that goes with it. The exception is rethrown and the first handler that matches its type
 * picks a helper, which words the message from the error's code, path or own text. Command errors
 * go through a second choice by dynamic type. Nothing is kept between calls, and failures of an
 * unknown kind end in one general sentence.
 */
#include "varnholt/desktop/desktop_messages.h"

#include <sqlite3.h>
#include <thrift/TApplicationException.h>
#include <thrift/transport/TTransportException.h>

#include <filesystem>

#include "Errors_types.h"
#include "varnholt/app/command_errors.h"
#include "varnholt/common/api_credentials.h"
#include "varnholt/common/duration_text.h"
#include "varnholt/service/network_errors.h"
#include "varnholt/service/token_util.h"
#include "varnholt/storage/note_storage.h"
#include "varnholt/storage/sqlite_db.h"

namespace varnholt {
namespace {

using evernote::edam::EDAMErrorCode;
using evernote::edam::EDAMSystemException;

// Shared by two failures that mean the same to the user: the command's own check and the storage
// layer both finding no file.
constexpr const char* NO_BACKUP_FILE =
    "There is no backup file here yet: sign in, then press “Create backup file”.";

constexpr const char* UNEXPECTED_FAILURE = "Something went wrong inside Varnholt. The log file tells what.";

// For messages without an action: the second field stays empty.
UserMessage plain(std::string text) { return {std::move(text), ""}; }

// Serves both the command's login error and the service layer's, so the same failure reads the
// same from either. `service_text` is used only for a refused sign-in; the other two cases have
// fixed texts.
UserMessage login_message(AuthFailure failure, const std::string& service_text) {
  switch (failure) {
    case AuthFailure::TOKEN_REJECTED:
      return {"The service no longer accepts the sign-in kept in the backup file (it has expired or was revoked). "
              "Sign in again.",
              SIGN_IN_ACTION};
    case AuthFailure::TASKS_NOT_PERMITTED:
      return {"This sign-in may not read tasks and reminders. Sign in again with the browser to get one that may, "
              "or untick “Also tasks and reminders”.",
              SIGN_IN_ACTION};
    case AuthFailure::LOGIN_REFUSED:
      // Leaves the switch for the return below it. Without a default label the compiler can warn
      // when a new AuthFailure value has no case here.
      break;
  }
  return plain("The service refused the sign-in: " + service_text);
}

// By SQLite's primary result code, as the command line's table tells them apart.
UserMessage database_message(const DatabaseError& error) {
  const std::string reason = error.what();
  // SQLite's extended codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517,
  // and 517 & 0xff is 5, which is SQLITE_BUSY. Without the mask such codes would fall to the
  // default text.
  switch (error.code() & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return plain("The backup file is in use by another program (" + reason +
                   "). Wait until it has finished or close it, then try again.");
    case SQLITE_READONLY:
    case SQLITE_PERM:
      return plain("The backup file cannot be written (" + reason + "). Check its permissions.");
    case SQLITE_NOTADB:
      return plain("This file is not a Varnholt backup file (" + reason + "). Choose another file.");
    case SQLITE_CORRUPT:
      return plain("The backup file is damaged (" + reason +
                   "). Create a new one under another name and download the notes again.");
    case SQLITE_FULL:
      return plain("The disk is full (" + reason + "). Make room, then try again.");
    default:
      return plain("The backup file cannot be used: " + reason);
  }
}

UserMessage network_message(const std::string& reason) {
  return plain("The service cannot be reached: " + reason + ". Check the internet connection, then try again.");
}

UserMessage file_system_message(const std::filesystem::filesystem_error& error) {
  // The path is left out when the error carries none. With /mnt/notes and a refused access the
  // text reads "A file or folder cannot be used: /mnt/notes: Permission denied." The code's
  // message is used instead of what(), whose wording belongs to the library.
  const std::string place = error.path1().empty() ? std::string() : error.path1().string() + ": ";
  return plain("A file or folder cannot be used: " + place + error.code().message() + ".");
}

UserMessage service_message(const EDAMSystemException& error) {
  // The one error code with its own text, because the service says how long to wait; the duration
  // is turned into words for the user.
  if (error.errorCode == EDAMErrorCode::RATE_LIMIT_REACHED) {
    return plain("The service asks to wait before the next request. Try again in " +
                 get_time_txt(error.rateLimitDuration) + ".");
  }
  // The message is an optional Thrift field, so its flag is checked first; without it the sentence
  // closes right after "error", with no stray colon.
  return plain("The service reported an error" + (error.__isset.message ? ": " + error.message : std::string()) +
               ". Try again later.");
}

// The rows whose texts speak of the command line's options and commands.
UserMessage command_message(const ProgramTerminatedError& error) {
  // A pointer cast gives null when the type does not match, so the tests run in order and the
  // first match wins. A new type derived from one tested here has to be placed above it, or it
  // gets the base type's text.
  if (dynamic_cast<const DatabaseExistsError*>(&error)) {
    return plain("A backup file exists already at this place. Tick “Replace an existing file” to replace it, or "
                 "choose another name.");
  }
  if (dynamic_cast<const DatabaseMissingError*>(&error)) return plain(NO_BACKUP_FILE);
  // The cast pointer is kept here and in some tests below because the text needs a detail of the
  // error, such as the file's path.
  if (const auto* empty = dynamic_cast<const DatabaseEmptyFileError*>(&error)) {
    return plain("The backup file " + empty->database().string() +
                 " is empty. Tick “Replace an existing file” and press “Create backup file” to make it anew.");
  }
  if (const auto* old = dynamic_cast<const DatabaseRebuildNeededError*>(&error)) {
    return plain("The backup file " + old->database().string() +
                 " comes from an old version whose notes cannot be read. Press “Download notes” to rebuild it "
                 "(all notes are downloaded again).");
  }
  if (dynamic_cast<const DatabaseInUseError*>(&error)) {
    return plain("The backup file is in use by another Varnholt program. Try again when it has finished.");
  }
  if (dynamic_cast<const NothingToExportError*>(&error)) {
    return plain("The backup file holds no notes yet: press “Download notes” first.");
  }
  if (const auto* login = dynamic_cast<const LoginRejectedError*>(&error)) {
    return login_message(login->failure(), login->what());
  }
  if (const auto* missing = dynamic_cast<const NoBuiltInApiDataError*>(&error)) {
    return plain("This build has no built-in API key for the " + missing->service() +
                 " service. Enter your own under “Connection settings”, “Own API key”.");
  }
  if (dynamic_cast<const ApiDataFormatError*>(&error)) {
    return plain("The own API key under “Connection settings” must read key:secret.");
  }
  // Command errors not tested above are shown in their own words, so those words must make sense
  // to someone at a window.
  return plain(error.what());
}

}  // namespace

// An exception_ptr does not reveal its type, so it is thrown again here and sorted by the
// handlers. They are tried from top to bottom: a type must stay above any base class it has, and
// the broad ones belong at the end.
UserMessage desktop_message(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ProgramTerminatedError& e) {
    return command_message(e);
  } catch (const SslError& e) {
    return plain("The secure connection to the service failed: " + std::string(e.what()) +
                 ". Try the other certificate store under “Connection settings”.");
  } catch (const EvernoteAuthError& e) {
    return login_message(e.failure(), e.what());
  } catch (const InvalidTokenError& e) {
    return {std::string("The access token cannot be used (") + e.what() + "). Sign in again.", SIGN_IN_ACTION};
  } catch (const NetworkError& e) {
    return network_message(e.what());
  } catch (const apache::thrift::transport::TTransportException& e) {
    // Thrift's transport failures get the same text as the program's own network errors, since the
    // user can do the same about both.
    return network_message(e.what());
  } catch (const DatabaseFileMissingError&) {
    // Stands before the general database handler, so that a missing file leads to the advice to
    // create one.
    return plain(NO_BACKUP_FILE);
  } catch (const DatabaseError& e) {
    return database_message(e);
  } catch (const std::filesystem::filesystem_error& e) {
    return file_system_message(e);
  } catch (const EDAMSystemException& e) {
    return service_message(e);
  } catch (const apache::thrift::TApplicationException& e) {
    return plain(std::string("The service sent a reply this version cannot read: ") + e.what());
  } catch (const VarnholtError& e) {
    // The program's remaining errors keep their own text and offer no action.
    return plain(e.what());
  } catch (...) {
    // A library's own text names its internals; the log file has it with the trace.
    return plain(UNEXPECTED_FAILURE);
  }
}

}  // namespace varnholt
