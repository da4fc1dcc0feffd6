/*
 * Checks the words and the follow-up action that the desktop window gives for a failure. A table
 * pairs ready-made exception pointers with the expected result of desktop_message; one test
 * compares each row exactly, and a second searches the same texts for options, command names and
 * C++ type names. The last test sends one of these failures through map_error to show that the
 * command line still names its option. The failures are built in memory, so no service, database
 * file or window takes part.
 */
#include "varnholt/desktop/desktop_messages.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <thrift/TApplicationException.h>
#include <thrift/transport/TTransportException.h>

#include <filesystem>
#include <regex>
#include <system_error>

#include "Errors_types.h"
#include "varnholt/app/command_errors.h"
#include "varnholt/app/error_table.h"
#include "varnholt/common/api_credentials.h"
#include "varnholt/service/network_errors.h"
#include "varnholt/service/token_util.h"
#include "varnholt/storage/note_storage.h"
#include "varnholt/storage/sqlite_db.h"

namespace varnholt {
namespace {

using evernote::edam::EDAMErrorCode;
using evernote::edam::EDAMSystemException;

// A rate_limit of 0 stands for none: the optional duration then stays unset, as the plain service
// error row needs. The rate limit row passes 90, which is 1 minute and 30 seconds and so appears
// in the window as 01:30.
EDAMSystemException system_exception(EDAMErrorCode::type code, int rate_limit = 0) {
  EDAMSystemException error;
  error.errorCode = code;
  if (rate_limit) error.__set_rateLimitDuration(rate_limit);
  return error;
}

// Derives from std::logic_error and from none of the program's own errors, so it plays an
// exception that has no words of its own. Its text, vector::_M_range_check, must not reach the
// window: the row expects the general sentence that points to the log file.
class SomeLibraryError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Shared by two rows, because a missing database must read the same whether the command layer or
// the storage layer notices it.
const std::string NO_BACKUP_FILE = "There is no backup file here yet: sign in, then press “Create backup file”.";
// Shared by the wrapped and the unwrapped form of a rejected token: the text must not depend on
// whether a LoginRejectedError surrounds the EvernoteAuthError.
const std::string SIGN_IN_AGAIN =
    "The service no longer accepts the sign-in kept in the backup file (it has expired or was revoked). Sign in again.";

// One failure with its expected outcome. A new kind of failure needs a row here to be covered by
// both tests that walk the table.
struct Row {
  // Printed by SCOPED_TRACE when a check fails; it takes no part in the comparison.
  const char* name;
  // An exception pointer can hold unrelated types side by side, even the plain int 42 of the last
  // row, and needs no throw in the test itself.
  std::exception_ptr failure;
  // Must match to the letter, including the curly quotation marks around button and field names.
  std::string text;
  // Empty where no action is expected along with the text. Rows that a new sign-in would cure
  // expect SIGN_IN_ACTION.
  std::string action;
};

// Every row of the command line's error table, and the failures whose command-line text
// names an option or a command, with the window's words for them.
std::vector<Row> table() {
  // Several rows share one exception type and differ in a code: the DatabaseError rows are told
  // apart by their SQLite result code, the EvernoteAuthError rows by their AuthFailure. Where the
  // failure knows a path or a reason, the expected text repeats it, as with /data/v.db or
  // "Connection refused"; where its own text names an option or a command, the expected text names
  // a button or field instead. The order of the rows has no effect, since each is checked alone.
  return {
      {"database exists", std::make_exception_ptr(DatabaseExistsError("Database already exists. Use --force option to overwrite.")),
       "A backup file exists already at this place. Tick “Replace an existing file” to replace it, or choose another "
       "name.",
       ""},
      {"database missing", std::make_exception_ptr(DatabaseMissingError("Initialize database first!", "/data/v.db")), NO_BACKUP_FILE, ""},
      {"storage finds no file", std::make_exception_ptr(DatabaseFileMissingError()), NO_BACKUP_FILE, ""},
      {"empty database file",
       std::make_exception_ptr(DatabaseEmptyFileError("Initialize database first with 'varnholt init-db --force'!", "/data/v.db")),
       "The backup file /data/v.db is empty. Tick “Replace an existing file” and press “Create backup file” to make it "
       "anew.",
       ""},
      {"old database", std::make_exception_ptr(DatabaseRebuildNeededError("Run 'varnholt sync' to rebuild it", "/data/v.db")),
       "The backup file /data/v.db comes from an old version whose notes cannot be read. Press “Download notes” to "
       "rebuild it (all notes are downloaded again).",
       ""},
      {"database in use", std::make_exception_ptr(DatabaseInUseError("Run this command again when that sync has ended.", "/data/v.db")),
       "The backup file is in use by another Varnholt program. Try again when it has finished.", ""},
      {"nothing to export", std::make_exception_ptr(NothingToExportError("Execute sync command to populate database first!")),
       "The backup file holds no notes yet: press “Download notes” first.", ""},
      {"expired login",
       std::make_exception_ptr(LoginRejectedError(EvernoteAuthError("Authentication token expired or revoked! Run 'varnholt reauth' to log in again.",
                                                    AuthFailure::TOKEN_REJECTED))),
       SIGN_IN_AGAIN, SIGN_IN_ACTION},
      {"expired login, unwrapped",
       std::make_exception_ptr(EvernoteAuthError("Authentication token expired or revoked! Run 'varnholt reauth' to log in again.",
                                 AuthFailure::TOKEN_REJECTED)),
       SIGN_IN_AGAIN, SIGN_IN_ACTION},
      {"tasks not permitted",
       std::make_exception_ptr(LoginRejectedError(EvernoteAuthError("Please refer to readme file", AuthFailure::TASKS_NOT_PERMITTED))),
       "This sign-in may not read tasks and reminders. Sign in again with the browser to get one that may, or untick "
       "“Also tasks and reminders”.",
       SIGN_IN_ACTION},
      {"refused login", std::make_exception_ptr(LoginRejectedError(EvernoteAuthError("Invalid password!", AuthFailure::LOGIN_REFUSED))),
       "The service refused the sign-in: Invalid password!", ""},
      {"malformed token", std::make_exception_ptr(InvalidTokenError("Invalid token format (no shard)")),
       "The access token cannot be used (Invalid token format (no shard)). Sign in again.", SIGN_IN_ACTION},
      {"no built-in key",
       std::make_exception_ptr(NoBuiltInApiDataError("Give your own with --api-data 'key:secret'.", "Evernote")),
       "This build has no built-in API key for the Evernote service. Enter your own under “Connection settings”, “Own "
       "API key”.",
       ""},
      {"own key malformed", std::make_exception_ptr(ApiDataFormatError("Use 'key:secret' format.")),
       "The own API key under “Connection settings” must read key:secret.", ""},
      {"other command failure", std::make_exception_ptr(ProgramTerminatedError("Authorization declined!")), "Authorization declined!", ""},
      {"certificate", std::make_exception_ptr(CertificateVerifyError("unable to get local issuer certificate")),
       "The secure connection to the service failed: unable to get local issuer certificate. Try the other certificate "
       "store under “Connection settings”.",
       ""},
      {"network", std::make_exception_ptr(ConnectionError("Connection refused")),
       "The service cannot be reached: Connection refused. Check the internet connection, then try again.", ""},
      {"transport",
       std::make_exception_ptr(apache::thrift::transport::TTransportException(apache::thrift::transport::TTransportException::TIMED_OUT,
                                                              "timed out")),
       "The service cannot be reached: timed out. Check the internet connection, then try again.", ""},
      {"database locked", std::make_exception_ptr(DatabaseError("database is locked", SQLITE_BUSY)),
       "The backup file is in use by another program (database is locked). Wait until it has finished or close it, "
       "then try again.",
       ""},
      {"database read-only", std::make_exception_ptr(DatabaseError("attempt to write a readonly database", SQLITE_READONLY)),
       "The backup file cannot be written (attempt to write a readonly database). Check its permissions.", ""},
      {"not a database", std::make_exception_ptr(DatabaseError("file is not a database", SQLITE_NOTADB)),
       "This file is not a Varnholt backup file (file is not a database). Choose another file.", ""},
      {"damaged database", std::make_exception_ptr(DatabaseError("database disk image is malformed", SQLITE_CORRUPT)),
       "The backup file is damaged (database disk image is malformed). Create a new one under another name and "
       "download the notes again.",
       ""},
      {"disk full", std::make_exception_ptr(DatabaseError("database or disk is full", SQLITE_FULL)),
       "The disk is full (database or disk is full). Make room, then try again.", ""},
      {"other database error", std::make_exception_ptr(DatabaseError("no such table: notes", SQLITE_ERROR)),
       "The backup file cannot be used: no such table: notes", ""},
      {"file system",
       std::make_exception_ptr(std::filesystem::filesystem_error("cannot create directories", "/data/out",
                                                 std::make_error_code(std::errc::permission_denied))),
       "A file or folder cannot be used: /data/out: Permission denied.", ""},
      {"rate limit", std::make_exception_ptr(system_exception(EDAMErrorCode::RATE_LIMIT_REACHED, 90)),
       "The service asks to wait before the next request. Try again in 01:30.", ""},
      {"service error", std::make_exception_ptr(system_exception(EDAMErrorCode::INTERNAL_ERROR)),
       "The service reported an error. Try again later.", ""},
      {"thrift", std::make_exception_ptr(apache::thrift::TApplicationException("Wrong method name")),
       "The service sent a reply this version cannot read: Wrong method name", ""},
      {"own error", std::make_exception_ptr(VarnholtError("Option 'backend' must be one of the offered services, not 'x'")),
       "Option 'backend' must be one of the offered services, not 'x'", ""},
      {"anything else", std::make_exception_ptr(SomeLibraryError("vector::_M_range_check")),
       "Something went wrong inside Varnholt. The log file tells what.", ""},
      {"not even an exception", std::make_exception_ptr(42), "Something went wrong inside Varnholt. The log file tells what.", ""},
  };
}

// Text and action are compared together as one UserMessage, so a row with the right words but a
// missing or surplus action fails too. EXPECT_EQ lets the loop go on, and one run reports all rows
// that differ.
TEST(DesktopMessagesTest, EveryRowInTheWindowsWords) {
  // The loop keeps the returned vector alive until it ends, so the reference to each row stays
  // valid.
  for (const Row& row : table()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(desktop_message(row.failure), (UserMessage{row.text, row.action}));
  }
}

// The window has buttons and fields: its texts name no option, no command and no type.
TEST(DesktopMessagesTest, NoTextSpeaksOfTheCommandLineOrOfTypes) {
  // Three forms count as command-line talk: two dashes before a lower-case letter, as in --force;
  // a quotation that opens with 'varnholt; and the bare word varnholt followed by another
  // lower-case word, as in varnholt reauth. The match is case-sensitive, so the name in "not a
  // Varnholt backup file" passes.
  const std::regex command_line(R"(--[a-z]|'varnholt |\bvarnholt [a-z-]+\b)");
  // Finds a qualified name such as vector::_M_range_check, or a word that ends in Error or
  // Exception, such as DatabaseError. The ending must have a capital, so the plain word in "The
  // service reported an error" passes.
  const std::regex type_name(R"(\w+::\w+|\b\w+(Error|Exception)\b)");
  for (const Row& row : table()) {
    SCOPED_TRACE(row.name);
    // Takes the text from desktop_message and not from the row, so this test judges the actual
    // output even when the table's wording is out of step with it.
    const std::string text = desktop_message(row.failure).text;
    EXPECT_FALSE(std::regex_search(text, command_line)) << text;
    EXPECT_FALSE(std::regex_search(text, type_name)) << text;
    // An empty text would pass both searches above, so it has to be ruled out separately.
    EXPECT_FALSE(text.empty());
  }
}

// The command line keeps its own texts for the same failures.
TEST(DesktopMessagesTest, TheCommandLineKeepsItsTexts) {
  const auto records = map_error(std::make_exception_ptr(DatabaseExistsError("Database already exists. Use --force option to overwrite.")));
  // Stops the test if the count is wrong, because records[0] would read past the end of an empty
  // list.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Database already exists. Use --force option to overwrite.");
}

}  // namespace
}  // namespace varnholt
