/*
 * Forwards each operation to the generated Thrift client in _client and fills in the token given
 * at construction. The generated calls return structs, lists and strings through their first
 * argument, so these methods declare an empty result, let the call fill it and return it by value.
 * Two user store calls, checkVersion and authenticateLongSessionV2, go out without the token,
 * since a client may make them before it has one. Nothing is caught here, so an exception reaches
 * the caller and a half-filled result does not.
 */
#include "varnholt/service/evernote_client_api_tokenized.h"

#include <utility>

namespace varnholt {

using namespace evernote::edam;
using apache::thrift::protocol::TProtocol;

// Without a separate output protocol the input protocol serves both directions. The parameter name
// ends in an underscore so that the moved-from string is not confused with the const member it
// fills.
TokenizedUserStoreClient::TokenizedUserStoreClient(std::string authenticationToken_, std::shared_ptr<TProtocol> iprot,
                                                   std::shared_ptr<TProtocol> oprot)
    : authenticationToken(std::move(authenticationToken_)), _client(iprot, oprot ? oprot : iprot) {}

bool TokenizedUserStoreClient::checkVersion(const std::string& clientName, int16_t edamVersionMajor,
                                            int16_t edamVersionMinor) {
  return _client.checkVersion(clientName, edamVersionMajor, edamVersionMinor);
}

AuthenticationResult TokenizedUserStoreClient::authenticateLongSessionV2(const AuthenticationParameters& authParams) {
  AuthenticationResult result;
  _client.authenticateLongSessionV2(result, authParams);
  return result;
}

AuthenticationResult TokenizedUserStoreClient::completeTwoFactorAuthentication(const std::string& oneTimeCode,
                                                                               const std::string& deviceIdentifier,
                                                                               const std::string& deviceDescription) {
  AuthenticationResult result;
  // The token sent here is the one this object was built with, so completing a login needs a
  // client built with the temporary token of the first login step.
  _client.completeTwoFactorAuthentication(result, authenticationToken, oneTimeCode, deviceIdentifier,
                                          deviceDescription);
  return result;
}

User TokenizedUserStoreClient::getUser() {
  User result;
  _client.getUser(result, authenticationToken);
  return result;
}

std::string TokenizedUserStoreClient::getNAPAccessToken() {
  std::string result;
  _client.getNAPAccessToken(result, authenticationToken);
  return result;
}

TokenizedNoteStoreClient::TokenizedNoteStoreClient(std::string authenticationToken_, std::shared_ptr<TProtocol> iprot,
                                                   std::shared_ptr<TProtocol> oprot)
    : authenticationToken(std::move(authenticationToken_)), _client(iprot, oprot ? oprot : iprot) {}

SyncState TokenizedNoteStoreClient::getSyncState() {
  SyncState result;
  _client.getSyncState(result, authenticationToken);
  return result;
}

SyncChunk TokenizedNoteStoreClient::getFilteredSyncChunk(int32_t afterUSN, int32_t maxEntries,
                                                         const SyncChunkFilter& filter) {
  SyncChunk result;
  // afterUSN is exclusive: with 100, the first change that can come back has USN 101.
  _client.getFilteredSyncChunk(result, authenticationToken, afterUSN, maxEntries, filter);
  return result;
}

std::vector<LinkedNotebook> TokenizedNoteStoreClient::listLinkedNotebooks() {
  std::vector<LinkedNotebook> result;
  _client.listLinkedNotebooks(result, authenticationToken);
  return result;
}

SyncChunk TokenizedNoteStoreClient::getLinkedNotebookSyncChunk(const LinkedNotebook& linkedNotebook, int32_t afterUSN,
                                                               int32_t maxEntries, bool fullSyncOnly) {
  SyncChunk result;
  _client.getLinkedNotebookSyncChunk(result, authenticationToken, linkedNotebook, afterUSN, maxEntries, fullSyncOnly);
  return result;
}

AuthenticationResult TokenizedNoteStoreClient::authenticateToSharedNotebook(const std::string& shareKeyOrGlobalId) {
  AuthenticationResult result;
  // Both arguments are strings, so the compiler would not notice if the share key and the token
  // were swapped.
  _client.authenticateToSharedNotebook(result, shareKeyOrGlobalId, authenticationToken);
  return result;
}

Note TokenizedNoteStoreClient::getNote(const Guid& guid, bool withContent, bool withResourcesData,
                                       bool withResourcesRecognition, bool withResourcesAlternateData) {
  Note result;
  // The four flags are plain bools passed by position; a changed order would still compile and
  // fetch the wrong parts.
  _client.getNote(result, authenticationToken, guid, withContent, withResourcesData, withResourcesRecognition,
                  withResourcesAlternateData);
  return result;
}

std::vector<Tag> TokenizedNoteStoreClient::listTags() {
  std::vector<Tag> result;
  _client.listTags(result, authenticationToken);
  return result;
}

std::vector<Tag> TokenizedNoteStoreClient::listTagsByNotebook(const Guid& notebookGuid) {
  std::vector<Tag> result;
  _client.listTagsByNotebook(result, authenticationToken, notebookGuid);
  return result;
}

}  // namespace varnholt
