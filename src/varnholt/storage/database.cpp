/*
 * Opens a database only after checking what is at its path, then runs keyed statements and the
 * integrity check on that one connection.
 */
#include "varnholt/storage/database.h"

#include <system_error>
#include <utility>

namespace varnholt {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<SqliteConnection> open_database_file(const fs::path& path, DatabaseAccess access) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // The status follows symbolic links: a link to a regular file passes, a dangling one counts as
  // missing.
  if (!fs::exists(status)) throw DatabaseFileMissingError();
  if (!fs::is_regular_file(status)) throw DatabaseNotAFileError();
  return SqliteConnection::open_existing(path, access == DatabaseAccess::read_only);
}

}  // namespace

Database::Database(const fs::path& path, DatabaseAccess access) : _connection(open_database_file(path, access)) {}

Database::Database(std::shared_ptr<SqliteConnection> connection) : _connection(std::move(connection)) {}

void Database::execute_for_each(std::string_view sql, const std::vector<std::string>& keys) {
  // One transaction spans the loop, so a failure at the third key also undoes the first two.
  in_transaction([&] {
    for (const std::string& key : keys) _connection->prepare(sql).bind(1, key).execute();
  });
}

std::string Database::integrity_check() {
  // A failure to start the statement goes up; one while reading rows is the report.
  SqliteStatement& statement = _connection->prepare("PRAGMA integrity_check;");
  std::string report;
  try {
    while (statement.step()) {
      if (!report.empty()) report += '\n';
      report += statement.text("integrity_check");
    }
  } catch (const DatabaseError& e) {
    // Rows gathered so far are dropped; the error text alone becomes the report, so callers see
    // something other than "ok".
    return e.what();
  }
  return report;
}

}  // namespace varnholt
