// The UserStore and NoteStore of the fake service: the generated Thrift
// interfaces implemented over the fake world, one handler object per call.
#pragma once

#include "NoteStore.h"
#include "UserStore.h"
#include "fake_faults.h"
#include "fake_world.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace varnholt::fake {

// What one call knows about its request.
struct CallContext {
  FakeWorld& world;
  std::string shard;     // NoteStore: the shard in the request path
  std::string base_url;  // scheme, host and port the client used
  std::vector<Fault> exception_faults;
  bool invalid_utf8 = false;
  nlohmann::json args = nlohmann::json::object();  // filled by the call for the request log

  // Throws the first armed exception fault, if any.
  void raise_injected() const;
  // For endpoints outside Thrift: the HTTP status standing in for an armed
  // exception fault (401 expired token, 429 rate limit, 500 others), or 0.
  int injected_http_status() const;
};

class UserStoreHandler : public edam::UserStoreIf {
 public:
  explicit UserStoreHandler(CallContext& ctx) : _ctx(ctx) {}
  bool checkVersion(const std::string& clientName, int16_t edamVersionMajor, int16_t edamVersionMinor) override;
  void authenticateLongSessionV2(edam::AuthenticationResult& _return,
                                 const edam::AuthenticationParameters& authParams) override;
  void completeTwoFactorAuthentication(edam::AuthenticationResult& _return, const std::string& authenticationToken,
                                       const std::string& oneTimeCode, const std::string& deviceIdentifier,
                                       const std::string& deviceDescription) override;
  void getUser(edam::User& _return, const std::string& authenticationToken) override;
  void getNAPAccessToken(std::string& _return, const std::string& authenticationToken) override;

 private:
  edam::AuthenticationResult result_for(const FakeUser& user, const std::string& token, int64_t lifetime_ms) const;
  CallContext& _ctx;
};

class NoteStoreHandler : public edam::NoteStoreIf {
 public:
  explicit NoteStoreHandler(CallContext& ctx) : _ctx(ctx) {}
  void getSyncState(edam::SyncState& _return, const std::string& authenticationToken) override;
  void getFilteredSyncChunk(edam::SyncChunk& _return, const std::string& authenticationToken, int32_t afterUSN,
                            int32_t maxEntries, const edam::SyncChunkFilter& filter) override;
  void listLinkedNotebooks(std::vector<edam::LinkedNotebook>& _return, const std::string& authenticationToken) override;
  void getLinkedNotebookSyncChunk(edam::SyncChunk& _return, const std::string& authenticationToken,
                                  const edam::LinkedNotebook& linkedNotebook, int32_t afterUSN, int32_t maxEntries,
                                  bool fullSyncOnly) override;
  void authenticateToSharedNotebook(edam::AuthenticationResult& _return, const std::string& shareKeyOrGlobalId,
                                    const std::string& authenticationToken) override;
  void getNote(edam::Note& _return, const std::string& authenticationToken, const edam::Guid& guid, bool withContent,
               bool withResourcesData, bool withResourcesRecognition, bool withResourcesAlternateData) override;
  void listTags(std::vector<edam::Tag>& _return, const std::string& authenticationToken) override;
  void listTagsByNotebook(std::vector<edam::Tag>& _return, const std::string& authenticationToken,
                          const edam::Guid& notebookGuid) override;

 private:
  // The caller's own account on this shard; throws when the token is not for it.
  FakeAccount& own_account(const std::string& token);
  // Whether the token may read the notebook of `account` through this shard.
  bool may_read(const TokenClaims& claims, const std::string& token, const FakeAccount& account,
                const std::string& notebook_guid) const;
  void fix_link_url(edam::LinkedNotebook& link) const;
  CallContext& _ctx;
};

// Checks a token as every authenticated call does (the token must be of kind
// `expected` or `also`); throws EDAMUserException. The caller holds world.mutex.
TokenClaims check_token(FakeWorld& world, const std::string& token, TokenKind expected, TokenKind also);
inline TokenClaims check_token(FakeWorld& world, const std::string& token, TokenKind expected) {
  return check_token(world, token, expected, expected);
}

}  // namespace varnholt::fake
