// Records of the note service that the program stores or reads. The note and
// everything reachable from it are declared in full, because the stored note
// must come back field for field.
namespace cpp evernote.edam

typedef string Guid
typedef i64 Timestamp
typedef i32 UserID
typedef i64 IdentityID
typedef i64 MessageEventID

enum SharedNotePrivilegeLevel {
  READ_NOTE = 0,
  MODIFY_NOTE = 1,
  FULL_ACCESS = 2
}

enum ContactType {
  EVERNOTE = 1,
  SMS = 2,
  FACEBOOK = 3,
  EMAIL = 4,
  TWITTER = 5,
  LINKEDIN = 6
}

struct Data {
  1: optional binary bodyHash,
  2: optional i32 size,
  3: optional binary body
}

struct LazyMap {
  1: optional set<string> keysOnly,
  2: optional map<string, string> fullMap
}

struct ResourceAttributes {
  1: optional string sourceURL,
  2: optional Timestamp timestamp,
  3: optional double latitude,
  4: optional double longitude,
  5: optional double altitude,
  6: optional string cameraMake,
  7: optional string cameraModel,
  8: optional bool clientWillIndex,
  9: optional string recoType,
  10: optional string fileName,
  11: optional bool attachment,
  12: optional LazyMap applicationData
}

struct Resource {
  1: optional Guid guid,
  2: optional Guid noteGuid,
  3: optional Data data,
  4: optional string mime,
  5: optional i16 width,
  6: optional i16 height,
  7: optional i16 duration,
  8: optional bool active,
  9: optional Data recognition,
  11: optional ResourceAttributes attributes,
  12: optional i32 updateSequenceNum,
  13: optional Data alternateData
}

struct NoteAttributes {
  1: optional Timestamp subjectDate,
  10: optional double latitude,
  11: optional double longitude,
  12: optional double altitude,
  13: optional string author,
  14: optional string source,
  15: optional string sourceURL,
  16: optional string sourceApplication,
  17: optional Timestamp shareDate,
  18: optional i64 reminderOrder,
  19: optional Timestamp reminderDoneTime,
  20: optional Timestamp reminderTime,
  21: optional string placeName,
  22: optional string contentClass,
  23: optional LazyMap applicationData,
  24: optional string lastEditedBy,
  26: optional map<string, string> classifications,
  27: optional UserID creatorId,
  28: optional UserID lastEditorId,
  29: optional bool sharedWithBusiness,
  30: optional Guid conflictSourceNoteGuid,
  31: optional i32 noteTitleQuality
}

struct Contact {
  1: optional string name,
  2: optional string id,
  3: optional ContactType type,
  4: optional string photoUrl,
  5: optional Timestamp photoLastUpdated,
  6: optional binary messagingPermit,
  7: optional Timestamp messagingPermitExpires
}

// `id` is required in the service's own definitions; optional here reads more leniently.
struct Identity {
  1: optional IdentityID id,
  2: optional Contact contact,
  3: optional UserID userId,
  4: optional bool deactivated,
  5: optional bool sameBusiness,
  6: optional bool blocked,
  7: optional bool userConnected,
  8: optional MessageEventID eventId
}

struct SharedNote {
  1: optional UserID sharerUserID,
  2: optional Identity recipientIdentity,
  3: optional SharedNotePrivilegeLevel privilege,
  4: optional Timestamp serviceCreated,
  5: optional Timestamp serviceUpdated,
  6: optional Timestamp serviceAssigned
}

struct NoteRestrictions {
  1: optional bool noUpdateTitle,
  2: optional bool noUpdateContent,
  3: optional bool noEmail,
  4: optional bool noShare,
  5: optional bool noSharePublicly
}

struct NoteLimits {
  1: optional i32 noteResourceCountMax,
  2: optional i64 uploadLimit,
  3: optional i64 resourceSizeMax,
  4: optional i64 noteSizeMax,
  5: optional i64 uploaded
}

struct Note {
  1: optional Guid guid,
  2: optional string title,
  3: optional string content,
  4: optional binary contentHash,
  5: optional i32 contentLength,
  6: optional Timestamp created,
  7: optional Timestamp updated,
  8: optional Timestamp deleted,
  9: optional bool active,
  10: optional i32 updateSequenceNum,
  11: optional string notebookGuid,
  12: optional list<Guid> tagGuids,
  13: optional list<Resource> resources,
  14: optional NoteAttributes attributes,
  15: optional list<string> tagNames,
  16: optional list<SharedNote> sharedNotes,
  17: optional NoteRestrictions restrictions,
  18: optional NoteLimits limits
}

// The linked notebook is kept whole: it goes back to the service as an argument.
struct LinkedNotebook {
  2: optional string shareName,
  3: optional string username,
  4: optional string shardId,
  5: optional string sharedNotebookGlobalId,
  6: optional string uri,
  7: optional Guid guid,
  8: optional i32 updateSequenceNum,
  9: optional string noteStoreUrl,
  10: optional string webApiUrlPrefix,
  11: optional string stack,
  12: optional i32 businessId
}

struct Tag {
  1: optional Guid guid,
  2: optional string name,
  3: optional Guid parentGuid,
  4: optional i32 updateSequenceNum
}

// Subset: the program reads guid, name and stack.
struct Notebook {
  1: optional Guid guid,
  2: optional string name,
  5: optional i32 updateSequenceNum,
  12: optional string stack
}

// Subset: the program reads the user name.
struct User {
  1: optional UserID id,
  2: optional string username,
  3: optional string email,
  4: optional string name,
  14: optional string shardId
}
