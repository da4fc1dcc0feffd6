// The command line's own behaviour: usage errors, help screens, console formats on a
// terminal and redirected, quiet mode, and the log file.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "../support/file_fixtures.h"
#include "../support/storage_fixtures.h"
#include "run_command.h"

namespace varnholt {
namespace {

using testing::CommandOptions;
using testing::CommandResult;
using testing::TempDir;
using testing::run_varnholt;
using Args = std::vector<std::string>;

// Fits one redirected or logged line: date, time with comma and milliseconds, a level in capitals,
// then the message, so "| INFO |" fits and "| Info |" does not. The tests use regex_match, which
// needs the whole line to fit, and '.' matches no line break, so text must be split with lines_of
// first.
const std::regex TIMESTAMPED_LINE(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \| [A-Z]+ \| .*)");

// A database with three sound notes, for commands that log and draw a progress bar.
std::filesystem::path sample_database(const TempDir& dir) {
  const auto path = dir / "notes.db";
  // The storage is a local, so it is gone before the caller gets the path and starts a command on
  // the same file.
  SqliteStorage storage = testing::make_database(path);
  storage.notebooks().add_notebooks({testing::make_notebook("nb1", "Inbox")});
  // Each GUID is also the title, which is why a report on the second note reads "Note 'b' [b]".
  // Three notes make the finished progress bar end in "3/3".
  for (const char* guid : {"a", "b", "c"}) storage.notes().add_note(testing::make_note(guid, guid, "nb1"));
  return path;
}

CommandOptions on_terminal() {
  CommandOptions options;
  options.terminal = true;
  return options;
}

// The line breaks are dropped, and one at the end of the text adds no empty element: "a\nb\n"
// gives two lines and "" gives none. The quiet-mode test relies on this when it counts lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(CommandLine, UsageErrorsNameTheParameterAndLogNothing) {
  TempDir dir;
  std::ofstream(dir / "a_file") << "x";
  const std::string log = (dir / "run.log").string();
  struct Case {
    Args args;
    // Text the error must contain: the option, the positional parameter, or the unknown word
    // itself.
    std::string named;
  };
  // The numbers lie just outside the accepted range: 0 and 257 fail here, while 1 and 256 pass in
  // BoundaryValuesAreAccepted. Other rows give a folder where a file is needed, or a file where a
  // folder is.
  const std::vector<Case> cases = {
      {{"frobnicate"}, "frobnicate"},
      {{"sync", "--no-such-option"}, "--no-such-option"},
      {{"sync", "--max-chunk-results", "0"}, "--max-chunk-results"},
      {{"sync", "--max-chunk-results", "257"}, "--max-chunk-results"},
      {{"sync", "--max-download-workers", "0"}, "--max-download-workers"},
      {{"sync", "--max-download-workers", "257"}, "--max-download-workers"},
      {{"sync", "--network-retry-count", "0"}, "--network-retry-count"},
      {{"sync", "--download-cache-memory-limit", "0"}, "--download-cache-memory-limit"},
      {{"sync", "--max-chunk-results", "many"}, "--max-chunk-results"},
      {{"init-db", "--backend", "China"}, "--backend"},
      {{"manage", "ping", "--backend", "yinxiang"}, "--backend"},
      {{"-q", "-v", "manage", "list"}, "--quiet"},
      {{"manage", "list", "--database", dir.path().string()}, "--database"},
      {{"--log", dir.path().string(), "manage", "list"}, "--log"},
      {{"export", (dir / "a_file").string()}, "OUTPUT_PATH"},
      {{"export"}, "OUTPUT_PATH"},
  };
  for (const Case& c : cases) {
    Args args{"--log", log};
    // The case about --log brings its own value, so the default pair is dropped rather than giving
    // the option twice. Reading args[0] needs every case to have at least one word.
    if (c.args[0] == "--log") args.clear();
    args.insert(args.end(), c.args.begin(), c.args.end());
    CommandOptions options;
    // The default database name is relative, so a case that names no database would otherwise look
    // in the folder the tests were started from.
    options.working_directory = dir.path();
    const CommandResult r = run_varnholt(args, options);
    EXPECT_NE(r.exit_status, 0) << c.named;
    // Status 1 belongs to a command that ran and failed, so being nonzero is not enough for a
    // usage error.
    EXPECT_NE(r.exit_status, 1) << c.named << ": usage errors are not command failures";
    EXPECT_NE(r.stderr_text.find("Usage: varnholt"), std::string::npos) << r.stderr_text;
    EXPECT_NE(r.stderr_text.find(c.named), std::string::npos) << r.stderr_text;
    // Redirected log records separate their fields with " | ", so its absence shows that the error
    // was printed as plain text and not logged.
    EXPECT_EQ(r.stderr_text.find(" | "), std::string::npos) << r.stderr_text;
    EXPECT_FALSE(std::filesystem::exists(log)) << c.named;
  }
}

TEST(CommandLine, BoundaryValuesAreAccepted) {
  TempDir dir;
  for (const Args& args : {Args{"--max-chunk-results", "1"}, Args{"--max-chunk-results", "256"},
                           Args{"--max-download-workers", "1"}, Args{"--max-download-workers", "256"},
                           Args{"--network-retry-count", "1000000"}, Args{"--download-cache-memory-limit", "1"}}) {
    // The database file does not exist, so an accepted option leads to a quick, known failure and
    // the test needs no service.
    Args full{"sync", "-d", (dir / "missing.db").string()};
    full.insert(full.end(), args.begin(), args.end());
    const CommandResult r = run_varnholt(full);
    // Parsing passed: the command itself ran and stopped on the missing database.
    EXPECT_EQ(r.exit_status, 1) << args[0] << " " << args[1] << "\n" << r.stderr_text;
    // Together with status 1 this tells a failed command from a rejected option.
    EXPECT_EQ(r.stderr_text.find("Usage:"), std::string::npos);
  }
}

TEST(CommandLine, HelpListsCommandsInDefinitionOrder) {
  const CommandResult top = run_varnholt({"--help"});
  EXPECT_EQ(top.exit_status, 0);
  EXPECT_TRUE(top.stdout_text.starts_with(
      "Varnholt backs up an Evernote or Yinxiang account into one SQLite file, keeps it current\n"
      "and exports the notes as ENEX, attachments, Markdown and HTML pages.\n\n"
      "On the first run, to export notes:\nvarnholt init-db\nvarnholt sync\n"
      "varnholt export output_dir/\n"))
      << top.stdout_text;
  // Each command must start after the one before it. The two leading spaces and the trailing one
  // in the search text keep it from matching the introduction, where "varnholt init-db" has one
  // space before the name and a line break after it.
  std::size_t last = 0;
  for (const char* command : {"  init-db ", "  sync ", "  export ", "  reauth ", "  manage "}) {
    const std::size_t at = top.stdout_text.find(command);
    // This has to stop the test, because npos is the largest size_t and would pass the comparison
    // that follows.
    ASSERT_NE(at, std::string::npos) << command;
    EXPECT_GT(at, last) << command;
    last = at;
  }
  EXPECT_NE(top.stdout_text.find("Verbosity"), std::string::npos);
  EXPECT_EQ(run_varnholt({}).stdout_text, top.stdout_text);

  const CommandResult manage = run_varnholt({"manage", "--help"});
  const std::string& text = manage.stdout_text;
  EXPECT_LT(text.find("  check "), text.find("  list "));
  EXPECT_LT(text.find("  list "), text.find("  ping "));

  const CommandResult sync = run_varnholt({"sync", "--help"});
  EXPECT_NE(sync.stdout_text.find("=200"), std::string::npos) << "defaults are shown";
  EXPECT_NE(sync.stdout_text.find("varnholt.db"), std::string::npos);

  // An option with a default is never required; the output folder of export is.
  for (const Args& command : {Args{"init-db"}, Args{"sync"}, Args{"export"}, Args{"reauth"}, Args{"manage", "check"},
                              Args{"manage", "list"}, Args{"manage", "ping"}}) {
    // --help goes onto a copy, because command.back() must still be the command's own last word
    // when it is compared with "ping".
    Args args = command;
    args.push_back("--help");
    const CommandResult help = run_varnholt(args);
    EXPECT_EQ(help.exit_status, 0) << command[0];
    // Two truth values are compared: the option is absent exactly when the command is ping. So
    // ping must not offer a database, and each of the others must show it with its default.
    EXPECT_EQ(help.stdout_text.find("-d,--database TEXT:PATH=varnholt.db") == std::string::npos,
              command.back() == "ping")
        << help.stdout_text;
    for (const std::string& line : lines_of(help.stdout_text)) {
      if (line.find("REQUIRED") == std::string::npos) continue;
      EXPECT_EQ(line.find('='), std::string::npos) << line;
      EXPECT_NE(line.find("OUTPUT_PATH"), std::string::npos) << line;
    }
  }

  const CommandResult version = run_varnholt({"--version"});
  EXPECT_EQ(version.exit_status, 0);
  // Only the name and the space are compared, so a new version number does not break the test.
  EXPECT_TRUE(version.stdout_text.starts_with("varnholt ")) << version.stdout_text;
}

TEST(CommandLine, OnATerminalInfoIsBareAndTheBarDraws) {
  TempDir dir;
  const auto db = sample_database(dir);
  const CommandResult r = run_varnholt({"manage", "check", "-d", db.string()}, on_terminal());
  EXPECT_EQ(r.exit_status, 0) << r.stderr_text;
  const auto lines = lines_of(r.stderr_text);
  // An empty vector has no front(), so the test must stop here if nothing was printed.
  ASSERT_FALSE(lines.empty());
  // The command was given the full path, but the message shows the file name alone.
  EXPECT_EQ(lines.front(), "Reading database notes.db...");
  for (const auto& line : lines) EXPECT_FALSE(std::regex_match(line, TIMESTAMPED_LINE)) << line;
  // A carriage return moves the cursor back to the start of the line, so each drawing of the bar
  // covers the last. The bar goes to stdout while log records go to stderr.
  EXPECT_NE(r.stdout_text.find("\r["), std::string::npos) << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("]  3/3"), std::string::npos) << r.stdout_text;

  // The corrupt-record report with its details is written only in debug mode.
  testing::corrupt_note(db, "b");
  const CommandResult verbose = run_varnholt({"-v", "manage", "check", "-d", db.string()}, on_terminal());
  // Unlike INFO, an error carries its level on a terminal. The line break in the search text pins
  // the end of the message.
  EXPECT_NE(verbose.stderr_text.find("ERROR: Note 'b' [b] is corrupt\n"), std::string::npos) << verbose.stderr_text;
  EXPECT_EQ(verbose.stdout_text.find("\r["), std::string::npos) << "no bar in verbose mode";

  const CommandResult missing =
      run_varnholt({"manage", "list", "-d", (dir / "none.db").string()}, on_terminal());
  EXPECT_NE(missing.stderr_text.find("CRITICAL: Database file "), std::string::npos) << missing.stderr_text;
}

TEST(CommandLine, RedirectedEveryLineIsTimestampedAndNoBarDraws) {
  TempDir dir;
  const auto db = sample_database(dir);
  const CommandResult r = run_varnholt({"manage", "check", "-d", db.string()});
  EXPECT_EQ(r.exit_status, 0) << r.stderr_text;
  const auto lines = lines_of(r.stderr_text);
  // Without this check the loop would pass over no lines at all and prove nothing.
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, TIMESTAMPED_LINE)) << line;
  EXPECT_EQ(r.stdout_text, "");
}

TEST(CommandLine, QuietModePrintsOnlyCriticalRecords) {
  TempDir dir;
  const CommandResult terminated = run_varnholt({"-q", "manage", "list", "-d", (dir / "none.db").string()});
  EXPECT_EQ(terminated.exit_status, 1);
  ASSERT_EQ(lines_of(terminated.stderr_text).size(), 1u) << terminated.stderr_text;
  EXPECT_NE(terminated.stderr_text.find(" | CRITICAL | Database file "), std::string::npos);

  // A file that is no database is a common mistake with its own CRITICAL line.
  std::ofstream(dir / "garbage.db") << "this is not a database";
  const CommandResult garbage = run_varnholt({"-q", "manage", "list", "-d", (dir / "garbage.db").string()});
  EXPECT_EQ(garbage.exit_status, 1);
  ASSERT_EQ(lines_of(garbage.stderr_text).size(), 1u) << garbage.stderr_text;
  EXPECT_NE(garbage.stderr_text.find(" | CRITICAL | Database file "), std::string::npos);

  // An unexpected failure (a database without the settings that init-db writes) prints
  // nothing in quiet mode.
  const auto no_settings = dir / "no-settings.db";
  // The returned storage is not kept, so it is destroyed at the end of this statement, before sync
  // opens the file.
  testing::make_database(no_settings);
  const CommandResult unexpected = run_varnholt({"-q", "sync", "-d", no_settings.string()});
  EXPECT_EQ(unexpected.exit_status, 1);
  // The exit status is then the only sign of the failure.
  EXPECT_EQ(unexpected.stderr_text, "");
}

// -q and -v set what the console shows; the log file gets INFO and up (DEBUG with -v)
// whatever the console shows, and the second run appends to it.
TEST(CommandLine, LogFileKeepsTheRunWhateverTheConsoleShows) {
  TempDir dir;
  const auto db = sample_database(dir);
  struct Case {
    // Empty means that no option is passed.
    std::string verbosity;
    bool console_has_info;
  };
  const Case cases[] = {{"-q", false}, {"", true}, {"-v", true}};
  for (const Case& c : cases) {
    // One file for each verbosity, "run-q.log", "run.log" and "run-v.log", so that the repeated
    // lines looked for below can only come from the two runs of one case.
    const auto log = dir / ("run" + c.verbosity + ".log");
    Args args;
    // Pushing the empty string would hand the program an empty argument.
    if (!c.verbosity.empty()) args.push_back(c.verbosity);
    for (const char* command : {"list", "check"}) {
      Args run = args;
      run.insert(run.end(), {"--log", log.string(), "manage", command, "-d", db.string()});
      const CommandResult result = run_varnholt(run);
      EXPECT_EQ(result.exit_status, 0) << c.verbosity << " " << command << result.stderr_text;
      // Comparing truth values checks both directions: INFO must be there when expected and
      // missing under -q.
      EXPECT_EQ(result.stderr_text.find("| INFO |") != std::string::npos, c.console_has_info) << c.verbosity;
    }
    ASSERT_TRUE(std::filesystem::exists(log)) << c.verbosity;
    const std::string text = testing::read_text(log);
    // The first and the last occurrence differ only if the line is there at least twice, once from
    // each run. Had the second run started the file afresh, both searches would give the same
    // position; if the line were missing, both would give npos, and the check would fail as well.
    EXPECT_NE(text.find("| INFO | Reading database "), text.rfind("| INFO | Reading database ")) << text;
    EXPECT_NE(text.find("| INFO | Checking notes..."), std::string::npos) << text;
    for (const std::string& line : lines_of(text)) EXPECT_TRUE(std::regex_match(line, TIMESTAMPED_LINE)) << line;
  }
}

}  // namespace
}  // namespace varnholt
