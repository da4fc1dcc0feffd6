// The service's records as generated from idl/: a stored note keeps every field.
#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <memory>
#include <string>

#include "NoteStore_types.h"
#include "Types_types.h"
#include "UserStore_constants.h"

namespace evernote::edam {
namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;

// Writes the record in Thrift's binary protocol to a growing memory buffer and returns the bytes.
// They may include zeros, so the length of the string counts and not a terminator.
template <typename T>
std::string serialize(const T& record) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol protocol(buffer);
  record.write(&protocol);
  return buffer->getBufferAsString();
}

// Counterpart of serialize. The record starts with its defaults, and read() fills in just the
// fields that the bytes contain.
template <typename T>
T deserialize(const std::string& bytes) {
  // By default TMemoryBuffer looks at the given memory without copying it, so bytes must outlive
  // the read. Nothing is written to it, which is why the const may be cast away.
  auto buffer = std::make_shared<TMemoryBuffer>(reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data())),
                                                static_cast<uint32_t>(bytes.size()));
  TBinaryProtocol protocol(buffer);
  T record;
  record.read(&protocol);
  return record;
}

// The size follows the body, but the hash is a fixed value and is not computed from it; these
// tests compare the fields and do not verify the hash.
Data make_data(const std::string& body) {
  Data data;
  // The byte 0xff cannot occur in UTF-8, so the field has to travel as raw bytes.
  data.__set_bodyHash(std::string("\x01\x02\xff", 3));
  data.__set_size(static_cast<int32_t>(body.size()));
  data.__set_body(body);
  return data;
}

LazyMap make_lazy_map() {
  LazyMap map;
  map.__set_keysOnly({"k1", "k2"});
  map.__set_fullMap({{"k1", "v1"}, {"k2", "v2"}});
  return map;
}

// Sets negative numbers, fractions and false next to ordinary values, so that a lost sign or a
// value mistaken for "not set" shows up in the comparison.
Resource make_resource() {
  ResourceAttributes attributes;
  attributes.__set_sourceURL("https://example.com/a.png");
  attributes.__set_timestamp(-5);
  attributes.__set_latitude(1.5);
  attributes.__set_longitude(-2.25);
  attributes.__set_altitude(100.0);
  attributes.__set_cameraMake("make");
  attributes.__set_cameraModel("model");
  attributes.__set_clientWillIndex(true);
  attributes.__set_recoType("unknown");
  attributes.__set_fileName("a.png");
  // Setting false marks the field as present, which is not the same as leaving it out.
  attributes.__set_attachment(false);
  attributes.__set_applicationData(make_lazy_map());

  Resource resource;
  resource.__set_guid("res-guid");
  resource.__set_noteGuid("note-guid");
  // Six bytes: 0x89, P, N, G, zero and 0xff. Without the explicit length the string would end
  // before the zero, after four bytes.
  resource.__set_data(make_data(std::string("\x89PNG\0\xff", 6)));
  resource.__set_mime("image/png");
  resource.__set_width(640);
  resource.__set_height(480);
  resource.__set_duration(3);
  resource.__set_active(true);
  resource.__set_recognition(make_data("<recoIndex/>"));
  resource.__set_attributes(attributes);
  resource.__set_updateSequenceNum(42);
  resource.__set_alternateData(make_data("alt"));
  return resource;
}

NoteAttributes make_attributes() {
  NoteAttributes a;
  a.__set_subjectDate(1);
  // Equal to the default of a double, so only the __isset flag can tell that it was given. The
  // round-trip test checks that flag.
  a.__set_latitude(0.0);
  a.__set_longitude(13.4);
  a.__set_altitude(-3.0);
  a.__set_author("author");
  a.__set_source("web.clip");
  a.__set_sourceURL("https://example.com");
  a.__set_sourceApplication("app");
  a.__set_shareDate(2);
  a.__set_reminderOrder(3);
  a.__set_reminderDoneTime(4);
  a.__set_reminderTime(5);
  a.__set_placeName("Berlin");
  a.__set_contentClass("class");
  a.__set_applicationData(make_lazy_map());
  a.__set_lastEditedBy("editor");
  a.__set_classifications({{"c", "v"}});
  a.__set_creatorId(7);
  a.__set_lastEditorId(8);
  a.__set_sharedWithBusiness(true);
  a.__set_conflictSourceNoteGuid("conflict");
  a.__set_noteTitleQuality(2);
  return a;
}

// Built from the inside out: each setter copies the struct it is given, so contact must be
// complete before identity takes it, and identity before shared does.
SharedNote make_shared_note() {
  Contact contact;
  contact.__set_name("Ann");
  contact.__set_id("ann@example.com");
  contact.__set_type(ContactType::EMAIL);
  contact.__set_photoUrl("https://example.com/p.jpg");
  contact.__set_photoLastUpdated(9);
  // The first byte is zero, so the length must be given or the string would be empty.
  contact.__set_messagingPermit(std::string("\0\1", 2));
  contact.__set_messagingPermitExpires(10);

  Identity identity;
  identity.__set_id(11);
  identity.__set_contact(contact);
  identity.__set_userId(12);
  identity.__set_deactivated(false);
  identity.__set_sameBusiness(true);
  identity.__set_blocked(false);
  identity.__set_userConnected(true);
  identity.__set_eventId(13);

  SharedNote shared;
  shared.__set_sharerUserID(14);
  shared.__set_recipientIdentity(identity);
  shared.__set_privilege(SharedNotePrivilegeLevel::FULL_ACCESS);
  shared.__set_serviceCreated(15);
  shared.__set_serviceUpdated(16);
  shared.__set_serviceAssigned(17);
  return shared;
}

// Joins the records made above into one note. A field added to the IDL should be set here too, or
// the round trip will not exercise it.
Note make_full_note() {
  Note note;
  note.__set_guid("note-guid");
  note.__set_title("Title \xc3\xa9");
  note.__set_content("<en-note>x</en-note>");
  note.__set_contentHash(std::string("\xde\xad", 2));
  note.__set_contentLength(20);
  note.__set_created(-1000);
  // Needs more than 32 bits, so a timestamp cut to 32 bits would not compare equal.
  note.__set_updated(1700000000000);
  note.__set_deleted(0);
  note.__set_active(true);
  note.__set_updateSequenceNum(99);
  note.__set_notebookGuid("nb-guid");
  note.__set_tagGuids({"t1", "t2"});
  note.__set_resources({make_resource()});
  note.__set_attributes(make_attributes());
  note.__set_tagNames({"one", "two"});
  note.__set_sharedNotes({make_shared_note()});
  NoteRestrictions restrictions;
  restrictions.__set_noUpdateTitle(true);
  restrictions.__set_noUpdateContent(false);
  restrictions.__set_noEmail(true);
  restrictions.__set_noShare(false);
  restrictions.__set_noSharePublicly(true);
  note.__set_restrictions(restrictions);
  NoteLimits limits;
  limits.__set_noteResourceCountMax(100);
  // 1LL << 32 is 4294967296, one more than 32 bits can hold; cut to 32 bits it would become 0.
  limits.__set_uploadLimit(1LL << 32);
  limits.__set_resourceSizeMax(25);
  limits.__set_noteSizeMax(26);
  limits.__set_uploaded(27);
  note.__set_limits(limits);
  return note;
}

TEST(EdamTypes, FullNoteSurvivesARoundTrip) {
  const Note note = make_full_note();
  const Note back = deserialize<Note>(serialize(note));
  // For optional fields the generated comparison looks at the __isset flags as well as the values,
  // so a field that loses its flag fails here.
  EXPECT_EQ(back, note);
  ASSERT_EQ(back.resources.size(), 1u);
  EXPECT_EQ(back.resources[0].data.body, std::string("\x89PNG\0\xff", 6));
  EXPECT_EQ(back.sharedNotes[0].recipientIdentity.contact.type, ContactType::EMAIL);
  // The latitude is 0.0, which a note without one would hold as well; the flag proves that it was
  // transferred.
  EXPECT_TRUE(back.attributes.__isset.latitude);
}

// A field that was not sent must not come back marked as set. Otherwise a missing active flag
// would look like a note that is explicitly inactive.
TEST(EdamTypes, AbsentFieldsStayAbsent) {
  Note note;
  note.__set_guid("g");
  const Note back = deserialize<Note>(serialize(note));
  EXPECT_EQ(back, note);
  EXPECT_FALSE(back.__isset.active);
  EXPECT_FALSE(back.__isset.attributes);
}

// A reply from a newer service carries fields this build does not know.
TEST(EdamTypes, UnknownFieldsAreSkipped) {
  // The message is written by hand, since the generated Note cannot produce a field it does not
  // know. The binary format carries field numbers and types but no names, so the names given here
  // do not reach the reader.
  auto buffer = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol out(buffer);
  out.writeStructBegin("Note");
  out.writeFieldBegin("guid", TType::T_STRING, 1);
  out.writeString(std::string("g1"));
  out.writeFieldEnd();
  // A list of structs is a demanding thing to skip: the reader has to walk through the list, the
  // struct and the field inside it to find where field 90 ends.
  out.writeFieldBegin("future", TType::T_LIST, 90);
  out.writeListBegin(TType::T_STRUCT, 1);
  out.writeStructBegin("Future");
  out.writeFieldBegin("x", TType::T_I64, 1);
  out.writeI64(5);
  out.writeFieldEnd();
  // Ends the inner struct. Without this stop mark the reader would take the bytes that follow for
  // more of its fields.
  out.writeFieldStop();
  out.writeStructEnd();
  out.writeListEnd();
  out.writeFieldEnd();
  // Placed after the unknown field on purpose: the title comes out right only if the skip ended on
  // the exact byte.
  out.writeFieldBegin("title", TType::T_STRING, 2);
  out.writeString(std::string("after the unknown field"));
  out.writeFieldEnd();
  out.writeFieldStop();
  out.writeStructEnd();

  const Note note = deserialize<Note>(buffer->getBufferAsString());
  EXPECT_EQ(note.guid, "g1");
  EXPECT_EQ(note.title, "after the unknown field");
}

// Pins the protocol version in the generated constants, so that a changed IDL version does not go
// unnoticed.
TEST(EdamTypes, ProtocolVersionIs1Point28) {
  EXPECT_EQ(g_UserStore_constants.EDAM_VERSION_MAJOR, 1);
  EXPECT_EQ(g_UserStore_constants.EDAM_VERSION_MINOR, 28);
}

}  // namespace
}  // namespace evernote::edam
