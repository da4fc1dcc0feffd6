include "Types.thrift"
include "Errors.thrift"
include "UserStore.thrift"
namespace cpp evernote.edam

struct SyncState {
  1: optional Types.Timestamp currentTime,
  2: optional Types.Timestamp fullSyncBefore,
  3: optional i32 updateCount,
  4: optional i64 uploaded,
  5: optional Types.Timestamp userLastUpdated,
  6: optional Types.MessageEventID userMaxMessageEventId
}

// Tags, saved searches and resources of a chunk are not used and are skipped on read.
struct SyncChunk {
  1: optional Types.Timestamp currentTime,
  2: optional i32 chunkHighUSN,
  3: optional i32 updateCount,
  4: optional list<Types.Note> notes,
  5: optional list<Types.Notebook> notebooks,
  9: optional list<Types.Guid> expungedNotes,
  10: optional list<Types.Guid> expungedNotebooks,
  13: optional list<Types.LinkedNotebook> linkedNotebooks,
  14: optional list<Types.Guid> expungedLinkedNotebooks
}

struct SyncChunkFilter {
  1: optional bool includeNotes,
  2: optional bool includeNoteResources,
  3: optional bool includeNoteAttributes,
  4: optional bool includeNotebooks,
  5: optional bool includeTags,
  6: optional bool includeSearches,
  7: optional bool includeResources,
  8: optional bool includeLinkedNotebooks,
  9: optional bool includeExpunged,
  10: optional bool includeNoteApplicationDataFullMap,
  11: optional string requireNoteContentClass,
  12: optional bool includeResourceApplicationDataFullMap,
  13: optional bool includeNoteResourceApplicationDataFullMap,
  15: optional set<string> notebookGuids,
  16: optional bool omitSharedNotebooks,
  17: optional bool includeSharedNotes
}

service NoteStore {
  SyncState getSyncState(1: string authenticationToken)
    throws (1: Errors.EDAMUserException userException, 2: Errors.EDAMSystemException systemException),

  SyncChunk getFilteredSyncChunk(1: string authenticationToken, 2: i32 afterUSN,
      3: i32 maxEntries, 4: SyncChunkFilter filter)
    throws (1: Errors.EDAMUserException userException, 2: Errors.EDAMSystemException systemException),

  list<Types.LinkedNotebook> listLinkedNotebooks(1: string authenticationToken)
    throws (1: Errors.EDAMUserException userException, 2: Errors.EDAMNotFoundException notFoundException,
            3: Errors.EDAMSystemException systemException),

  SyncChunk getLinkedNotebookSyncChunk(1: string authenticationToken,
      2: Types.LinkedNotebook linkedNotebook, 3: i32 afterUSN, 4: i32 maxEntries, 5: bool fullSyncOnly)
    throws (1: Errors.EDAMUserException userException, 2: Errors.EDAMSystemException systemException,
            3: Errors.EDAMNotFoundException notFoundException),

  UserStore.AuthenticationResult authenticateToSharedNotebook(1: string shareKeyOrGlobalId,
      2: string authenticationToken)
    throws (1: Errors.EDAMUserException userException, 2: Errors.EDAMNotFoundException notFoundException,
            3: Errors.EDAMSystemException systemException),

  Types.Note getNote(1: string authenticationToken, 2: Types.Guid guid, 3: bool withContent,
      4: bool withResourcesData, 5: bool withResourcesRecognition, 6: bool withResourcesAlternateData)
    throws (1: Errors.EDAMUserException userException, 2: Errors.EDAMSystemException systemException,
            3: Errors.EDAMNotFoundException notFoundException),

  list<Types.Tag> listTags(1: string authenticationToken)
    throws (1: Errors.EDAMUserException userException, 2: Errors.EDAMSystemException systemException),

  list<Types.Tag> listTagsByNotebook(1: string authenticationToken, 2: Types.Guid notebookGuid)
    throws (1: Errors.EDAMUserException userException, 2: Errors.EDAMSystemException systemException,
            3: Errors.EDAMNotFoundException notFoundException)
}
