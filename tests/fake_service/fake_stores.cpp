/*
 * Answers the UserStore and NoteStore calls out of one shared FakeWorld. Each service call follows
 * the same order: it stores its arguments in the context, lets an injected fault throw, locks the
 * world mutex, checks the caller's credentials and only then fills `_return`; checkVersion alone
 * needs neither lock nor credentials. Because the arguments are stored first, they are in the
 * context even when the call ends in an exception. Logins hand out tokens and store addresses,
 * which lead the client to the NoteStore of a shard, where check_token, own_account and may_read
 * decide what the token opens. Text corruption comes last and touches only the reply, not the
 * stored world.
 */
#include "fake_stores.h"

#include "Errors_types.h"
#include "UserStore_constants.h"

#include <mutex>
#include <shared_mutex>

namespace varnholt::fake {

namespace {

using Code = edam::EDAMErrorCode::type;

// The __set_ methods also raise the Thrift __isset flags. An optional field assigned directly
// would be left out when the exception is written, so the client would not see it.
edam::EDAMUserException user_error(Code code, const std::string& parameter) {
  edam::EDAMUserException e;
  e.__set_errorCode(code);
  e.__set_parameter(parameter);
  return e;
}

// Marks the message as set even when it is empty; a caller that wants it absent has to clear the
// flag afterwards, as raise_injected does for rate limits.
edam::EDAMSystemException system_error(Code code, const std::string& message) {
  edam::EDAMSystemException e;
  e.__set_errorCode(code);
  e.__set_message(message);
  return e;
}

edam::EDAMNotFoundException not_found(const std::string& identifier, const std::string& key) {
  edam::EDAMNotFoundException e;
  e.__set_identifier(identifier);
  e.__set_key(key);
  return e;
}

// Puts an invalid byte into a text the client decodes as UTF-8.
void corrupt(std::string& text) { text.insert(text.begin() + (text.empty() ? 0 : 1), '\xFF'); }

// Changes only note titles, notebook names and share names, so a chunk holding none of these goes
// out unchanged. A title "Note" becomes "N", the byte 0xFF, then "ote"; 0xFF occurs nowhere in
// valid UTF-8. The __isset flags stay as they were.
void corrupt_chunk(edam::SyncChunk& chunk) {
  for (auto& note : chunk.notes) corrupt(note.title);
  for (auto& notebook : chunk.notebooks) corrupt(notebook.name);
  for (auto& link : chunk.linkedNotebooks) corrupt(link.shareName);
}

// Writes only the fields the client really set, so the request log can tell an explicit false from
// a field left out. A filter with includeNotes set to true, includeTags set to false and nothing
// else gives two entries, not a full list of flags.
nlohmann::json filter_json(const edam::SyncChunkFilter& f) {
  nlohmann::json out = nlohmann::json::object();
  auto put = [&](const char* name, bool isset, bool value) {
    if (isset) out[name] = value;
  };
  put("includeNotes", f.__isset.includeNotes, f.includeNotes);
  put("includeNoteResources", f.__isset.includeNoteResources, f.includeNoteResources);
  put("includeNoteAttributes", f.__isset.includeNoteAttributes, f.includeNoteAttributes);
  put("includeNotebooks", f.__isset.includeNotebooks, f.includeNotebooks);
  put("includeTags", f.__isset.includeTags, f.includeTags);
  put("includeSearches", f.__isset.includeSearches, f.includeSearches);
  put("includeResources", f.__isset.includeResources, f.includeResources);
  put("includeLinkedNotebooks", f.__isset.includeLinkedNotebooks, f.includeLinkedNotebooks);
  put("includeExpunged", f.__isset.includeExpunged, f.includeExpunged);
  put("includeNoteApplicationDataFullMap", f.__isset.includeNoteApplicationDataFullMap,
      f.includeNoteApplicationDataFullMap);
  put("includeResourceApplicationDataFullMap", f.__isset.includeResourceApplicationDataFullMap,
      f.includeResourceApplicationDataFullMap);
  put("includeNoteResourceApplicationDataFullMap", f.__isset.includeNoteResourceApplicationDataFullMap,
      f.includeNoteResourceApplicationDataFullMap);
  put("omitSharedNotebooks", f.__isset.omitSharedNotebooks, f.omitSharedNotebooks);
  put("includeSharedNotes", f.__isset.includeSharedNotes, f.includeSharedNotes);
  // These two are not booleans, so they bypass `put`, but they keep its rule of skipping unset
  // fields.
  if (f.__isset.requireNoteContentClass) out["requireNoteContentClass"] = f.requireNoteContentClass;
  if (f.__isset.notebookGuids) out["notebookGuids"] = f.notebookGuids;
  return out;
}

}  // namespace

// Walks the faults in order and throws for the first kind that maps to a Thrift exception. The
// list is not consumed, so a second call on the same context throws the same fault again. Returns
// normally when nothing matches.
void CallContext::raise_injected() const {
  for (const auto& fault : exception_faults) {
    switch (fault.kind) {
      case FaultKind::rate_limit: {
        auto e = system_error(edam::EDAMErrorCode::RATE_LIMIT_REACHED, fault.message);
        // system_error has just marked the message as set; clearing the flag makes an empty one
        // absent from the reply instead of present and blank.
        if (fault.message.empty()) e.__isset.message = false;
        e.__set_rateLimitDuration(fault.rate_limit_seconds);
        throw e;
      }
      case FaultKind::expired_token: throw user_error(edam::EDAMErrorCode::AUTH_EXPIRED, "authenticationToken");
      case FaultKind::user_exception: throw user_error(static_cast<Code>(fault.error_code), fault.parameter);
      case FaultKind::system_exception: throw system_error(static_cast<Code>(fault.error_code), fault.message);
      // The fault's general fields are reused here: `parameter` carries the identifier and
      // `message` carries the key.
      case FaultKind::not_found: throw not_found(fault.parameter, fault.message);
      // Leaves the switch, not the loop, so the next fault is still looked at.
      default: break;
    }
  }
}

// Looks at the front fault only: with a rate limit followed by an expired token the answer is 429,
// and the second fault plays no part.
int CallContext::injected_http_status() const {
  if (exception_faults.empty()) return 0;
  switch (exception_faults.front().kind) {
    case FaultKind::expired_token: return 401;
    case FaultKind::rate_limit: return 429;
    default: return 500;
  }
}

// The order of the tests decides which error the client sees: unreadable, then forged or unknown
// user, then revoked or expired, then wrong kind. An expired token of the wrong kind is therefore
// reported as AUTH_EXPIRED, not INVALID_AUTH.
TokenClaims check_token(FakeWorld& world, const std::string& token, TokenKind expected, TokenKind also) {
  bool forged = false;
  auto claims = world.tokens.parse(token, forged);
  if (!claims) throw user_error(edam::EDAMErrorCode::BAD_DATA_FORMAT, "authenticationToken");
  // Requiring the account to exist here is what lets callers look up claims.user_id afterwards
  // without a test of their own.
  if (forged || !world.accounts.count(claims->user_id)) {
    throw user_error(edam::EDAMErrorCode::INVALID_AUTH, "authenticationToken");
  }
  // The expiry moment itself already counts as expired: a token with expires_ms 1000 passes at 999
  // and fails at 1000.
  if (world.revoked_tokens.count(token) || claims->expires_ms <= now_ms()) {
    throw user_error(edam::EDAMErrorCode::AUTH_EXPIRED, "authenticationToken");
  }
  if (claims->kind != expected && claims->kind != also) throw user_error(edam::EDAMErrorCode::INVALID_AUTH, "authenticationToken");
  return *claims;
}

// ---- UserStore ----

bool UserStoreHandler::checkVersion(const std::string& clientName, int16_t major, int16_t minor) {
  _ctx.args = {{"clientName", clientName}, {"edamVersionMajor", major}, {"edamVersionMinor", minor}};
  _ctx.raise_injected();
  // The major version must match exactly, while the client's minor version may be older. If the
  // constants were 2 and 5, a client at 2.3 would pass, and clients at 2.6 or 1.5 would be
  // refused.
  return major == edam::g_UserStore_constants.EDAM_VERSION_MAJOR &&
         minor <= edam::g_UserStore_constants.EDAM_VERSION_MINOR;
}

// The expiration is computed from lifetime_ms and not read out of the token, so callers must pass
// the same lifetime they issued the token with. One clock reading serves both times, which makes
// expiration minus currentTime exactly lifetime_ms.
edam::AuthenticationResult UserStoreHandler::result_for(const FakeUser& user, const std::string& token,
                                                        int64_t lifetime_ms) const {
  edam::AuthenticationResult result;
  int64_t now = now_ms();
  result.__set_currentTime(now);
  result.__set_authenticationToken(token);
  result.__set_expiration(now + lifetime_ms);
  // Both addresses start with the host the client itself used, so its next calls come back to this
  // service, on the user's shard.
  result.__set_noteStoreUrl(_ctx.base_url + "/edam/note/" + user.shard);
  result.__set_webApiUrlPrefix(_ctx.base_url + "/shard/" + user.shard + "/");
  return result;
}

void UserStoreHandler::authenticateLongSessionV2(edam::AuthenticationResult& _return,
                                                 const edam::AuthenticationParameters& p) {
  // The password and the consumer secret are reduced to a marker that shows only whether the field
  // was sent; a field sent empty still shows the marker.
  _ctx.args = {{"usernameOrEmail", p.usernameOrEmail},
               {"password", p.__isset.password ? "***" : ""},
               {"ssoLoginToken", p.ssoLoginToken},
               {"consumerKey", p.consumerKey},
               {"consumerSecret", p.__isset.consumerSecret ? "***" : ""},
               {"deviceIdentifier", p.deviceIdentifier},
               {"deviceDescription", p.deviceDescription},
               {"supportsTwoFactor", p.supportsTwoFactor},
               {"supportsBusinessOnlyAccounts", p.supportsBusinessOnlyAccounts}};
  _ctx.raise_injected();
  // Calls that issue a token through the world or record a grant take the mutex exclusively; the
  // reading calls share it. It is taken after raise_injected, so an injected fault does not wait
  // for other calls.
  std::unique_lock lock(_ctx.world.mutex);
  FakeWorld& world = _ctx.world;
  auto consumer = world.consumers.find(p.consumerKey);
  // An unknown key and a wrong secret give the same error, so the reply does not tell which of the
  // two failed.
  if (consumer == world.consumers.end() || consumer->second != p.consumerSecret) {
    throw user_error(edam::EDAMErrorCode::INVALID_AUTH, "consumerKey");
  }
  FakeAccount* account = world.find_user(p.usernameOrEmail);
  if (!account) throw user_error(edam::EDAMErrorCode::INVALID_AUTH, "username");
  const FakeUser& user = account->owner;
  // Tested before the password is compared, so such a user gets AUTH_EXPIRED whether the password
  // is right or wrong.
  if (user.password_disabled) throw user_error(edam::EDAMErrorCode::AUTH_EXPIRED, "password");
  if (user.password != p.password) throw user_error(edam::EDAMErrorCode::INVALID_AUTH, "password");
  // Both sides must agree to the second step. The token given out here is of the pending kind,
  // which check_token refuses wherever an account token is expected;
  // completeTwoFactorAuthentication trades it for a real one.
  if (user.two_factor && p.supportsTwoFactor) {
    // Five minutes, 300000 ms. The constant goes to both issue_token and result_for so that the
    // token and the reported expiration agree.
    constexpr int64_t PENDING_LIFETIME_MS = 5 * 60 * 1000;
    _return = result_for(user, world.issue_token(user.id, TokenKind::two_factor_pending, PENDING_LIFETIME_MS),
                         PENDING_LIFETIME_MS);
    // Must follow the assignment from result_for, which replaces the whole result and would wipe
    // fields set earlier.
    _return.__set_secondFactorRequired(true);
    _return.__set_secondFactorDeliveryHint(world.login.delivery_hint);
    return;
  }
  _return = result_for(user, world.issue_token(user.id, TokenKind::account, TOKEN_LIFETIME_MS), TOKEN_LIFETIME_MS);
  _return.__set_secondFactorRequired(false);
}

void UserStoreHandler::completeTwoFactorAuthentication(edam::AuthenticationResult& _return,
                                                       const std::string& authenticationToken,
                                                       const std::string& oneTimeCode,
                                                       const std::string& deviceIdentifier,
                                                       const std::string& deviceDescription) {
  _ctx.args = {{"authenticationToken", authenticationToken},
               {"oneTimeCode", oneTimeCode.empty() ? "" : "***"},
               {"deviceIdentifier", deviceIdentifier},
               {"deviceDescription", deviceDescription}};
  _ctx.raise_injected();
  std::unique_lock lock(_ctx.world.mutex);
  FakeWorld& world = _ctx.world;
  // Accepts the pending kind alone: a full account token is turned away with INVALID_AUTH.
  TokenClaims claims = check_token(world, authenticationToken, TokenKind::two_factor_pending);
  if (oneTimeCode.empty()) throw user_error(edam::EDAMErrorCode::DATA_REQUIRED, "oneTimeCode");
  // A wrong code throws before the token is revoked, so the client may try again with the same
  // token until it expires.
  if (oneTimeCode != world.login.one_time_code) throw user_error(edam::EDAMErrorCode::INVALID_AUTH, "oneTimeCode");
  world.revoked_tokens.insert(authenticationToken);  // the short-lived token serves once
  const FakeUser& user = world.account(claims.user_id).owner;
  // The old token is revoked by now; sending it again fails in check_token with AUTH_EXPIRED.
  _return = result_for(user, world.issue_token(user.id, TokenKind::account, TOKEN_LIFETIME_MS), TOKEN_LIFETIME_MS);
}

void UserStoreHandler::getUser(edam::User& _return, const std::string& authenticationToken) {
  _ctx.args = {{"authenticationToken", authenticationToken}};
  _ctx.raise_injected();
  std::shared_lock lock(_ctx.world.mutex);
  TokenClaims claims = check_token(_ctx.world, authenticationToken, TokenKind::account);
  const FakeUser& user = _ctx.world.account(claims.user_id).owner;
  _return.__set_id(user.id);
  _return.__set_username(user.username);
  _return.__set_email(user.email);
  _return.__set_name(user.name);
  _return.__set_shardId(user.shard);
  // Damages the display name only; the username and email stay readable.
  if (_ctx.invalid_utf8) corrupt(_return.name);
}

void UserStoreHandler::getNAPAccessToken(std::string& _return, const std::string& authenticationToken) {
  _ctx.args = {{"authenticationToken", authenticationToken}};
  _ctx.raise_injected();
  std::shared_lock lock(_ctx.world.mutex);
  TokenClaims claims = check_token(_ctx.world, authenticationToken, TokenKind::account);
  // The token itself is valid at this point, so the refusal is PERMISSION_DENIED and not an
  // authentication error.
  if (_ctx.world.account(claims.user_id).owner.nap_denied) {
    throw user_error(edam::EDAMErrorCode::PERMISSION_DENIED, "authenticationToken");
  }
  _return = _ctx.world.tokens.issue_jwt(claims.user_id, now_ms(), DAY_MS);
}

// ---- NoteStore ----

FakeAccount& NoteStoreHandler::own_account(const std::string& token) {
  // Only account tokens pass, so calls built on this method are closed to shared-notebook tokens.
  TokenClaims claims = check_token(_ctx.world, token, TokenKind::account);
  FakeAccount& account = _ctx.world.account(claims.user_id);
  // A NoteStore serves its own shard's accounts only.
  if (account.owner.shard != _ctx.shard) throw user_error(edam::EDAMErrorCode::INVALID_AUTH, "authenticationToken");
  // The reference points into the world, so callers must hold the mutex before calling and for as
  // long as they use the account.
  return account;
}

// Tries the widest right first. The owner may read everything, even when the notebook guid is not
// found. Anyone else needs a notebook marked as shared, and then either a share token granted for
// it or, with an ordinary account token, a notebook that has a public URI.
bool NoteStoreHandler::may_read(const TokenClaims& claims, const std::string& token, const FakeAccount& account,
                                const std::string& notebook_guid) const {
  if (account.owner.shard != _ctx.shard) return false;
  if (claims.kind == TokenKind::account && claims.user_id == account.owner.id) return true;
  auto notebook = account.notebooks.find(notebook_guid);
  if (notebook == account.notebooks.end() || !notebook->second.shared) return false;
  if (claims.kind == TokenKind::shared_notebook) {
    auto grant = _ctx.world.shared_grants.find(token);
    // The grant must name this very notebook: a token granted for notebook A does not open
    // notebook B of the same account.
    return claims.shard == _ctx.shard && grant != _ctx.world.shared_grants.end() && grant->second == notebook_guid;
  }
  return claims.kind == TokenKind::account && !notebook->second.public_uri.empty();
}

// Uses the link's own shard and not the one serving the request, since a linked notebook may live
// on another shard. Callers pass copies, so the address of one request does not end up in the
// stored link.
void NoteStoreHandler::fix_link_url(edam::LinkedNotebook& link) const {
  link.__set_noteStoreUrl(_ctx.base_url + "/edam/note/" + link.shardId);
  link.__set_webApiUrlPrefix(_ctx.base_url + "/shard/" + link.shardId + "/");
}

void NoteStoreHandler::getSyncState(edam::SyncState& _return, const std::string& authenticationToken) {
  _ctx.args = {{"authenticationToken", authenticationToken}};
  _ctx.raise_injected();
  std::shared_lock lock(_ctx.world.mutex);
  const FakeAccount& account = own_account(authenticationToken);
  _return.__set_currentTime(now_ms());
  // Zero lies before any real sync time, so the client is not told to start over with a full sync.
  _return.__set_fullSyncBefore(0);
  _return.__set_updateCount(account.update_count);
  // The total is recomputed from the stored notes at each call. A note with 100 bytes of content
  // and resources of 2000 and 500 bytes adds 2600.
  int64_t uploaded = 0;
  for (const auto& [guid, note] : account.notes) {
    uploaded += static_cast<int64_t>(note.content.size());
    for (const auto& r : note.resources) uploaded += r.size;
  }
  _return.__set_uploaded(uploaded);
}

void NoteStoreHandler::getFilteredSyncChunk(edam::SyncChunk& _return, const std::string& authenticationToken,
                                            int32_t afterUSN, int32_t maxEntries,
                                            const edam::SyncChunkFilter& filter) {
  _ctx.args = {{"authenticationToken", authenticationToken},
               {"afterUSN", afterUSN},
               {"maxEntries", maxEntries},
               {"filter", filter_json(filter)}};
  _ctx.raise_injected();
  std::shared_lock lock(_ctx.world.mutex);
  const FakeAccount& account = own_account(authenticationToken);
  // The scope takes the plain values and not the __isset flags, so a field the client left out
  // counts as its default.
  ChunkScope scope;
  scope.notes = filter.includeNotes;
  scope.note_resources = filter.includeNoteResources;
  scope.note_attributes = filter.includeNoteAttributes;
  scope.notebooks = filter.includeNotebooks;
  scope.tags = filter.includeTags;
  scope.linked_notebooks = filter.includeLinkedNotebooks;
  scope.expunged = filter.includeExpunged;
  _return = account.sync_chunk(afterUSN, maxEntries, scope, now_ms());
  // The addresses depend on the host of this request, so they are filled in once the chunk has
  // been built.
  for (auto& link : _return.linkedNotebooks) fix_link_url(link);
  if (_ctx.invalid_utf8) corrupt_chunk(_return);
}

void NoteStoreHandler::listLinkedNotebooks(std::vector<edam::LinkedNotebook>& _return,
                                           const std::string& authenticationToken) {
  _ctx.args = {{"authenticationToken", authenticationToken}};
  _ctx.raise_injected();
  std::shared_lock lock(_ctx.world.mutex);
  const FakeAccount& account = own_account(authenticationToken);
  // In the order the links were made, as the service lists them.
  std::map<int32_t, edam::LinkedNotebook> ordered;
  // The map sorts by update sequence number and holds copies, which the loop below can alter and
  // move from freely. It relies on distinct numbers: of two links with the same number only the
  // later one would remain.
  for (const auto& [guid, link] : account.linked) ordered[link.updateSequenceNum] = link;
  for (auto& [usn, link] : ordered) {
    fix_link_url(link);
    if (_ctx.invalid_utf8) corrupt(link.shareName);
    _return.push_back(std::move(link));
  }
}

void NoteStoreHandler::getLinkedNotebookSyncChunk(edam::SyncChunk& _return, const std::string& authenticationToken,
                                                  const edam::LinkedNotebook& linkedNotebook, int32_t afterUSN,
                                                  int32_t maxEntries, bool fullSyncOnly) {
  _ctx.args = {{"authenticationToken", authenticationToken},
               {"linkedNotebook",
                {{"guid", linkedNotebook.guid},
                 {"shareName", linkedNotebook.shareName},
                 {"shardId", linkedNotebook.shardId},
                 {"sharedNotebookGlobalId", linkedNotebook.sharedNotebookGlobalId},
                 {"uri", linkedNotebook.uri}}},
               {"afterUSN", afterUSN},
               {"maxEntries", maxEntries},
               {"fullSyncOnly", fullSyncOnly}};
  _ctx.raise_injected();
  std::shared_lock lock(_ctx.world.mutex);
  // Called only for its exceptions. Unlike own_account it does not compare shards, because the
  // caller's account may live elsewhere than the notebook.
  check_token(_ctx.world, authenticationToken, TokenKind::account);
  // A global id that was set wins, even over a filled uri. If the chosen key is empty, the loop
  // skips every account and the call ends in the not-found error.
  std::string key = linkedNotebook.__isset.sharedNotebookGlobalId ? linkedNotebook.sharedNotebookGlobalId
                                                                   : linkedNotebook.uri;
  for (const auto& [id, account] : _ctx.world.accounts) {
    if (account.owner.shard != _ctx.shard || key.empty()) continue;
    const FakeNotebook* notebook = account.find_notebook_by_share(key);
    if (!notebook) continue;
    ChunkScope scope;
    scope.notes = scope.note_resources = scope.note_attributes = scope.notebooks = true;
    // A full sync starts from nothing, so it has no use for the list of removed items; an
    // incremental one needs it to delete local copies.
    scope.expunged = !fullSyncOnly;
    scope.only_notebook = notebook->guid;
    // The chunk comes from the account that owns the notebook, so afterUSN counts in that
    // account's sequence and not in the caller's.
    _return = account.sync_chunk(afterUSN, maxEntries, scope, now_ms());
    if (_ctx.invalid_utf8) corrupt_chunk(_return);
    return;
  }
  throw not_found("LinkedNotebook", key);
}

void NoteStoreHandler::authenticateToSharedNotebook(edam::AuthenticationResult& _return,
                                                    const std::string& shareKeyOrGlobalId,
                                                    const std::string& authenticationToken) {
  _ctx.args = {{"shareKeyOrGlobalId", shareKeyOrGlobalId}, {"authenticationToken", authenticationToken}};
  _ctx.raise_injected();
  std::unique_lock lock(_ctx.world.mutex);
  FakeWorld& world = _ctx.world;
  TokenClaims claims = check_token(world, authenticationToken, TokenKind::account);
  for (const auto& [id, account] : world.accounts) {
    if (account.owner.shard != _ctx.shard) continue;
    const FakeNotebook* notebook = account.find_notebook_by_share(shareKeyOrGlobalId);
    if (!notebook) continue;
    // The token carries the caller's user id, not the owner's. It gains access through the grant
    // recorded next, without which may_read would refuse it.
    std::string token = world.issue_token(claims.user_id, TokenKind::shared_notebook, DAY_MS, _ctx.shard);
    world.shared_grants[token] = notebook->guid;
    int64_t now = now_ms();
    _return.__set_currentTime(now);
    _return.__set_authenticationToken(token);
    _return.__set_expiration(now + DAY_MS);
    // Points at the shard holding the notebook, which can differ from the caller's own; may_read
    // turns the token away on other shards.
    _return.__set_noteStoreUrl(_ctx.base_url + "/edam/note/" + _ctx.shard);
    return;
  }
  throw not_found("SharedNotebook.id", shareKeyOrGlobalId);
}

void NoteStoreHandler::getNote(edam::Note& _return, const std::string& authenticationToken, const edam::Guid& guid,
                               bool withContent, bool withResourcesData, bool withResourcesRecognition,
                               bool withResourcesAlternateData) {
  _ctx.args = {{"authenticationToken", authenticationToken},
               {"guid", guid},
               {"withContent", withContent},
               {"withResourcesData", withResourcesData},
               {"withResourcesRecognition", withResourcesRecognition},
               {"withResourcesAlternateData", withResourcesAlternateData}};
  _ctx.raise_injected();
  FakeNote note;
  {
    std::shared_lock lock(_ctx.world.mutex);
    TokenClaims claims =
        check_token(_ctx.world, authenticationToken, TokenKind::account, TokenKind::shared_notebook);
    const FakeAccount* account = _ctx.world.account_of_note(guid);
    // A missing note and one the token may not read give the same answer, so a caller cannot learn
    // that a foreign note exists.
    if (!account || !may_read(claims, authenticationToken, *account, account->notes.at(guid).notebook_guid)) {
      throw not_found("Note.guid", guid);
    }
    // Takes a full copy while the lock is held, so a later change to the world cannot disturb the
    // conversion below.
    note = account->notes.at(guid);
  }
  // Bodies are generated outside the lock; they can be large.
  NoteDetail detail;
  detail.content = withContent;
  detail.resources_data = withResourcesData;
  detail.resources_recognition = withResourcesRecognition;
  _return = FakeAccount::to_edam(note, detail);
  if (_ctx.invalid_utf8) corrupt(_return.title);
}

void NoteStoreHandler::listTags(std::vector<edam::Tag>& _return, const std::string& authenticationToken) {
  _ctx.args = {{"authenticationToken", authenticationToken}};
  _ctx.raise_injected();
  std::shared_lock lock(_ctx.world.mutex);
  const FakeAccount& account = own_account(authenticationToken);
  for (const auto& [guid, tag] : account.tags) {
    _return.push_back(FakeAccount::to_edam(tag));
    // Alters the copy just appended to the reply, not the tag in the account.
    if (_ctx.invalid_utf8) corrupt(_return.back().name);
  }
}

void NoteStoreHandler::listTagsByNotebook(std::vector<edam::Tag>& _return, const std::string& authenticationToken,
                                          const edam::Guid& notebookGuid) {
  _ctx.args = {{"authenticationToken", authenticationToken}, {"notebookGuid", notebookGuid}};
  _ctx.raise_injected();
  std::shared_lock lock(_ctx.world.mutex);
  // Share tokens are welcome here, unlike in listTags, so the account is found through the
  // notebook and not through the token's user.
  TokenClaims claims = check_token(_ctx.world, authenticationToken, TokenKind::account, TokenKind::shared_notebook);
  const FakeAccount* account = _ctx.world.account_of_notebook(notebookGuid);
  // The null test must come first, since may_read takes the account by reference. As in getNote,
  // an unknown notebook and a forbidden one look the same to the caller.
  if (!account || !may_read(claims, authenticationToken, *account, notebookGuid)) {
    throw not_found("Notebook.guid", notebookGuid);
  }
  _return = account->tags_of_notebook(notebookGuid);
  if (_ctx.invalid_utf8) {
    for (auto& tag : _return) corrupt(tag.name);
  }
}

}  // namespace varnholt::fake
