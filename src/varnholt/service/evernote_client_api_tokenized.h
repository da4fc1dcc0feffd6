/*
 * Declares two wrappers, one for the user store and one for the note store, that each hold a
 * generated client by value and one token. The token is fixed at construction, so moving from a
 * temporary to a long-lived token takes a new object. The operations are virtual and the generated
 * client is protected, so a subclass can put its own behaviour around a call and still reach the
 * client below.
 */
#pragma once
// Store clients that put the account token into every service call, so no caller
// ever passes it. Operations keep the service's names and arguments minus the token.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "NoteStore.h"
#include "UserStore.h"

namespace varnholt {

// Login starts here: authenticateLongSessionV2 yields an AuthenticationResult, and
// completeTwoFactorAuthentication is the step that follows when a one-time code is needed.
class TokenizedUserStoreClient {
 public:
  // `oprot` defaults to `iprot`; the client shares ownership of both.
  TokenizedUserStoreClient(std::string authenticationToken, std::shared_ptr<apache::thrift::protocol::TProtocol> iprot,
                           std::shared_ptr<apache::thrift::protocol::TProtocol> oprot = nullptr);
  virtual ~TokenizedUserStoreClient() = default;
  // Copies are ruled out, since two copies would talk over the same protocol objects and could mix
  // their messages.
  TokenizedUserStoreClient(const TokenizedUserStoreClient&) = delete;
  TokenizedUserStoreClient& operator=(const TokenizedUserStoreClient&) = delete;

  // Takes no token.
  virtual bool checkVersion(const std::string& clientName, int16_t edamVersionMajor, int16_t edamVersionMinor);
  // Takes no token.
  virtual evernote::edam::AuthenticationResult authenticateLongSessionV2(
      const evernote::edam::AuthenticationParameters& authParams);
  virtual evernote::edam::AuthenticationResult completeTwoFactorAuthentication(const std::string& oneTimeCode,
                                                                              const std::string& deviceIdentifier,
                                                                              const std::string& deviceDescription);
  virtual evernote::edam::User getUser();
  virtual std::string getNAPAccessToken();

  // Callers can read it but not change it, so it cannot drift from the token the calls send.
  const std::string authenticationToken;

 protected:
  evernote::edam::UserStoreClient _client;
};

// The sync calls page by USN: the caller passes the last USN it has and asks again from the
// chunk's high USN.
class TokenizedNoteStoreClient {
 public:
  // A null `oprot` means that `iprot` carries both directions, as in the user store client.
  TokenizedNoteStoreClient(std::string authenticationToken, std::shared_ptr<apache::thrift::protocol::TProtocol> iprot,
                           std::shared_ptr<apache::thrift::protocol::TProtocol> oprot = nullptr);
  virtual ~TokenizedNoteStoreClient() = default;
  TokenizedNoteStoreClient(const TokenizedNoteStoreClient&) = delete;
  TokenizedNoteStoreClient& operator=(const TokenizedNoteStoreClient&) = delete;

  virtual evernote::edam::SyncState getSyncState();
  virtual evernote::edam::SyncChunk getFilteredSyncChunk(int32_t afterUSN, int32_t maxEntries,
                                                         const evernote::edam::SyncChunkFilter& filter);
  virtual std::vector<evernote::edam::LinkedNotebook> listLinkedNotebooks();
  virtual evernote::edam::SyncChunk getLinkedNotebookSyncChunk(const evernote::edam::LinkedNotebook& linkedNotebook,
                                                               int32_t afterUSN, int32_t maxEntries,
                                                               bool fullSyncOnly);
  // The token goes in as the service's second argument.
  virtual evernote::edam::AuthenticationResult authenticateToSharedNotebook(const std::string& shareKeyOrGlobalId);
  virtual evernote::edam::Note getNote(const evernote::edam::Guid& guid, bool withContent, bool withResourcesData,
                                       bool withResourcesRecognition, bool withResourcesAlternateData);
  virtual std::vector<evernote::edam::Tag> listTags();
  virtual std::vector<evernote::edam::Tag> listTagsByNotebook(const evernote::edam::Guid& notebookGuid);

  const std::string authenticationToken;

 protected:
  evernote::edam::NoteStoreClient _client;
};

}  // namespace varnholt
