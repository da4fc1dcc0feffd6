/*
 * Gives tests an HTTP and JSON interface under /__control to inspect and change the fake service
 * while it runs. Each handler returns a JSON value or throws, and route turns either into a
 * response. Handlers that touch the world take its mutex, shared for the account dump and
 * exclusive for changes, and helpers that receive the world rely on the caller holding that lock.
 * Changes to notes, notebooks, tags and links mostly go through the account's put and expunge
 * methods, so that a syncing client sees them under a fresh USN. Request recording and faults are
 * reached through the service and do not take the world lock.
 */
#include "fake_control.h"

#include "fake_content.h"
#include "fake_service.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <shared_mutex>
#include <stdexcept>

namespace varnholt::fake {

namespace {

using json = nlohmann::json;
using Handler = std::function<json(const httplib::Request&)>;

// A request the control API cannot serve; `status` is the HTTP status.
struct ControlError : std::runtime_error {
  ControlError(int status, const std::string& message) : std::runtime_error(message), status(status) {}
  int status;
};

// An empty body counts as an empty object, so a request can leave out all its optional fields. The
// third argument of parse turns exceptions off: bad syntax comes back as a discarded value and
// gets the same 400 as an array or a bare number.
json body_of(const httplib::Request& req) {
  if (req.body.empty()) return json::object();
  auto parsed = json::parse(req.body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) throw ControlError(400, "body is not a JSON object");
  return parsed;
}

// Wraps a handler so that it can report failure by throwing at any depth. The success body is set
// only after the handler has returned and its result has been serialised, so a failed request
// answers with the error object alone.
httplib::Server::Handler route(Handler handler) {
  return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    try {
      res.set_content(handler(req).dump(), "application/json");
    } catch (const ControlError& e) {
      // ControlError derives from std::runtime_error, so its clause must stay ahead of the one for
      // std::exception; otherwise a 404 would be reported as 400.
      res.status = e.status;
      res.set_content(json{{"error", e.what()}}.dump(), "application/json");
    } catch (const std::exception& e) {
      // This also covers the exceptions of the JSON library: a required field read with at() that
      // is absent, or a field of the wrong type, becomes a 400 with the library's message.
      res.status = 400;
      res.set_content(json{{"error", e.what()}}.dump(), "application/json");
    }
  };
}

// Only an absent key selects the main user. A name that is present but unknown gives 404, so a
// misspelt user does not quietly change the main account. The result refers into the world, so it
// may be used only while the caller holds the lock.
FakeAccount& account_named(FakeWorld& world, const json& body, const std::string& key = "user") {
  if (!body.contains(key)) return world.account(world.main_user);
  FakeAccount* account = world.find_user(body[key].get<std::string>());
  if (!account) throw ControlError(404, "no such user: " + body[key].get<std::string>());
  return *account;
}

// The length and hash of the content are reported even without the content itself, so a test can
// detect a changed text cheaply. Attachment hashes are stored as raw bytes and must become hex
// before they can go into JSON.
json note_json(const FakeNote& n, bool with_content) {
  json resources = json::array();
  for (const auto& r : n.resources) {
    resources.push_back({{"guid", r.guid},
                         {"mime", r.mime},
                         {"file_name", r.file_name},
                         {"size", r.size},
                         {"hash", to_hex(r.hash)},
                         {"width", r.width},
                         {"height", r.height}});
  }
  json out = {{"guid", n.guid},
              {"title", n.title},
              {"notebook_guid", n.notebook_guid},
              {"tag_guids", n.tag_guids},
              {"created", n.created},
              {"updated", n.updated},
              {"deleted", n.deleted},
              {"active", n.active},
              {"usn", n.usn},
              {"content_length", n.content.size()},
              {"content_hash", to_hex(md5(n.content))},
              {"author", n.author},
              {"source_url", n.source_url},
              {"resources", resources}};
  if (with_content) out["content"] = n.content;
  return out;
}

json account_json(FakeWorld& world, const FakeAccount& account, bool with_content) {
  const FakeUser& u = account.owner;
  json out = {{"user",
               {{"id", u.id},
                {"username", u.username},
                {"email", u.email},
                {"name", u.name},
                {"shard", u.shard},
                {"two_factor", u.two_factor},
                {"password_disabled", u.password_disabled},
                {"nap_denied", u.nap_denied}}},
              {"update_count", account.update_count}};
  json notebooks = json::array(), tags = json::array(), notes = json::array(), links = json::array();
  for (const auto& [guid, nb] : account.notebooks) {
    notebooks.push_back({{"guid", guid},
                         {"name", nb.name},
                         {"stack", nb.stack},
                         {"usn", nb.usn},
                         {"shared", nb.shared},
                         {"share_id", nb.share_id},
                         {"public_uri", nb.public_uri}});
  }
  for (const auto& [guid, tag] : account.tags) {
    tags.push_back({{"guid", guid}, {"name", tag.name}, {"parent_guid", tag.parent_guid}, {"usn", tag.usn}});
  }
  for (const auto& [guid, note] : account.notes) notes.push_back(note_json(note, with_content));
  for (const auto& [guid, link] : account.linked) {
    // A link that has a global share id is matched by that id, any other by its public URI.
    // unshare picks the key in the same way, so the two have to change together.
    std::string key = link.__isset.sharedNotebookGlobalId ? link.sharedNotebookGlobalId : link.uri;
    std::string notebook_guid;
    for (const auto& [id, other] : world.accounts) {
      // The key alone is not enough here: the owner must also be on the shard that the link names.
      // If no account matches, notebook_guid stays empty and the link is still listed.
      if (const FakeNotebook* nb = other.find_notebook_by_share(key); nb && other.owner.shard == link.shardId) {
        notebook_guid = nb->guid;
      }
    }
    links.push_back({{"guid", guid},
                     {"share_name", link.shareName},
                     {"username", link.username},
                     {"shard_id", link.shardId},
                     {"shared_notebook_global_id", link.sharedNotebookGlobalId},
                     {"uri", link.uri},
                     {"stack", link.stack},
                     {"usn", link.updateSequenceNum},
                     {"notebook_guid", notebook_guid}});
  }
  out["notebooks"] = notebooks;
  out["tags"] = tags;
  out["notes"] = notes;
  out["linked_notebooks"] = links;
  // The task store belongs to the world and not to an account, so its items are shown with the
  // main user only.
  if (u.id == world.main_user) out["task_items"] = world.tasks.summary();
  return out;
}

// Attachments given as a count or as a list of {mime, size, file_name}.
std::vector<FakeResource> attachments_of(FakeWorld& world, const json& wanted) {
  std::vector<FakeResource> out;
  if (wanted.is_number_integer()) {
    // A plain number such as 3 asks for that many generated attachments of the configured size.
    // The piece of a fresh guid is passed along as an eight-character text.
    return world.make_attachments(wanted.get<int>(), world.options.size.attachment_bytes, world.new_guid().substr(0, 8));
  }
  for (const auto& a : wanted) {
    std::string mime = a.value("mime", "application/octet-stream");
    FakeResource r = world.make_resource(mime, a.value("file_name", "attachment.bin"), a.value("size", 1024));
    if (a.contains("body")) {
      // A literal body overrides the generated one, so size and hash must be taken from it again.
      // With the body "hello" the size becomes 5, even if the request said 1024 or gave none, and
      // the hash is the raw MD5 that the other code expects.
      r.body = a["body"].get<std::string>();
      r.size = static_cast<int32_t>(r.body->size());
      r.hash = md5(*r.body);
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Reads the title and the attachments from the note, so both must be final before the call. Each
// attachment is referred to by the hex form of its hash, the link between a media element and its
// resource.
std::string media_enml(const FakeNote& note, uint64_t seed) {
  std::vector<MediaRef> media;
  for (const auto& r : note.resources) media.push_back({r.mime, to_hex(r.hash)});
  return make_enml(seed, note.title, media);
}

// Applies the fields of `body` to a note; content follows title and attachments unless given.
void apply_note_fields(FakeWorld& world, FakeNote& note, const json& body) {
  // The order of the steps matters: the trash time is derived from the update time, and generated
  // content from the title and attachments, so each source is set before what depends on it.
  // Fields absent from the body keep their value in the note.
  if (body.contains("title")) note.title = body["title"].get<std::string>();
  if (body.contains("tag_guids")) note.tag_guids = body["tag_guids"].get<std::vector<std::string>>();
  if (body.contains("attachments")) note.resources = attachments_of(world, body["attachments"]);
  // Times the test sets itself (ms since 1970) replace those that the change implies.
  if (body.contains("created")) note.created = body["created"].get<int64_t>();
  if (body.contains("updated")) note.updated = body["updated"].get<int64_t>();
  if (body.contains("active")) {
    note.active = body["active"].get<bool>();
    // Restoring a note clears its deletion time, and trashing it sets the time one second after
    // the update: updated 5000 gives deleted 6000. An explicit "deleted" is applied afterwards and
    // wins.
    note.deleted = note.active ? 0 : note.updated + 1000;
  }
  if (body.contains("deleted")) note.deleted = body["deleted"].get<int64_t>();
  if (body.contains("author")) note.author = body["author"].get<std::string>();
  if (body.contains("content")) {
    // Given content is stored as it is, even if it does not mention the attachments. Without it, a
    // new title or new attachments cause the text to be generated again, since the old one holds
    // the former heading and hashes. A change of tags or times alone leaves the text as it was.
    note.content = body["content"].get<std::string>();
  } else if (body.contains("title") || body.contains("attachments")) {
    note.content = media_enml(note, static_cast<uint64_t>(world.tick()));
  }
}

void add_world_routes(httplib::Server& s, FakeService& service) {
  FakeWorld& world = service.world();

  // The only world route that takes the lock shared, so several dumps can run side by side but
  // none sees a change half done. Note texts are included only for content=1; any other value
  // leaves them out.
  s.Get("/__control/account", route([&world](const httplib::Request& req) {
          std::shared_lock lock(world.mutex);
          json selector = json::object();
          if (req.has_param("user")) selector["user"] = req.get_param_value("user");
          return account_json(world, account_named(world, selector), req.get_param_value("content") == "1");
        }));
  s.Post("/__control/token", route([&world](const httplib::Request& req) {
           json body = body_of(req);
           // The lookup and the creation of a missing user happen under one exclusive lock, so two
           // requests for the same new name cannot both create it.
           std::unique_lock lock(world.mutex);
           // A token for a user nobody created yet makes that user, with an empty account.
           if (body.contains("user") && !world.find_user(body["user"].get<std::string>())) {
             FakeUser user;
             user.username = body["user"].get<std::string>();
             world.add_user(user);
           }
           FakeAccount& account = account_named(world, body);
           // The request counts in seconds and issue_token in milliseconds: 60 becomes 60000. The
           // default is divided by 1000 first because it passes through the same multiplication.
           int64_t lifetime = body.value("expires_in_seconds", TOKEN_LIFETIME_MS / 1000) * 1000;
           return json{{"token", world.issue_token(account.owner.id, TokenKind::account, lifetime,
                                                   body.value("shard", std::string()))}};
         }));
  s.Post("/__control/revoke", route([&world](const httplib::Request& req) {
           json body = body_of(req);
           std::unique_lock lock(world.mutex);
           // The token is only recorded as revoked; nothing here checks that it was ever issued,
           // so an unknown one also answers ok.
           world.revoked_tokens.insert(body.at("token").get<std::string>());
           return json{{"ok", true}};
         }));
  s.Post("/__control/users", route([&world](const httplib::Request& req) {
           json body = body_of(req);
           std::unique_lock lock(world.mutex);
           FakeUser user;
           user.username = body.at("username").get<std::string>();
           // A second user with the same name is refused, since account_named finds accounts by
           // name. The name is required, while the other fields have defaults.
           if (world.find_user(user.username)) throw ControlError(400, "user exists: " + user.username);
           user.password = body.value("password", "");
           user.email = body.value("email", "");
           user.shard = body.value("shard", "s1");
           user.two_factor = body.value("two_factor", false);
           user.password_disabled = body.value("password_disabled", false);
           user.nap_denied = body.value("nap_denied", false);
           return json{{"id", world.add_user(user)}};
         }));
  s.Post(R"(/__control/users/([^/]+))", route([&world](const httplib::Request& req) {
           json body = body_of(req);
           std::unique_lock lock(world.mutex);
           FakeAccount& account = account_named(world, json{{"user", std::string(req.matches[1])}});
           FakeUser& u = account.owner;
           // Each current value serves as the default, so a request changes only the fields it
           // names. This updates the owner record directly and takes no USN, as user settings are
           // not sync objects.
           u.password = body.value("password", u.password);
           u.two_factor = body.value("two_factor", u.two_factor);
           u.password_disabled = body.value("password_disabled", u.password_disabled);
           u.nap_denied = body.value("nap_denied", u.nap_denied);
           return json{{"id", u.id}};
         }));
  s.Post("/__control/login", route([&world](const httplib::Request& req) {
           json body = body_of(req);
           std::unique_lock lock(world.mutex);
           LoginSettings& l = world.login;
           l.one_time_code = body.value("one_time_code", l.one_time_code);
           l.delivery_hint = body.value("delivery_hint", l.delivery_hint);
           l.oauth_decline = body.value("oauth_decline", l.oauth_decline);
           // The check is needed because account_named falls back to the main user when the key is
           // absent; without it, any change of another login setting would also reset the OAuth
           // user.
           if (body.contains("oauth_user")) l.oauth_user = account_named(world, body, "oauth_user").owner.id;
           return json{{"ok", true}};
         }));
  s.Post("/__control/advance", route([&world](const httplib::Request& req) {
           json body = body_of(req);
           std::unique_lock lock(world.mutex);
           FakeAccount& account = account_named(world, body);
           // Moves the update count ahead with no object behind the skipped numbers, so a test can
           // see how a client copes with gaps. With a count of 40, an account at 100 goes to 140.
           account.advance(body.value("count", 1));
           return json{{"update_count", account.update_count}};
         }));
}

void add_notebook_routes(httplib::Server& s, FakeService& service) {
  FakeWorld& world = service.world();
  s.Post("/__control/notebooks", route([&world](const httplib::Request& req) {
           json body = body_of(req);
           std::unique_lock lock(world.mutex);
           FakeAccount& account = account_named(world, body);
           FakeNotebook nb;
           nb.guid = world.new_guid();
           nb.name = body.at("name").get<std::string>();
           nb.stack = body.value("stack", "");
           account.put_notebook(nb);
           // put_notebook takes its argument by value, so the local copy never learns its USN. The
           // new number has to be read from the stored notebook, as the tag, note and link routes
           // do too.
           return json{{"guid", nb.guid}, {"usn", account.notebooks.at(nb.guid).usn}};
         }));
  s.Post(R"(/__control/notebooks/([^/]+))", route([&world](const httplib::Request& req) {
           json body = body_of(req);
           std::unique_lock lock(world.mutex);
           std::string guid = req.matches[1];
           FakeAccount* account = world.account_of_notebook(guid);
           if (!account) throw ControlError(404, "no such notebook: " + guid);
           // Edits a copy and puts it back, because writing to the stored notebook directly would
           // leave its USN as it was and the change would not reach a syncing client. Even a
           // request without fields gives the notebook a fresh USN.
           FakeNotebook nb = account->notebooks.at(guid);
           nb.name = body.value("name", nb.name);
           nb.stack = body.value("stack", nb.stack);
           account->put_notebook(nb);
           return json{{"guid", guid}, {"usn", account->notebooks.at(guid).usn}};
         }));
  // Notes of an expunged notebook go to the trash of the first remaining
  // notebook, as the service does ("move"), are expunged too ("expunge"),
  // or stay where they are ("keep").
  s.Delete(R"(/__control/notebooks/([^/]+))", route([&world](const httplib::Request& req) {
             std::unique_lock lock(world.mutex);
             std::string guid = req.matches[1];
             // The choice comes from the query string. A value other than "move" or "expunge" has
             // the effect of "keep".
             std::string notes = req.has_param("notes") ? req.get_param_value("notes") : "move";
             FakeAccount* account = world.account_of_notebook(guid);
             if (!account) throw ControlError(404, "no such notebook: " + guid);
             // The guids are collected first because moving or expunging notes changes the map
             // that this loop walks.
             std::vector<std::string> contained;
             for (const auto& [note_guid, note] : account->notes) {
               if (note.notebook_guid == guid) contained.push_back(note_guid);
             }
             // The notebook goes before its notes, so the first remaining notebook below cannot be
             // the one being removed. It also means that the notebook's expunge is numbered before
             // the changes to its notes.
             account->expunge(ObjectKind::notebook, guid);
             for (const auto& note_guid : contained) {
               if (notes == "expunge") {
                 account->expunge(ObjectKind::note, note_guid);
               } else if (notes == "move" && !account->notebooks.empty()) {
                 FakeNote note = account->notes.at(note_guid);
                 // The map is ordered by guid, so the first notebook is the one with the lowest
                 // guid, not the oldest. If none is left, the branch is skipped and the notes keep
                 // pointing to the expunged notebook.
                 note.notebook_guid = account->notebooks.begin()->first;
                 note.active = false;
                 note.deleted = note.updated = world.tick();
                 account->put_note(std::move(note));
               }
             }
             return json{{"update_count", account->update_count}};
           }));
  s.Post("/__control/tags", route([&world](const httplib::Request& req) {
           json body = body_of(req);
           std::unique_lock lock(world.mutex);
           FakeAccount& account = account_named(world, body);
           FakeTag tag{world.new_guid(), body.at("name").get<std::string>(), body.value("parent_guid", ""), 0};
           account.put_tag(tag);
           return json{{"guid", tag.guid}, {"usn", account.tags.at(tag.guid).usn}};
         }));
  s.Delete(R"(/__control/tags/([^/]+))", route([&world](const httplib::Request& req) {
             std::unique_lock lock(world.mutex);
             // A tag guid does not tell its account, so each account is tried in turn. expunge
             // returns false for an unknown guid and changes nothing, and the loop ends at the
             // first account that had the tag.
             for (auto& [id, account] : world.accounts) {
               if (account.expunge(ObjectKind::tag, req.matches[1])) return json{{"update_count", account.update_count}};
             }
             throw ControlError(404, "no such tag");
           }));
}

void add_note_routes(httplib::Server& s, FakeService& service) {
  FakeWorld& world = service.world();
  s.Post("/__control/notes", route([&world](const httplib::Request& req) {
           json body = body_of(req);
           std::unique_lock lock(world.mutex);
           // Without a notebook the note goes to the main user's first one by guid. A given
           // notebook decides the account as well, so a test can add a note to another user's
           // notebook, for example one that the main user has linked.
           FakeAccount* account = &world.account(world.main_user);
           std::string notebook = body.value("notebook_guid", "");
           if (!notebook.empty()) {
             account = world.account_of_notebook(notebook);
             if (!account) throw ControlError(404, "no such notebook: " + notebook);
           } else if (account->notebooks.empty()) {
             throw ControlError(400, "the account has no notebook");
           } else {
             notebook = account->notebooks.begin()->first;
           }
           FakeNote note = world.make_note(notebook, body.value("title", "New note"), 0, 0, {});
           // With the key always present, apply_note_fields always replaces the attachments, here
           // with none, and generates content that fits the title unless the request brings its
           // own.
           if (!body.contains("attachments")) body["attachments"] = 0;
           apply_note_fields(world, note, body);
           std::string guid = note.guid;
           account->put_note(std::move(note));
           return json{{"guid", guid}, {"usn", account->notes.at(guid).usn}};
         }));
  s.Post(R"(/__control/notes/([^/]+))", route([&world](const httplib::Request& req) {
           json body = body_of(req);
           std::unique_lock lock(world.mutex);
           std::string guid = req.matches[1];
           FakeAccount* account = world.account_of_note(guid);
           if (!account) throw ControlError(404, "no such note: " + guid);
           FakeNote note = account->notes.at(guid);
           if (body.contains("notebook_guid")) {
             note.notebook_guid = body["notebook_guid"].get<std::string>();
             // The note can move only within its own account, so a notebook of another user gives
             // 404 too. The note is still a copy at this point, and the throw leaves the stored
             // one as it was.
             if (!account->notebooks.count(note.notebook_guid)) throw ControlError(404, "no such notebook");
           }
           // Set before the fields are applied, so that an "updated" in the request can replace it
           // and a note trashed by this request gets a deletion time based on the new value.
           note.updated = world.tick();
           apply_note_fields(world, note, body);
           account->put_note(std::move(note));
           return json{{"guid", guid}, {"usn", account->notes.at(guid).usn}};
         }));
  s.Delete(R"(/__control/notes/([^/]+))", route([&world](const httplib::Request& req) {
             std::unique_lock lock(world.mutex);
             FakeAccount* account = world.account_of_note(req.matches[1]);
             if (!account) throw ControlError(404, "no such note");
             // This removes the note for good and records the expunge. To put a note in the trash
             // instead, post active as false to the same path.
             account->expunge(ObjectKind::note, req.matches[1]);
             return json{{"update_count", account->update_count}};
           }));
}

void add_linked_routes(httplib::Server& s, FakeService& service) {
  FakeWorld& world = service.world();
  s.Post("/__control/linked-notebooks", route([&world](const httplib::Request& req) {
           json body = body_of(req);
           std::unique_lock lock(world.mutex);
           std::string guid = world.add_linked_notebook(body.value("share_name", "Shared notebook"),
                                                        body.value("stack", ""), body.value("public", false),
                                                        body.value("notes", 1));
           for (const auto& link : account_json(world, world.account(world.main_user), false)["linked_notebooks"]) {
             if (link["guid"] == guid) return link;
           }
           throw ControlError(500, "the new link is missing");
         }));
  s.Post(R"(/__control/linked-notebooks/([^/]+))", route([&world](const httplib::Request& req) {
           json body = body_of(req);
           std::unique_lock lock(world.mutex);
           FakeAccount& mine = world.account(world.main_user);
           auto it = mine.linked.find(req.matches[1]);
           if (it == mine.linked.end()) throw ControlError(404, "no such linked notebook");
           edam::LinkedNotebook link = it->second;
           // The Thrift setters also mark the field as present. Assigning the member alone would
           // leave an optional field that was unset before out of the serialised link.
           if (body.contains("share_name")) link.__set_shareName(body["share_name"].get<std::string>());
           if (body.contains("stack")) link.__set_stack(body["stack"].get<std::string>());
           mine.put_linked_notebook(link);
           return json{{"guid", link.guid}, {"usn", mine.linked.at(link.guid).updateSequenceNum}};
         }));
  s.Delete(R"(/__control/linked-notebooks/([^/]+))", route([&world](const httplib::Request& req) {
             std::unique_lock lock(world.mutex);
             FakeAccount& mine = world.account(world.main_user);
             // Removes only the main user's link; the notebook it points to stays in its owner's
             // account.
             if (!mine.expunge(ObjectKind::linked_notebook, req.matches[1])) {
               throw ControlError(404, "no such linked notebook");
             }
             return json{{"update_count", mine.update_count}};
           }));
  // The owner withdraws the share: the link stays, its chunks fail with EDAMNotFoundException.
  s.Post(R"(/__control/linked-notebooks/([^/]+)/unshare)", route([&world](const httplib::Request& req) {
           std::unique_lock lock(world.mutex);
           FakeAccount& mine = world.account(world.main_user);
           auto it = mine.linked.find(req.matches[1]);
           if (it == mine.linked.end()) throw ControlError(404, "no such linked notebook");
           std::string key = it->second.__isset.sharedNotebookGlobalId ? it->second.sharedNotebookGlobalId
                                                                       : it->second.uri;
           for (auto& [id, account] : world.accounts) {
             if (const FakeNotebook* nb = account.find_notebook_by_share(key)) {
               // Clears the flag in place, so neither the notebook nor the link gets a new USN and
               // a sync of the account shows no change. The lookup returns a pointer to const,
               // hence the second access through the map.
               account.notebooks.at(nb->guid).shared = false;
               return json{{"notebook_guid", nb->guid}};
             }
           }
           throw ControlError(404, "the shared notebook is gone already");
         }));
}

void add_task_routes(httplib::Server& s, FakeService& service) {
  FakeWorld& world = service.world();
  // Builds the handlers for tasks and reminders, which differ only in their type, the type of
  // their parent and the field that names the parent. The captured parent_key is a bare pointer,
  // so callers must pass a string that outlives the server, such as a literal.
  auto put = [&world](int type, int parent_type, const char* parent_key) {
    return route([&world, type, parent_type, parent_key](const httplib::Request& req) {
      json body = body_of(req);
      std::unique_lock lock(world.mutex);
      // The pattern with an id has a capture group and yields two matches, the plain path only
      // one. So the id comes from the path if it has one, then from the body, and otherwise is a
      // new guid.
      std::string id = req.matches.size() > 1 ? std::string(req.matches[1]) : body.value("id", world.new_guid());
      json summary = world.tasks.summary();
      std::string parent = body.value(parent_key, "");
      // An update may leave out the parent: it is then taken from the existing item with the same
      // id. For a new item there is nothing to take it from, so the request must name one or gets
      // a 400.
      for (const auto& item : summary) {
        if (item["instance"]["ref"]["id"] == id && parent.empty()) parent = item["instance"]["parentEntity"]["id"];
      }
      if (parent.empty()) throw ControlError(400, std::string("missing ") + parent_key);
      json fields = body.value("fields", json::object());
      int64_t updated = body.value("updated", world.tick());
      world.tasks.put(type, id, parent_type, parent, fields, updated);
      return json{{"id", id}, {"updated", updated}};
    });
  };
  s.Post("/__control/tasks", put(ENTITY_TASK, ENTITY_NOTE, "note_guid"));
  s.Post(R"(/__control/tasks/([^/]+))", put(ENTITY_TASK, ENTITY_NOTE, "note_guid"));
  s.Post("/__control/reminders", put(ENTITY_REMINDER, ENTITY_TASK, "task_id"));
  s.Post(R"(/__control/reminders/([^/]+))", put(ENTITY_REMINDER, ENTITY_TASK, "task_id"));
  // One handler serves both paths, as the store removes by id alone. The path does not limit the
  // kind: a reminder's id sent to the tasks path is passed on just the same.
  auto remove = route([&world](const httplib::Request& req) {
    std::unique_lock lock(world.mutex);
    int64_t updated = world.tick();
    if (!world.tasks.remove(req.matches[1], updated)) throw ControlError(404, "no such task or reminder");
    return json{{"updated", updated}};
  });
  s.Delete(R"(/__control/tasks/([^/]+))", remove);
  s.Delete(R"(/__control/reminders/([^/]+))", remove);
  s.Post("/__control/task-items", route([&world](const httplib::Request& req) {
           json body = body_of(req);
           std::unique_lock lock(world.mutex);
           for (const auto& item : body.at("items")) world.tasks.add_raw_item(item);
           return json{{"ok", true}};
         }));
  s.Post("/__control/stream-events", route([&world](const httplib::Request& req) {
           json body = body_of(req);
           // The events are converted before the lock is taken and handed over together, so an
           // entry without type or data fails the request with none of them added.
           std::vector<StreamEvent> events;
           for (const auto& e : body.at("events")) events.push_back({e.at("type"), e.at("data")});
           std::unique_lock lock(world.mutex);
           world.tasks.add_extra_events(std::move(events));
           return json{{"ok", true}};
         }));
}

void add_test_support_routes(httplib::Server& s, FakeService& service) {
  s.Get("/__control/health", route([&service](const httplib::Request&) {
          return json{{"ok", true}, {"url", service.url()}};
        }));
  s.Post("/__control/shutdown", route([&service](const httplib::Request&) {
           // Stopping runs on its own thread so that this handler can return its answer without
           // waiting for the stop. The thread is detached and refers to the service, which must
           // therefore outlive it.
           std::thread([&service] { service.request_stop(); }).detach();
           return json{{"ok", true}};
         }));
  s.Get("/__control/requests", route([&service](const httplib::Request& req) {
          // Without the parameter the list starts from 0. Text that is not a number makes stoull
          // throw, which route reports as a 400.
          uint64_t since = req.has_param("since") ? std::stoull(req.get_param_value("since")) : 0;
          return json(service.recorder().since(since));
        }));
  s.Delete("/__control/requests", route([&service](const httplib::Request&) {
             service.recorder().clear();
             return json{{"ok", true}};
           }));
  s.Get("/__control/faults", route([&service](const httplib::Request&) { return json(service.faults().armed()); }));
  s.Post("/__control/faults", route([&service](const httplib::Request& req) {
           json body = body_of(req);
           // The conversion to Fault comes first, so a description it rejects gives a 400 and arms
           // nothing.
           service.faults().add(body.get<Fault>());
           return json{{"ok", true}};
         }));
  s.Delete("/__control/faults", route([&service](const httplib::Request&) {
             service.faults().clear();
             return json{{"ok", true}};
           }));
}

}  // namespace

// The handlers keep references to the service and its world, so both must live as long as the
// server can take requests. The groups may be added in any order: a captured id cannot contain a
// slash, so no two patterns of the same method accept the same path.
void install_control_routes(httplib::Server& server, FakeService& service) {
  add_test_support_routes(server, service);
  add_world_routes(server, service);
  add_notebook_routes(server, service);
  add_note_routes(server, service);
  add_linked_routes(server, service);
  add_task_routes(server, service);
}

}  // namespace varnholt::fake
