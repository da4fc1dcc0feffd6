#include "varnholt/storage/sqlite_db.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/temp_dir.h"

namespace varnholt {
namespace {

using testing::TempDir;

// A database file with one table of words.
std::shared_ptr<SqliteConnection> words_database(const TempDir& dir) {
  const auto path = dir / "words.db";
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_close(db);
  auto connection = SqliteConnection::open_existing(path);
  connection->execute_script("CREATE TABLE words(word TEXT PRIMARY KEY);");
  return connection;
}

void add_word(SqliteConnection& connection, const std::string& word) {
  connection.prepare("INSERT INTO words(word) VALUES (?)").bind(1, word).execute();
}

// The words a second connection sees: only what was committed.
std::vector<std::string> committed_words(const TempDir& dir) {
  const auto reader = SqliteConnection::open_existing(dir / "words.db", true);
  std::vector<std::string> words;
  SqliteStatement& query = reader->prepare("SELECT word FROM words ORDER BY word");
  while (query.step()) words.push_back(query.text("word"));
  return words;
}

TEST(SqliteTransaction, NestedWorkIsKeptOnlyWithTheEnclosingTransaction) {
  TempDir dir;
  const auto connection = words_database(dir);
  {
    SqliteTransaction outer(*connection);
    add_word(*connection, "a");
    {
      SqliteTransaction inner(*connection);
      add_word(*connection, "b");
      inner.commit();
    }
    // The inner commit alone makes nothing visible to others.
    EXPECT_TRUE(committed_words(dir).empty());
  }
  EXPECT_TRUE(committed_words(dir).empty());

  SqliteTransaction outer(*connection);
  add_word(*connection, "c");
  {
    SqliteTransaction inner(*connection);
    add_word(*connection, "d");
    inner.commit();
  }
  outer.commit();
  EXPECT_EQ(committed_words(dir), (std::vector<std::string>{"c", "d"}));
}

TEST(SqliteTransaction, UncommittedNestedWorkUndoesOnlyItself) {
  TempDir dir;
  const auto connection = words_database(dir);
  SqliteTransaction outer(*connection);
  add_word(*connection, "before");
  {
    SqliteTransaction failing(*connection);
    add_word(*connection, "half");
    // The second statement fails; the first one of the same guard must go too.
    EXPECT_THROW(add_word(*connection, "before"), DatabaseError);
  }
  {
    SqliteTransaction inner(*connection);
    add_word(*connection, "after");
    inner.commit();
  }
  outer.commit();
  EXPECT_EQ(committed_words(dir), (std::vector<std::string>{"after", "before"}));
}

// SQLite may end a whole transaction after some failures; what follows must not run
// outside it unnoticed, nor be reported as committed.
TEST(SqliteTransaction, TransactionEndedBySqliteIsReportedAndNothingRunsOutsideIt) {
  TempDir dir;
  const auto connection = words_database(dir);
  {
    SqliteTransaction outer(*connection);
    add_word(*connection, "lost");
    ASSERT_EQ(sqlite3_exec(connection->handle(), "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_THROW(SqliteTransaction nested(*connection), DatabaseError);
    EXPECT_THROW(outer.commit(), DatabaseError);
  }
  EXPECT_TRUE(committed_words(dir).empty());

  // The connection starts a fresh transaction afterwards.
  SqliteTransaction again(*connection);
  add_word(*connection, "fresh");
  again.commit();
  EXPECT_EQ(committed_words(dir), (std::vector<std::string>{"fresh"}));
}

}  // namespace
}  // namespace varnholt
