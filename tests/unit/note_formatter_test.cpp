/*
 * Compares the text that NoteFormatter builds from a Thrift note with the expected XML, mostly as
 * one whole string, so indentation, element order, line breaks and escaping all count. Notes are
 * filled through the generated __set_ methods, which also mark a field as present; a field left
 * unset must leave no line behind. The notebook name and the tasks do not belong to the note and
 * are passed in beside it. Where a full comparison would be unwieldy, the tests search for
 * fragments instead.
 */
#include "varnholt/export/note_formatter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Types_types.h"

namespace varnholt {
namespace {

namespace edam = evernote::edam;

// Expected start of each content block: the fixed declaration, whatever declaration the note
// itself carried. It is a std::string because the expected texts are joined with +, which two
// plain literals do not support.
const std::string CDATA_HEAD = "      <![CDATA[<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n";

// Base note for most tests. The creation time 1700000000000 is in milliseconds and appears as
// 20231114T221320Z in the expected texts.
edam::Note titled_note(const std::string& title) {
  edam::Note note;
  note.__set_title(title);
  note.__set_created(1700000000000);
  return note;
}

TEST(NoteFormatterTest, TitleAndCreationTimeGiveFourLines) {
  NoteFormatter formatter;
  // The notebook name is passed but must not show up, since a default-built formatter writes no
  // metadata block.
  EXPECT_EQ(formatter.format_note(titled_note("Hello"), "Notebook", {}),
            "  <note>\n"
            "    <title>Hello</title>\n"
            "    <created>20231114T221320Z</created>\n"
            "  </note>\n");
}

TEST(NoteFormatterTest, NoteWithTitleTimesAndContent) {
  edam::Note note = titled_note("A & <B> \"q\"");
  // Zero is a real time here, so it must come out as 19700101T000000Z rather than be taken for a
  // missing value.
  note.__set_updated(0);
  // The declaration in this content must give way to the one in CDATA_HEAD, and the &amp; must
  // stay as it is, because text inside a CDATA section is not escaped again.
  note.__set_content("<?xml version=\"1.0\"?><en-note>x &amp; <b>y</b></en-note>");
  // A tag list that is set but empty adds no tag line.
  note.__set_tagNames({});
  NoteFormatter formatter;
  // Element text escapes &, < and >, while the double quotes of the title stay plain.
  EXPECT_EQ(formatter.format_note(note, "nb", {}),
            "  <note>\n"
            "    <title>A &amp; &lt;B&gt; \"q\"</title>\n"
            "    <created>20231114T221320Z</created>\n"
            "    <updated>19700101T000000Z</updated>\n"
            "    <content>\n" +
                CDATA_HEAD +
                "<en-note>x &amp; <b>y</b></en-note>]]>\n"
                "    </content>\n"
                "  </note>\n");
}

TEST(NoteFormatterTest, EmptyAttributeStructuresKeepTheirTagPair) {
  edam::Note note;
  // A title that is set but empty gives no title element, unlike the attribute structures below,
  // which keep their opening and closing tags even with nothing inside.
  note.__set_title("");
  note.__set_attributes(edam::NoteAttributes());
  edam::Resource resource;
  resource.__set_attributes(edam::ResourceAttributes());
  // Set after the attributes but expected before them: the formatter fixes the order of elements,
  // not the order of the calls. The resource has no data, so no data element appears.
  resource.__set_mime("image/png");
  note.__set_resources({resource});
  NoteFormatter formatter;
  EXPECT_EQ(formatter.format_note(note, "nb", {}),
            "  <note>\n"
            "    <note-attributes>\n"
            "    </note-attributes>\n"
            "    <resource>\n"
            "      <mime>image/png</mime>\n"
            "      <resource-attributes>\n"
            "      </resource-attributes>\n"
            "    </resource>\n"
            "  </note>\n");
}

TEST(NoteFormatterTest, FullNoteInElementOrder) {
  edam::Note note = titled_note("T");
  note.__set_guid("g-1");
  note.__set_notebookGuid("nb-1");
  // Milliseconds are rounded down to whole seconds: -1001 becomes second -2, hence 23:59:58 on the
  // last day of 1969.
  note.__set_updated(-1001);
  note.__set_active(true);
  note.__set_tagNames({"a", "é"});
  note.__set_tagGuids({"t1", "t2"});
  edam::NoteAttributes attributes;
  // The zeros here and below, like the false of the attachment flag, are values that must be
  // written; only presence decides, not whether the value is zero.
  attributes.__set_subjectDate(0);
  attributes.__set_latitude(0.0);
  attributes.__set_longitude(12.5);
  attributes.__set_author("me");
  attributes.__set_sourceURL("http://x/?a=1&b=2");
  attributes.__set_reminderOrder(7);
  attributes.__set_contentClass("cc");
  note.__set_attributes(attributes);
  note.__set_content("<en-note/>");
  edam::Resource resource;
  edam::Data data;
  // Three bytes fill one base64 group exactly, so "Man" gives TWFu without padding.
  data.__set_body("Man");
  resource.__set_data(data);
  resource.__set_mime("text/plain");
  resource.__set_width(0);
  edam::ResourceAttributes resource_attributes;
  resource_attributes.__set_fileName("a<b>.txt");
  resource_attributes.__set_attachment(false);
  // From 1e16 on, numbers switch to exponent form, so this is written as 1e+16, while 12.5 and 0.0
  // keep the plain form.
  resource_attributes.__set_altitude(1e16);
  resource.__set_attributes(resource_attributes);
  note.__set_resources({resource});

  Task task;
  // The id of the task, its description and the id of the reminder have no counterpart in the
  // expected text.
  task.taskId = "task-1";
  task.label = "Do it";
  // The single taskFlag element expected below reads true, which is the value of flag; the 0 in
  // taskFlag leaves no line of its own.
  task.flag = true;
  task.taskFlag = 0;
  task.sortWeight = "A";
  // Quotes in the recurrence come out with a backslash before each, unlike the quotes in a title.
  task.recurrence = "FREQ=\"DAILY\"";
  task.repeatAfterCompletion = false;
  task.creator = 42;
  task.description = "not written";
  Reminder reminder;
  reminder.reminderId = "r-1";
  reminder.reminderDate = 1700000000000;
  reminder.dueDateOffset = 0;
  reminder.status = "active";
  task.reminders = {reminder};

  // With both switches on, the note ends with its guid and a metadata block that repeats the guid
  // and adds the notebook name and the tags as JSON arrays.
  NoteFormatter formatter(true, true);
  EXPECT_EQ(formatter.format_note(note, "Trash", {task}),
            "  <note>\n"
            "    <title>T</title>\n"
            "    <created>20231114T221320Z</created>\n"
            "    <updated>19691231T235958Z</updated>\n"
            "    <tag>a</tag>\n"
            "    <tag>é</tag>\n"
            "    <note-attributes>\n"
            "      <subject-date>19700101T000000Z</subject-date>\n"
            "      <latitude>0.0</latitude>\n"
            "      <longitude>12.5</longitude>\n"
            "      <author>me</author>\n"
            "      <source-url>http://x/?a=1&amp;b=2</source-url>\n"
            "      <reminder-order>7</reminder-order>\n"
            "      <content-class>cc</content-class>\n"
            "    </note-attributes>\n"
            "    <content>\n" +
                CDATA_HEAD +
                "<en-note/>]]>\n"
                "    </content>\n"
                "    <resource>\n"
                "      <data encoding=\"base64\">\n"
                "TWFu\n"
                "      </data>\n"
                "      <mime>text/plain</mime>\n"
                "      <width>0</width>\n"
                "      <resource-attributes>\n"
                "        <altitude>1e+16</altitude>\n"
                "        <file-name>a&lt;b&gt;.txt</file-name>\n"
                "        <attachment>false</attachment>\n"
                "      </resource-attributes>\n"
                "    </resource>\n"
                "    <task>\n"
                "      <title>Do it</title>\n"
                "      <taskFlag>true</taskFlag>\n"
                "      <sortWeight>A</sortWeight>\n"
                "      <recurrence>FREQ=\\\"DAILY\\\"</recurrence>\n"
                "      <repeatAfterCompletion>false</repeatAfterCompletion>\n"
                "      <creator>42</creator>\n"
                "      <reminder>\n"
                "        <reminderDate>20231114T221320Z</reminderDate>\n"
                "        <dueDateOffset>0</dueDateOffset>\n"
                "        <reminderStatus>active</reminderStatus>\n"
                "      </reminder>\n"
                "    </task>\n"
                "    <guid>g-1</guid>\n"
                "    <note-custom-metadata>\n"
                "      <guid>g-1</guid>\n"
                "      <notebook-guid>nb-1</notebook-guid>\n"
                "      <notebook-name>Trash</notebook-name>\n"
                "      <tag-guids>[\"t1\", \"t2\"]</tag-guids>\n"
                "      <tag-names>[\"a\", \"\\u00e9\"]</tag-names>\n"
                "      <is-active>true</is-active>\n"
                "    </note-custom-metadata>\n"
                "  </note>\n");
}

TEST(NoteFormatterTest, RawTextsAreNeitherEscapedNorDropped) {
  // Content that looks like a self-closing line stays, and its markup is not escaped.
  edam::Note note = titled_note("T");
  // The line breaks and the inner indentation of the content must survive too, not just its
  // markup.
  note.__set_content("<en-note>\n  <br/>\n</en-note>");
  edam::Resource resource;
  edam::Data data;
  // 90 zero bytes give 30 groups of AAAA, a full line of 120 characters; the 91st byte spills onto
  // a second line as AA==.
  data.__set_body(std::string(91, '\0'));
  resource.__set_data(data);
  // The same resource twice must be written twice; the second search below starts one character
  // after the first hit to prove it.
  note.__set_resources({resource, resource});
  NoteFormatter formatter;
  const std::string text = formatter.format_note(note, "nb", {});
  EXPECT_NE(text.find(CDATA_HEAD + "<en-note>\n  <br/>\n</en-note>]]>\n    </content>\n"), std::string::npos);
  const std::string data_block = "<data encoding=\"base64\">\n" + std::string(120, 'A') + "\nAA==\n      </data>\n";
  const auto first = text.find(data_block);
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(text.find(data_block, first + 1), std::string::npos);
}

TEST(NoteFormatterTest, FormatterIsReusableAcrossNotes) {
  NoteFormatter formatter(true, false);
  edam::Note first = titled_note("one");
  first.__set_content("<en-note>1</en-note>");
  edam::Note second = titled_note("two");
  second.__set_guid("g2");
  // The order matters: the note with content goes first, so that anything left over in the
  // formatter would show up in the second text.
  const std::string a = formatter.format_note(first, "nb", {});
  const std::string b = formatter.format_note(second, "nb", {});
  EXPECT_NE(a.find("<en-note>1</en-note>"), std::string::npos);
  EXPECT_EQ(b.find("content"), std::string::npos);
  EXPECT_NE(b.find("    <guid>g2</guid>\n"), std::string::npos);
  std::string appended = "head\n";
  // append_note must leave the text already in the string alone and add exactly what format_note
  // returns for the same note.
  formatter.append_note(appended, first, "nb", {});
  EXPECT_EQ(appended, "head\n" + a);
}

TEST(NoteFormatterTest, RecurrenceAbsentOrEmptyIsDropped) {
  Task task;
  task.taskId = "t";
  // An empty recurrence counts as absent. The exact block searched for below also shows that task
  // fields nobody set leave no line.
  task.recurrence = "";
  task.label = "x";
  NoteFormatter formatter;
  const std::string text = formatter.format_note(titled_note("T"), "nb", {task});
  EXPECT_EQ(text.find("recurrence"), std::string::npos);
  EXPECT_NE(text.find("    <task>\n      <title>x</title>\n    </task>\n"), std::string::npos);
}

}  // namespace
}  // namespace varnholt
