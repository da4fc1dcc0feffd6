/*
 * Builds a repeatable account world and offers the lookups and factory methods used to extend it.
 * The constructor seeds the random source and the clock, then `generate` creates the main user and
 * the sharer, fills their accounts and finally adds tasks to active notes. Later additions draw
 * from the same source and clock, so their guids and times depend on the order of calls. Tokens
 * differ in that they use real time. None of these methods locks `mutex`, so callers must hold it.
 */
#include "fake_world.h"

#include "fake_content.h"

#include <algorithm>

namespace varnholt::fake {

namespace {

constexpr int64_t BASE_TIME_MS = 1672531200000;  // 2023-01-01T00:00:00Z

constexpr const char* NOTEBOOK_NAMES[] = {"Notes",        "Journal",    "Recipes",         "Reisen – Überblick",
                                          "工作笔记",     "Projects/2024", "Reading: Books", "Archive"};
constexpr const char* STACKS[] = {"", "Personal", "Work"};
constexpr const char* TAG_NAMES[] = {"work", "home", "ideas", "travel", "urgent", "read later", "projects", "archive"};
constexpr const char* TITLE_WORDS[] = {"Meeting", "Plan", "Summary", "Draft", "Receipt", "Idea", "Trip", "Budget"};

struct MimeKind {
  const char* mime;
  const char* extension;
};
constexpr MimeKind MIMES[] = {{"image/png", "png"},       {"application/pdf", "pdf"}, {"image/jpeg", "jpg"},
                              {"text/plain", "txt"},      {"audio/wav", "wav"},       {"application/zip", "zip"}};

// Cycles through the names and numbers each further round to keep them distinct: with 8 names,
// index 0 gives "work", 8 gives "work 2" and 16 gives "work 3".
std::string numbered(const char* const* names, size_t count, size_t i) {
  std::string name = names[i % count];
  return i < count ? name : name + " " + std::to_string(i / count + 1);
}

}  // namespace

// The token key and the random source derive from the seed with different second arguments. Both,
// and the clock, must be ready before `generate` runs.
FakeWorld::FakeWorld(const WorldOptions& options)
    : options(options), tokens(options.seed), _random(derive_seed(options.seed, 1)), _clock(BASE_TIME_MS) {
  consumers[options.consumer_key] = options.consumer_secret;
  generate();
}

// Moves the clock on by one minute and returns the new value, so the first result is
// `BASE_TIME_MS` plus 60000.
int64_t FakeWorld::tick() { return _clock += 60000; }

int32_t FakeWorld::add_user(FakeUser user) {
  // Id 0 asks for a free id, one above the highest in the ordered map: after `generate`, with
  // users 1001 and 2002, that is 2003.
  if (user.id == 0) user.id = accounts.empty() ? 1001 : accounts.rbegin()->first + 1;
  if (user.email.empty()) user.email = user.username + "@example.com";
  if (user.name.empty()) user.name = user.username;
  if (user.shard.empty()) user.shard = "s1";
  int32_t id = user.id;
  // `emplace` would leave an existing entry untouched, so the old one is erased first. Adding a
  // user with an id in use therefore replaces the whole account and invalidates pointers to it.
  // The id was copied beforehand because `user` is moved from.
  accounts.erase(id);
  accounts.emplace(id, FakeAccount(std::move(user)));
  return id;
}

FakeResource FakeWorld::make_resource(const std::string& mime, const std::string& file_name, int64_t size) {
  FakeResource r;
  r.guid = _random.guid();
  r.mime = mime;
  r.file_name = file_name;
  r.seed = _random.next();
  r.size = static_cast<int32_t>(size);
  // The hash is taken from the generated body, so the seed and size must be set first, and
  // changing either later would make the hash stale.
  r.hash = md5(r.full_body());
  if (mime.starts_with("image/")) {
    r.width = 640;
    r.height = 480;
  }
  return r;
}

std::vector<FakeResource> FakeWorld::make_attachments(int count, int64_t bytes, const std::string& stem) {
  std::vector<FakeResource> out;
  for (int k = 0; k < count; ++k) {
    // The type is drawn at random and sets only the MIME type and extension; the body has the
    // requested size whatever the type.
    const auto& kind = MIMES[_random.below(std::size(MIMES))];
    std::string file_name = "attachment-" + stem + "-" + std::to_string(k + 1) + "." + kind.extension;
    out.push_back(make_resource(kind.mime, file_name, bytes));
  }
  return out;
}

FakeNote FakeWorld::make_note(const std::string& notebook_guid, const std::string& title, int attachments,
                              int64_t attachment_bytes, const std::vector<std::string>& tag_guids) {
  FakeNote note;
  note.guid = _random.guid();
  note.title = title;
  note.notebook_guid = notebook_guid;
  note.tag_guids = tag_guids;
  note.created = tick();
  // Creation times rise by a minute per tick, but the update falls anywhere within the following
  // day, so the order of updates differs from the order of creation.
  note.updated = note.created + static_cast<int64_t>(_random.below(DAY_MS));
  note.author = "Varnholt Tester";
  note.resources = make_attachments(attachments, attachment_bytes, note.guid.substr(0, 8));
  // The content refers to its attachments by MIME type and hash, so the resources must be complete
  // before the ENML is built.
  std::vector<MediaRef> media;
  for (const auto& r : note.resources) media.push_back({r.mime, to_hex(r.hash)});
  note.content = make_enml(_random.next(), title, media);
  return note;
}

std::string FakeWorld::add_linked_notebook(const std::string& share_name, const std::string& stack, bool published,
                                           int notes) {
  // Both accounts must exist, as `account` throws for an unknown id. The notebook and its notes go
  // to the sharer, and the main user gets only the link.
  FakeAccount& sharer = account(sharer_user);
  FakeNotebook notebook;
  notebook.guid = _random.guid();
  notebook.name = share_name;
  notebook.shared = true;
  if (published) {
    notebook.public_uri = "public-" + notebook.guid.substr(0, 8);
  } else {
    notebook.share_id = "sngid-" + notebook.guid;
  }
  sharer.put_notebook(notebook);
  std::vector<std::string> sharer_tags;
  for (const auto& [guid, tag] : sharer.tags) sharer_tags.push_back(guid);
  for (int i = 0; i < notes; ++i) {
    std::vector<std::string> tags;
    // Notes with an even index take the sharer's tags in turn: with two tags, notes 0, 2 and 4 get
    // the first, the second and the first again. Notes with an odd index stay untagged.
    if (!sharer_tags.empty() && i % 2 == 0) tags.push_back(sharer_tags[i / 2 % sharer_tags.size()]);
    sharer.put_note(make_note(notebook.guid, share_name + " note " + std::to_string(i + 1), 1,
                              std::max<int64_t>(options.size.attachment_bytes, 1), tags));
  }
  edam::LinkedNotebook link;
  link.__set_guid(_random.guid());
  link.__set_shareName(share_name);
  link.__set_username(sharer.owner.username);
  link.__set_shardId(sharer.owner.shard);
  // The link must carry the same identifier that was put on the notebook above, or the two could
  // not be matched: the public URI if published, the share id otherwise.
  if (published) {
    link.__set_uri(notebook.public_uri);
  } else {
    link.__set_sharedNotebookGlobalId(notebook.share_id);
  }
  if (!stack.empty()) link.__set_stack(stack);
  account(main_user).put_linked_notebook(link);
  return link.guid;
}

// Each random draw and tick shifts all later ones, so adding, removing or moving one changes the
// guids, contents and times generated after it for the same seed.
void FakeWorld::generate() {
  const AccountSize& size = options.size;
  FakeUser me;
  me.id = 1001;
  me.username = options.username;
  me.password = options.password;
  me.two_factor = options.two_factor;
  me.shard = "s1";
  main_user = add_user(me);
  FakeUser sharer;
  sharer.id = 2002;
  sharer.username = "sharer";
  sharer.password = "sharer-password";
  sharer.shard = "s2";
  sharer_user = add_user(sharer);

  FakeAccount& mine = account(main_user);
  std::vector<std::string> tag_guids;
  for (int i = 0; i < size.tags; ++i) {
    FakeTag tag{_random.guid(), numbered(TAG_NAMES, std::size(TAG_NAMES), i), "", 0};
    // The first four tags stay at the top level and later ones become children of the first. With
    // the default of five, "urgent" is the only child, under "work".
    if (i >= 4 && !tag_guids.empty()) tag.parent_guid = tag_guids[0];
    tag_guids.push_back(tag.guid);
    mine.put_tag(tag);
  }
  std::vector<std::string> notebook_guids;
  // At least one notebook is made even when none is asked for, because each note below picks one
  // from this list.
  for (int i = 0; i < std::max(size.notebooks, 1); ++i) {
    FakeNotebook notebook;
    notebook.guid = _random.guid();
    notebook.name = numbered(NOTEBOOK_NAMES, std::size(NOTEBOOK_NAMES), i);
    notebook.stack = STACKS[i % std::size(STACKS)];
    notebook_guids.push_back(notebook.guid);
    mine.put_notebook(notebook);
  }
  auto random_tags = [&] {
    std::vector<std::string> tags;
    size_t count = tag_guids.empty() ? 0 : _random.below(3);
    for (size_t k = 0; k < count; ++k) {
      const auto& guid = tag_guids[_random.below(tag_guids.size())];
      // A tag drawn twice is added once, so a note has zero to two distinct tags.
      if (std::find(tags.begin(), tags.end(), guid) == tags.end()) tags.push_back(guid);
    }
    return tags;
  };
  // Active notes come first and trash follows in the same numbering. Indexes 3, 10 and 17 share
  // one title, 5 and 16 get the one with path characters, and 38 fits both rules but takes the
  // first. Only the remaining titles use a random draw.
  for (int i = 0; i < size.notes + size.trash; ++i) {
    // A few repeated titles and titles with path characters, as real accounts have.
    std::string title = i % 7 == 3   ? "Meeting notes"
                        : i % 11 == 5 ? "Q3/Q4: plans * draft?"
                                      : std::string(TITLE_WORDS[_random.below(std::size(TITLE_WORDS))]) + " " +
                                            std::to_string(i + 1);
    const auto& notebook = notebook_guids[_random.below(notebook_guids.size())];
    FakeNote note = make_note(notebook, title, size.attachments_per_note, size.attachment_bytes, random_tags());
    if (i % 5 == 1) note.source_url = "https://example.com/article/" + std::to_string(i + 1);
    if (i % 6 == 2) note.reminder_time = note.updated + 7 * DAY_MS;
    // With the defaults of 10 notes and 1 trash note, index 10 is the inactive one, deleted one
    // second after its last update.
    if (i >= size.notes) {
      note.active = false;
      note.deleted = note.updated + 1000;
    }
    mine.put_note(std::move(note));
  }

  FakeAccount& theirs = account(sharer_user);
  // These tags must exist before the linked notebooks are added, since `add_linked_notebook` picks
  // from the sharer's tags.
  theirs.put_tag(FakeTag{_random.guid(), "shared-tag", "", 0});
  theirs.put_tag(FakeTag{_random.guid(), "team", "", 0});
  for (int k = 0; k < size.linked_notebooks; ++k) {
    // Only the second linked notebook is published, so the default of one yields just a privately
    // shared one.
    add_linked_notebook("Shared notebook " + std::to_string(k + 1), k == 0 ? "Linked" : "", k == 1, size.linked_notes);
  }

  // Tasks are attached only to active notes of the main user; without any, the loop below creates
  // none.
  std::vector<std::string> active_notes;
  for (const auto& [guid, note] : mine.notes) {
    if (note.active) active_notes.push_back(guid);
  }
  for (int t = 0; t < size.tasks && !active_notes.empty(); ++t) {
    std::string task_id = _random.guid();
    const std::string& note_guid = active_notes[_random.below(active_notes.size())];
    int64_t updated = tick();
    // Every third task is completed: indexes 2, 5 and 8. The priority cycles through 1 to 3, and
    // the sort letter starts again at A after 26 tasks.
    bool done = t % 3 == 2;
    tasks.put(ENTITY_TASK, task_id, ENTITY_NOTE, note_guid,
              {{"label", "Task " + std::to_string(t + 1)},
               {"description", "Follow up on item " + std::to_string(t + 1)},
               {"dueDate", updated + 3 * DAY_MS},
               {"dueDateUIOption", "date_and_time"},
               {"timeZone", "Europe/Berlin"},
               {"status", done ? "completed" : "open"},
               {"statusUpdated", updated},
               {"inNote", true},
               {"flag", t % 2 == 0},
               {"taskFlag", false},
               {"priority", 1 + t % 3},
               {"idClock", 1},
               {"sortWeight", std::string(1, static_cast<char>('A' + t % 26))},
               {"creator", main_user},
               {"lastEditor", main_user},
               {"ownerId", main_user},
               {"noteLevelID", _random.guid()},
               {"taskGroupNoteLevelID", _random.guid()},
               {"assigneeUserID", main_user},
               {"assignedByUserID", main_user},
               {"assigneeEmail", mine.owner.email},
               {"repeatAfterCompletion", false}},
              updated);
    if (t % 2 == 0) {
      // The extra tick makes the reminder newer than its task, so the stream, sorted by time,
      // sends the task first. The reminder's parent is the task, not the note, and its date lies
      // one day before the task's due date.
      int64_t reminder_updated = tick();
      tasks.put(ENTITY_REMINDER, _random.guid(), ENTITY_TASK, task_id,
                {{"noteLevelID", _random.guid()},
                 {"reminderDate", updated + 2 * DAY_MS},
                 {"reminderDateUIOption", "date_time"},
                 {"timeZone", "Europe/Berlin"},
                 {"dueDateOffset", 86400},
                 {"status", "active"},
                 {"ownerId", main_user}},
                reminder_updated);
    }
  }
}

// Compares exactly, including case, and returns the match with the lowest id, or null. The pointer
// stays valid until that account is replaced through `add_user`.
FakeAccount* FakeWorld::find_user(const std::string& username_or_email) {
  for (auto& [id, account] : accounts) {
    if (account.owner.username == username_or_email || account.owner.email == username_or_email) return &account;
  }
  return nullptr;
}

FakeAccount* FakeWorld::account_of_notebook(const std::string& notebook_guid) {
  for (auto& [id, account] : accounts) {
    if (account.notebooks.count(notebook_guid)) return &account;
  }
  return nullptr;
}

FakeAccount* FakeWorld::account_of_note(const std::string& note_guid) {
  for (auto& [id, account] : accounts) {
    if (account.notes.count(note_guid)) return &account;
  }
  return nullptr;
}

std::string FakeWorld::issue_token(int32_t user_id, TokenKind kind, int64_t lifetime_ms, const std::string& shard) {
  TokenClaims claims;
  claims.user_id = user_id;
  // Without an explicit shard the user must exist, since `account` throws otherwise. With one, the
  // user isn't looked up, so a token for an unknown user can be made.
  claims.shard = shard.empty() ? account(user_id).owner.shard : shard;
  // Real time is used instead of `tick`, because a lifetime counted from the generated clock would
  // start at the fixed base date.
  claims.created_ms = now_ms();
  claims.expires_ms = claims.created_ms + lifetime_ms;
  claims.kind = kind;
  return tokens.issue(claims);
}

}  // namespace varnholt::fake
