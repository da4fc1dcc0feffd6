// `varnholt export` killed at exact system calls (strace fault injection) and run again,
// and names that once aborted an export: against a database synced from the fake service.

#include <gtest/gtest.h>

#include <csignal>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../support/export_command.h"
#include "../support/file_fixtures.h"
#include "../support/temp_dir.h"
#include "fake_service_process.h"
#include "run_command.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;
using fake::FakeServiceConfig;
using fake::FakeServiceProcess;
using nlohmann::json;
using testing::CommandOptions;
using testing::CommandResult;
using testing::list_files;
using testing::read_tree;
using testing::run_export;
using testing::run_varnholt;
using testing::TempDir;

const std::vector<std::string> ALL_FORMATS = {"--separate-attachments", "--export-md", "--export-html",
                                              "--no-export-date"};
constexpr int KILLED = 128 + 9;

std::string repeat(const std::string& text, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += text;
  return out;
}

// "v1." and 100 Chinese characters: a dot early on and 300 bytes after it.
const std::string DOTTED_TITLE = "v1." + repeat("\xe4\xb8\xad", 100);
// "z." and 200 accented letters.
const std::string DOTTED_FILE_NAME = "z." + repeat("\xc3\xa9", 200);
// 300 bytes without a dot; two notes of one day carry it.
const std::string LONG_TITLE = repeat("\xe6\x97\xa5", 100);

// One account, synced once into a database that every test exports from.
class ExportRecoveryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    FakeServiceConfig config;
    config.size.notebooks = 2;
    config.size.notes = 5;
    config.size.attachments_per_note = 2;
    config.size.attachment_bytes = 3000;
    config.size.linked_notebooks = 0;
    config.size.tasks = 0;
    _service = std::make_unique<FakeServiceProcess>(config);
    _dir = std::make_unique<TempDir>();
    const json attachment = {{"mime", "application/pdf"}, {"file_name", DOTTED_FILE_NAME}, {"size", 700}};
    _dotted_guid = _service->add_note({{"title", DOTTED_TITLE}, {"attachments", json::array({attachment})}})["guid"];
    for (int i = 0; i < 2; ++i) {
      const json image = {{"mime", "image/png"}, {"file_name", "shot.png"}, {"size", 500 + i}};
      _long_guids.push_back(_service->add_note({{"title", LONG_TITLE}, {"attachments", json::array({image})}})["guid"]);
    }
    CommandOptions options;
    options.set_env = {{"VARNHOLT_SERVICE_URL", _service->url()}};
    const CommandResult init =
        run_varnholt({"init-db", "-d", database().string(), "--token", _service->token()}, options);
    ASSERT_EQ(init.exit_status, 0) << init.stderr_text;
    const CommandResult sync = run_varnholt({"sync", "-d", database().string()}, options);
    ASSERT_EQ(sync.exit_status, 0) << sync.stderr_text;
  }
  static void TearDownTestSuite() {
    _dir.reset();
    _service.reset();
  }

  static fs::path database() { return _dir->path() / "account.db"; }

  // The export under strace: every call of `syscall` is traced, and with `kill_at` the
  // process gets `signal` at that call (before it runs).
  static CommandResult traced_export(const fs::path& output, const std::vector<std::string>& flags,
                                     const std::string& syscall, const fs::path& trace_file, int kill_at = 0,
                                     const std::string& signal = "KILL") {
    std::vector<std::string> argv = {"/usr/bin/strace", "-f", "-o", trace_file.string(), "-e", "trace=" + syscall};
    if (kill_at > 0) {
      argv.insert(argv.end(),
                  {"-e", "inject=" + syscall + ":signal=" + signal + ":when=" + std::to_string(kill_at)});
    }
    argv.insert(argv.end(), {VARNHOLT_BIN, "export", "-d", database().string()});
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back(output.string());
    return testing::run_command(argv);
  }

  // How many times the trace shows `syscall` called.
  static int calls_in(const fs::path& trace_file, const std::string& syscall) {
    int count = 0;
    const std::string text = testing::read_text(trace_file);
    for (std::size_t pos = text.find(" " + syscall + "("); pos != std::string::npos;
         pos = text.find(" " + syscall + "(", pos + 1)) {
      ++count;
    }
    return count;
  }

  // Kills an export with `flags` at calls of `syscall` spread over the whole run (every
  // one when there are at most `points`), reruns it each time and compares the tree
  // with the one a single clean run writes. With `over_a_first_run`, every run goes
  // into a tree that one export with the same flags has written before.
  static void kill_and_rerun(const std::vector<std::string>& flags, const std::string& syscall, int points,
                             bool over_a_first_run = false) {
    TempDir work;
    const auto first_run = [&](const fs::path& output) {
      if (over_a_first_run) {
        ASSERT_EQ(run_export(database(), output, flags).exit_status, 0);
      }
    };
    const fs::path clean_run = work / "clean";
    first_run(clean_run / "out");
    const CommandResult clean = traced_export(clean_run / "out", flags, syscall, work / "clean.trace");
    ASSERT_EQ(clean.exit_status, 0) << clean.stderr_text;
    const auto expected = read_tree(clean_run);
    const int calls = calls_in(work / "clean.trace", syscall);
    ASSERT_GT(calls, 0) << syscall;
    const int step = std::max(1, calls / points);
    for (int kill_at = 1; kill_at <= calls; kill_at += step) {
      const fs::path run = work / ("run-" + std::to_string(kill_at));
      first_run(run / "out");
      const CommandResult killed = traced_export(run / "out", flags, syscall, work / "killed.trace", kill_at);
      ASSERT_EQ(killed.exit_status, KILLED) << syscall << " " << kill_at << "\n" << killed.stderr_text;
      const CommandResult rerun = run_export(database(), run / "out", flags);
      ASSERT_EQ(rerun.exit_status, 0) << syscall << " " << kill_at << "\n" << rerun.stderr_text;
      EXPECT_EQ(read_tree(run), expected) << syscall << " call " << kill_at << " of " << calls;
      fs::remove_all(run);
    }
  }

  static std::unique_ptr<FakeServiceProcess> _service;
  static std::unique_ptr<TempDir> _dir;
  static std::string _dotted_guid;
  static std::vector<std::string> _long_guids;
};

std::unique_ptr<FakeServiceProcess> ExportRecoveryTest::_service;
std::unique_ptr<TempDir> ExportRecoveryTest::_dir;
std::string ExportRecoveryTest::_dotted_guid;
std::vector<std::string> ExportRecoveryTest::_long_guids;

std::vector<std::string> with(std::vector<std::string> flags, const std::vector<std::string>& more) {
  flags.insert(flags.end(), more.begin(), more.end());
  return flags;
}

TEST_F(ExportRecoveryTest, KilledAtAnyRenameTheRerunWritesTheCleanTree) {
  kill_and_rerun(with(ALL_FORMATS, {"--overwrite"}), "rename", 25);
  kill_and_rerun(with(ALL_FORMATS, {"--only-modified"}), "rename", 25);
  kill_and_rerun(with(ALL_FORMATS, {"--only-modified", "--single-notes"}), "rename", 12);
}

TEST_F(ExportRecoveryTest, KilledAtAFlushTheRerunWritesTheCleanTree) {
  kill_and_rerun(with(ALL_FORMATS, {"--overwrite"}), "fdatasync", 10);
  kill_and_rerun(with(ALL_FORMATS, {"--only-modified"}), "fdatasync", 10);
}

// Removals happen where a run replaces what an earlier one wrote: attachment folders
// rebuilt with --overwrite.
TEST_F(ExportRecoveryTest, KilledAtARemovalTheRerunWritesTheCleanTree) {
  kill_and_rerun(with(ALL_FORMATS, {"--overwrite"}), "unlink", 10, true);
}

// Without overwrite an existing attachment folder is kept as it is, so a folder must
// never exist half-written.
TEST_F(ExportRecoveryTest, AttachmentFoldersAreCompleteOrAbsent) {
  TempDir work;
  const CommandResult clean = run_export(database(), work / "clean", {"--separate-attachments"});
  ASSERT_EQ(clean.exit_status, 0) << clean.stderr_text;
  const auto expected = read_tree(work / "clean" / "NotebooksAttachments");
  for (int kill_at = 1; kill_at <= 9; kill_at += 2) {
    const fs::path out = work / ("run-" + std::to_string(kill_at));
    const CommandResult killed = traced_export(out, {"--separate-attachments"}, "fdatasync", work / "t", kill_at);
    ASSERT_EQ(killed.exit_status, KILLED) << killed.stderr_text;
    // Whatever folder the killed run left under its final name is complete.
    for (const auto& [file, content] : read_tree(out / "NotebooksAttachments")) {
      if (file.find(".varnholt-") != std::string::npos) continue;
      ASSERT_TRUE(expected.contains(file)) << kill_at << " " << file;
      EXPECT_EQ(content, expected.at(file)) << kill_at << " " << file;
      const std::string folder = fs::path(file).parent_path().generic_string() + "/";
      for (const auto& [wanted, bytes] : expected) {
        if (wanted.starts_with(folder)) {
          EXPECT_TRUE(fs::exists(out / "NotebooksAttachments" / wanted)) << wanted;
        }
      }
    }
    ASSERT_EQ(run_export(database(), out, {"--separate-attachments"}).exit_status, 0);
    EXPECT_EQ(read_tree(out / "NotebooksAttachments"), expected) << kill_at;
    for (const auto& file : list_files(out)) EXPECT_EQ(file.find(".varnholt-"), std::string::npos) << file;
  }
}

// Ctrl+C while files are put in place (each flush of a file's data, the last group's
// after the notes are all written included): the run stops by the signal, what it had
// written is in place and no temporary is left; the next run completes the tree.
TEST_F(ExportRecoveryTest, CtrlCWhileFilesArePutInPlaceLeavesNoTemporary) {
  TempDir work;
  for (const auto& flags :
       {with(ALL_FORMATS, {"--overwrite"}), with(ALL_FORMATS, {"--only-modified", "--single-notes"})}) {
    const CommandResult clean = traced_export(work / "clean" / "out", flags, "fdatasync", work / "clean.trace");
    ASSERT_EQ(clean.exit_status, 0) << clean.stderr_text;
    const auto expected = read_tree(work / "clean");
    const int calls = calls_in(work / "clean.trace", "fdatasync");
    ASSERT_GT(calls, 20);
    for (const int at : {1, calls / 3, calls / 2, calls - 20, calls - 5, calls - 1, calls}) {
      const fs::path run = work / ("run-" + std::to_string(at));
      const CommandResult stopped = traced_export(run / "out", flags, "fdatasync", work / "stopped.trace", at, "INT");
      EXPECT_EQ(stopped.exit_status, 128 + SIGINT) << at << " of " << calls << "\n" << stopped.stderr_text;
      for (const auto& [file, content] : read_tree(run)) {
        EXPECT_EQ(file.find(".varnholt-"), std::string::npos) << at << " of " << calls << ": " << file;
      }
      ASSERT_EQ(run_export(database(), run / "out", flags).exit_status, 0);
      EXPECT_EQ(read_tree(run), expected) << at << " of " << calls;
      fs::remove_all(run);
    }
    fs::remove_all(work / "clean");
  }
}

TEST_F(ExportRecoveryTest, LeftoverTemporariesAreRemovedByTheNextRun) {
  TempDir work;
  const fs::path out = work / "out";
  const std::vector<fs::path> leftovers = {out / ".varnholt-0123456789abcdef.tmp",  // an older name, no process id
                                           out / "Nb" / ".varnholt-2147483001-00ff.tmp",
                                           work / "out_md" / "Notebooks" / "Nb" / ".varnholt-2147483002-0a.tmp"};
  for (const auto& path : leftovers) testing::write_text(path, "half");
  testing::write_text(out / "NotebooksAttachments" / "Nb" / ".varnholt-2147483003-0b.tmp" / "01_a.png", "half");
  testing::write_text(out / "keep.varnholt.tmp", "not ours");
  ASSERT_EQ(run_export(database(), out, ALL_FORMATS).exit_status, 0);
  for (const auto& path : leftovers) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_FALSE(fs::exists(out / "NotebooksAttachments" / "Nb" / ".varnholt-2147483003-0b.tmp"));
  EXPECT_TRUE(fs::exists(out / "keep.varnholt.tmp"));
}

TEST_F(ExportRecoveryTest, ADottedLongTitleExportsInEveryFormat) {
  const std::vector<std::vector<std::string>> modes = {{}, {"--single-notes"}, {"--only-modified", "--single-notes"}};
  for (const auto& mode : modes) {
    TempDir work;
    const CommandResult result = run_export(database(), work / "out", with(ALL_FORMATS, mode));
    ASSERT_EQ(result.exit_status, 0) << result.stderr_text;
    const std::string guid8 = _dotted_guid.substr(0, 8);
    std::vector<std::string> found;
    for (const char* tree : {"out", "out_md", "out_html"}) {
      for (const auto& file : list_files(work / tree)) {
        for (const auto& part : fs::path(file)) EXPECT_LE(part.string().size(), 255u) << file;
        if (file.find("v1.") != std::string::npos || file.find("z.") != std::string::npos) found.push_back(file);
      }
    }
    const auto has = [&](const std::string& tree_prefix, const std::string& piece) {
      return std::any_of(found.begin(), found.end(), [&](const std::string& file) {
        return file.starts_with(tree_prefix) && file.find(piece) != std::string::npos;
      });
    };
    // The attachment folder keeps the GUID; the page names keep the start of the title.
    EXPECT_TRUE(has("NotebooksAttachments/", "_" + guid8 + "/01_z.")) << ::testing::PrintToString(found);
    EXPECT_TRUE(has("Notebooks/", "v1.")) << ::testing::PrintToString(found);
    EXPECT_TRUE(has("attachments/", "_01_z.")) << ::testing::PrintToString(found);
    if (!mode.empty()) {
      EXPECT_TRUE(has("", "v1.")) << ::testing::PrintToString(found);  // the ENEX file of the note
    }
  }
}

TEST_F(ExportRecoveryTest, TwoLongTitlesOfOneDayGetTwoAttachmentFolders) {
  const json notes = _service->account()["notes"];
  std::map<std::string, std::int64_t> created;
  for (const auto& note : notes) created[note["guid"]] = note["created"];
  ASSERT_EQ(created.at(_long_guids[0]) / 86400000, created.at(_long_guids[1]) / 86400000) << "same day";

  TempDir work;
  for (const auto& flags : std::vector<std::vector<std::string>>{{}, {"--only-modified"}}) {
    const fs::path out = work / (flags.empty() ? "plain" : "only-modified");
    ASSERT_EQ(run_export(database(), out, with({"--separate-attachments"}, flags)).exit_status, 0);
    std::map<std::string, std::string> folder_of;  // GUID prefix -> folder
    for (const auto& file : list_files(out / "NotebooksAttachments")) {
      const std::string folder = fs::path(file).parent_path().filename().string();
      for (const auto& guid : _long_guids) {
        if (folder.ends_with("_" + guid.substr(0, 8))) folder_of[guid] = folder;
      }
    }
    ASSERT_EQ(folder_of.size(), 2u) << ::testing::PrintToString(list_files(out / "NotebooksAttachments"));
    EXPECT_NE(folder_of[_long_guids[0]], folder_of[_long_guids[1]]);
    for (const auto& [guid, folder] : folder_of) EXPECT_GT(folder.size(), 250u) << folder;  // trimmed
  }
}

}  // namespace
}  // namespace varnholt
