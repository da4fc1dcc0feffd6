/*
 * Runs AttachmentExporter against temporary folders and checks the tree it leaves under
 * NotebooksAttachments. A note goes in with its notebook and optional stack, and comes out as one
 * folder of numbered files. The two constructor flags choose the handling of notes exported
 * before: the first rebuilds existing folders, the second compares with a state file and skips or
 * moves. Later runs use a new exporter on the same folder, so whatever they know about earlier
 * runs comes from the disk.
 */
#include "varnholt/export/attachment_exporter.h"

#include <gtest/gtest.h>

#include <set>

#include "../support/resource_fixtures.h"
#include "../support/file_fixtures.h"
#include "../support/storage_fixtures.h"
#include "varnholt/export/export_file_util.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;
using testing::make_content_note;
using testing::files_in;
using testing::make_resource;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Passed where a notebook belongs to no stack; the notebook folder then sits directly under
// NotebooksAttachments.
const std::optional<std::string> NO_STACK;

TEST(GuessAttachmentExtension, UsesThePlatformTable) {
  // Blank and unknown types fall back to .bin, and the lookup ignores letter case and surrounding
  // blanks.
  const std::pair<const char*, const char*> cases[] = {
      {"", ".bin"},
      {"  ", ".bin"},
      {"image/jpeg", ".jpg"},
      {" IMAGE/JPEG ", ".jpg"},
      {"application/pdf", ".pdf"},
      {"image/png", ".png"},
      {"application/x-varnholt-unknown", ".bin"},
  };
  for (const auto& [mime, extension] : cases) EXPECT_EQ(guess_attachment_extension(mime), extension) << mime;
}

TEST(AttachmentResourceFilename, NamesAsTabled) {
  // The extension comes from the type only when the name has none of its own, so report.final.PDF
  // stays as it is. A leading dot does not start an extension, which is why .profile becomes
  // .profile.png, and folder parts such as dir/ are cut off.
  const struct {
    evernote::edam::Resource resource;
    const char* expected;
  } cases[] = {
      {make_resource("x", "image/jpeg"), "resource.jpg"},
      {make_resource("x", "application/pdf", "scan"), "scan.pdf"},
      {make_resource("x", "application/x-varnholt-unknown"), "resource.bin"},
      {make_resource("x", "application/pdf", ""), "resource.pdf"},
      {make_resource("x", "application/pdf", "report.final.PDF"), "report.final.PDF"},
      {make_resource("x", "image/png", "dir/scan"), "scan.png"},
      {make_resource("x", "image/png", ".profile"), ".profile.png"},
  };
  for (const auto& [resource, expected] : cases) EXPECT_EQ(attachment_resource_filename(resource), expected);
}

TEST(AttachmentExporter, WritesNumberedFilesInTheNoteFolder) {
  TempDir dir;
  AttachmentExporter exporter(dir.path(), false, false);
  exporter.export_note(make_content_note("9f8e7d6c-1111", "Trip",
                                 {make_resource("jpeg bytes", "image/jpeg"),
                                  make_resource("pdf bytes", "application/pdf", "scan"),
                                  make_resource("raw", "application/x-varnholt-unknown")}),
                       "Travel", std::string("Personal"));
  // The path is stack, notebook, then date, title and the first eight characters of the GUID:
  // 9f8e7d6c-1111 gives 9f8e7d6c.
  const fs::path folder = dir.path() / "NotebooksAttachments" / "Personal" / "Travel" / "2023-05-04_Trip_9f8e7d6c";
  EXPECT_EQ(files_in(folder), (std::set<std::string>{"01_resource.jpg", "02_scan.pdf", "03_resource.bin"}));
  EXPECT_EQ(read_text(folder / "02_scan.pdf"), "pdf bytes");
  EXPECT_EQ(exporter.stats().files_written, 3);
  EXPECT_EQ(exporter.stats().notes_with_attachments, 1);
  EXPECT_FALSE(fs::exists(dir.path() / ATTACHMENTS_STATE_FILE));  // only-modified mode keeps the state file
}

TEST(AttachmentExporter, NumbersToTheWidthOfTheResourceCount) {
  TempDir dir;
  std::vector<evernote::edam::Resource> resources;
  // All hundred resources share one file name, so only the number in front keeps them apart.
  for (int i = 0; i < 100; ++i) resources.push_back(make_resource("b", "application/pdf", "f"));
  AttachmentExporter exporter(dir.path(), false, false);
  exporter.export_note(make_content_note("abcdef0123", "Many", resources), "Nb", NO_STACK);
  const auto names = files_in(dir.path() / "NotebooksAttachments" / "Nb" / "2023-05-04_Many_abcdef01");
  ASSERT_EQ(names.size(), 100u);
  // With 100 resources the numbers are three digits wide, which makes the sorted order of the
  // names equal to the order of the resources. With two digits, 100_f.pdf would sort before
  // 10_f.pdf.
  EXPECT_EQ(*names.begin(), "001_f.pdf");
  EXPECT_EQ(*names.rbegin(), "100_f.pdf");
}

TEST(AttachmentExporter, NoteWithoutResourcesChangesNothing) {
  TempDir dir;
  AttachmentExporter exporter(dir.path(), false, true);
  exporter.export_note(make_content_note("g1", "Plain"), "Nb", NO_STACK);
  // The root folder must not be created before there is something to put in it.
  EXPECT_FALSE(fs::exists(dir.path() / "NotebooksAttachments"));
  EXPECT_EQ(exporter.stats().notes_with_attachments, 0);
  EXPECT_EQ(exporter.summary(),
            "Attachment export completed: notes_with_attachments=0, notes_skipped_existing=0, files_written=0, "
            "files_missing_body=0");
}

TEST(AttachmentExporter, CountsMissingBodiesAndStillMakesTheFolder) {
  TempDir dir;
  AttachmentExporter exporter(dir.path(), false, false);
  // One note covers several fallbacks: a body that is not set, a body that is empty, no GUID, no
  // title and the timestamp 0, which gives the date 1970-01-01.
  exporter.export_note(make_content_note("", "", {make_resource(std::nullopt, "image/png"), make_resource("", "image/png"),
                                          make_resource("p", "image/png")},
                                 0),
                       "Nb", NO_STACK);
  const fs::path folder = dir.path() / "NotebooksAttachments" / "Nb" / "1970-01-01_Untitled_noguid";
  // The number is the resource's place in the note, not a count of written files, so the third
  // resource is 03 although the first two were skipped.
  EXPECT_EQ(files_in(folder), (std::set<std::string>{"03_resource.png"}));
  EXPECT_EQ(exporter.summary(),
            "Attachment export completed: notes_with_attachments=1, notes_skipped_existing=0, files_written=1, "
            "files_missing_body=2");
}

TEST(AttachmentExporter, KeepsExistingFoldersWithoutOverwriteAndRebuildsThemWithIt) {
  TempDir dir;
  const fs::path folder = dir.path() / "NotebooksAttachments" / "Nb" / "2023-05-04_T_g1";
  AttachmentExporter(dir.path(), false, false)
      .export_note(make_content_note("g1", "T", {make_resource("a", "image/png")}), "Nb", NO_STACK);
  // A file the exporter did not write shows whether the folder was left alone or built anew.
  write_text(folder / "user-file.txt", "mine");

  AttachmentExporter again(dir.path(), false, false);
  again.export_note(make_content_note("g1", "T", {make_resource("a", "image/png"), make_resource("b", "image/png")}), "Nb",
                    NO_STACK);
  EXPECT_EQ(again.stats().notes_skipped_existing, 1);
  // The note now has two resources, but without overwriting the folder's existence alone decides,
  // so the second one is not added.
  EXPECT_EQ(files_in(folder), (std::set<std::string>{"01_resource.png", "user-file.txt"}));

  AttachmentExporter overwriting(dir.path(), true, false);
  overwriting.export_note(make_content_note("g1", "T", {make_resource("a", "image/png"), make_resource("b", "image/png")}),
                          "Nb", NO_STACK);
  EXPECT_EQ(overwriting.stats().notes_skipped_existing, 0);
  // The rebuilt folder holds the note's files and nothing else; the user's file goes with the old
  // folder.
  EXPECT_EQ(files_in(folder), (std::set<std::string>{"01_resource.png", "02_resource.png"}));
}

TEST(AttachmentExporter, OnlyModifiedSkipsUnchangedAndMovesRenamedNotes) {
  TempDir dir;
  const auto note = make_content_note("9f8e7d6c-1111", "Trip", {make_resource("a", "image/jpeg", std::nullopt, "\x01\xab")});
  AttachmentExporter(dir.path(), false, true).export_note(note, "Travel", NO_STACK);
  const fs::path old_folder = dir.path() / "NotebooksAttachments" / "Travel" / "2023-05-04_Trip_9f8e7d6c";
  ASSERT_TRUE(fs::exists(old_folder / "01_resource.jpg"));
  // The state is keyed by the full GUID, while the folder name carries only its first eight
  // characters.
  const auto state = read_json_file(dir.path() / ATTACHMENTS_STATE_FILE);
  ASSERT_TRUE(state.contains("9f8e7d6c-1111"));
  EXPECT_EQ(state["9f8e7d6c-1111"]["path"], old_folder.string());
  EXPECT_EQ(state["9f8e7d6c-1111"]["signature"].get<std::string>().size(), 64u);

  AttachmentExporter unchanged(dir.path(), false, true);
  unchanged.export_note(note, "Travel", NO_STACK);
  EXPECT_EQ(unchanged.stats().notes_skipped_existing, 1);
  // Zero written files proves that the note was skipped before any work, not written again with
  // the same content.
  EXPECT_EQ(unchanged.stats().files_written, 0);

  auto renamed = note;
  // The title is part of the folder name, so this change alone moves the note to another path.
  renamed.__set_title("Journey");
  AttachmentExporter renaming(dir.path(), false, true);
  renaming.export_note(renamed, "Travel", NO_STACK);
  const fs::path new_folder = dir.path() / "NotebooksAttachments" / "Travel" / "2023-05-04_Journey_9f8e7d6c";
  EXPECT_TRUE(fs::exists(new_folder / "01_resource.jpg"));
  // The old folder is found through the path in the state file. Without its removal a renamed note
  // would be exported twice.
  EXPECT_FALSE(fs::exists(old_folder));
  EXPECT_EQ(read_json_file(dir.path() / ATTACHMENTS_STATE_FILE)["9f8e7d6c-1111"]["path"], new_folder.string());
}

TEST(AttachmentExporter, NeverRemovesARecordedFolderOutsideTheTree) {
  TempDir dir;
  const fs::path outside = dir.path() / "elsewhere" / "folder";
  write_text(outside / "keep.txt", "keep");
  const fs::path root = dir.path() / "out";
  // Three hostile-looking records: g1 points outside the export tree, g2 points at the root of the
  // tree itself, and bad is a number where an object belongs. The first two carry a signature that
  // cannot match, so both notes are exported again and their recorded folders come up for removal.
  write_text(root / ATTACHMENTS_STATE_FILE,
             nlohmann::json{{"g1", {{"path", outside.string()}, {"signature", "x"}}},
                            {"g2", {{"path", (root / "NotebooksAttachments").string()}, {"signature", "x"}}},
                            {"bad", 5}}
                 .dump());
  AttachmentExporter exporter(root, false, true);
  exporter.export_note(make_content_note("g1", "T", {make_resource("a", "image/png")}), "Nb", NO_STACK);
  // The order matters: g1's folder already exists at this point, so removing the path recorded for
  // g2 would delete it and the check for g1 below would fail.
  exporter.export_note(make_content_note("g2", "U", {make_resource("b", "image/png")}), "Nb", NO_STACK);
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::exists(root / "NotebooksAttachments" / "Nb" / "2023-05-04_T_g1" / "01_resource.png"));
  EXPECT_TRUE(fs::exists(root / "NotebooksAttachments" / "Nb" / "2023-05-04_U_g2" / "01_resource.png"));
  const auto state = read_json_file(root / ATTACHMENTS_STATE_FILE);
  // A record that cannot be used is dropped when the state is saved, and must not stop the run.
  EXPECT_FALSE(state.contains("bad"));
}

// Trimming used to cut the GUID part away, so that two long titles of one day shared a
// folder; it now keeps it.
TEST(AttachmentExporter, LongTitlesKeepTheGuidAndTheStateKey) {
  TempDir dir;
  const auto note = make_content_note("0123456789", std::string(255, 'x'), {make_resource("a", "image/png")});
  AttachmentExporter(dir.path(), false, true).export_note(note, "Nb", NO_STACK);
  const auto names = files_in(dir.path() / "NotebooksAttachments" / "Nb");
  ASSERT_EQ(names.size(), 1u);
  // The title is cut to fit: 11 bytes of date and underscore, 235 of the title and 9 for _01234567
  // make 255.
  EXPECT_EQ(names.begin()->size(), 255u);
  EXPECT_TRUE(names.begin()->ends_with("_01234567"));
  AttachmentExporter again(dir.path(), false, true);
  again.export_note(note, "Nb", NO_STACK);
  // The trimmed name must come out the same on each run, or the second export would not find the
  // folder again.
  EXPECT_EQ(again.stats().notes_skipped_existing, 1);
}

TEST(AttachmentExporter, DottedLongNamesAreTrimmedAndKeepTheirNumbers) {
  TempDir dir;
  // Each accented letter takes two bytes, so 200 of them make 400 bytes, and the limit has to be
  // applied to bytes without losing the start of the name.
  std::string accented;
  for (int i = 0; i < 200; ++i) accented += "\xc3\xa9";
  const auto note = make_content_note("abcdef0123", "v1." + accented,
                                      {make_resource("a", "application/pdf", "z." + accented),
                                       make_resource("b", "application/pdf", "z." + accented)});
  AttachmentExporter exporter(dir.path(), false, false);
  exporter.export_note(note, "Nb", NO_STACK);
  const auto folders = files_in(dir.path() / "NotebooksAttachments" / "Nb");
  ASSERT_EQ(folders.size(), 1u);
  // The dot after v1 must not make the rest of the title count as an extension, which trimming
  // might keep whole or drop whole.
  EXPECT_TRUE(folders.begin()->starts_with("2023-05-04_v1.")) << *folders.begin();
  EXPECT_TRUE(folders.begin()->ends_with("_abcdef01")) << *folders.begin();
  const auto files = files_in(dir.path() / "NotebooksAttachments" / "Nb" / *folders.begin());
  // Both resources have the same long name, so trimming has to spare the number in front, or one
  // file would replace the other.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(files.begin()->starts_with("01_z.\xc3\xa9"));
  EXPECT_TRUE(files.rbegin()->starts_with("02_z.\xc3\xa9"));
  for (const auto& name : files) EXPECT_LE(name.size(), 255u);
}

TEST(AttachmentExporter, ARebuiltFolderReplacesTheOldOneWhole) {
  TempDir dir;
  const fs::path folder = dir.path() / "NotebooksAttachments" / "Nb" / "2023-05-04_T_g1";
  AttachmentExporter(dir.path(), false, false)
      .export_note(make_content_note("g1", "T", {make_resource("a", "image/png"), make_resource("b", "image/png")}),
                   "Nb", NO_STACK);
  AttachmentExporter overwriting(dir.path(), true, false);
  overwriting.export_note(make_content_note("g1", "T", {make_resource("new", "image/png")}), "Nb", NO_STACK);
  // The new version has one resource less, so a 02_resource.png here would mean that the files
  // were written into the old folder.
  EXPECT_EQ(files_in(folder), (std::set<std::string>{"01_resource.png"}));
  EXPECT_EQ(read_text(folder / "01_resource.png"), "new");
  EXPECT_EQ(files_in(folder.parent_path()), (std::set<std::string>{"2023-05-04_T_g1"}));  // no temporaries left
}

}  // namespace
}  // namespace varnholt
