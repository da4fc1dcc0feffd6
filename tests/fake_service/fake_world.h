// Everything the fake service knows: users and their accounts, the tokens it
// issued and revoked, login settings, tasks and reminders. The world is
// generated from a seed and a size, so equal options give an equal account.
#pragma once

#include "fake_account.h"
#include "fake_content.h"
#include "fake_task_stream.h"
#include "fake_tokens.h"

#include <cstdint>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>

namespace varnholt::fake {

struct AccountSize {
  int notebooks = 3;
  int notes = 10;
  int attachments_per_note = 1;
  int64_t attachment_bytes = 2048;  // size of each attachment
  int tags = 5;
  int linked_notebooks = 1;
  int linked_notes = 2;  // notes in each linked notebook
  int trash = 1;         // inactive notes, in addition to `notes`
  int tasks = 3;         // every second task gets a reminder
};

struct WorldOptions {
  uint64_t seed = 1;
  AccountSize size;
  std::string username = "testuser";
  std::string password = "test-password";
  bool two_factor = false;
  std::string consumer_key = "varnholt-test";
  std::string consumer_secret = "varnholt-test-secret";
};

struct LoginSettings {
  std::string one_time_code = "123456";
  std::string delivery_hint = "+** *** ***42";
  bool oauth_decline = false;
  int32_t oauth_user = 0;  // 0: the main user
};

constexpr int64_t DAY_MS = 86400000;
constexpr int64_t TOKEN_LIFETIME_MS = 365 * DAY_MS;

class FakeWorld {
 public:
  explicit FakeWorld(const WorldOptions& options);

  // Guards every member below: shared for reads, exclusive for changes.
  std::shared_mutex mutex;

  const WorldOptions options;
  TokenAuthority tokens;
  std::map<int32_t, FakeAccount> accounts;  // by user id
  int32_t main_user = 0;
  int32_t sharer_user = 0;
  LoginSettings login;
  TaskStore tasks;
  std::set<std::string> revoked_tokens;
  std::map<std::string, std::string> shared_grants;  // shared-notebook token -> notebook guid
  std::map<std::string, std::string> consumers;      // consumer key -> secret

  FakeAccount& account(int32_t user_id) { return accounts.at(user_id); }
  FakeAccount* find_user(const std::string& username_or_email);
  FakeAccount* account_of_notebook(const std::string& notebook_guid);
  FakeAccount* account_of_note(const std::string& note_guid);

  // A token for the user, valid for `lifetime_ms` (negative: already expired).
  std::string issue_token(int32_t user_id, TokenKind kind, int64_t lifetime_ms, const std::string& shard = "");
  int32_t add_user(FakeUser user);
  // A shared notebook in the sharer's account and the main account's link to it.
  std::string add_linked_notebook(const std::string& share_name, const std::string& stack, bool published,
                                  int notes);
  FakeNote make_note(const std::string& notebook_guid, const std::string& title, int attachments,
                     int64_t attachment_bytes, const std::vector<std::string>& tag_guids);
  // `count` attachments of `bytes` each, of assorted types, named after `stem`.
  std::vector<FakeResource> make_attachments(int count, int64_t bytes, const std::string& stem);
  FakeResource make_resource(const std::string& mime, const std::string& file_name, int64_t size);
  // The next timestamp of a change: deterministic and increasing.
  int64_t tick();
  std::string new_guid() { return _random.guid(); }

 private:
  void generate();
  Random _random;
  int64_t _clock;
};

}  // namespace varnholt::fake
