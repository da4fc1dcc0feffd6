/*
 * Runs the application's commands end to end against a fake service process, with databases in a
 * temporary directory. The fixture points the service URL variable at that process, and its
 * helpers build options and count notes in a database or on the service, so that expected numbers
 * come from the account itself. The last two tests stop a sync, first between chunks and then
 * during the download while another command runs, and check what was kept and that a later sync
 * fetches the rest.
 */
#include "varnholt/app/commands.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "../fake_service/fake_service_process.h"
#include "../support/local_ports.h"
#include "../support/log_capture.h"
#include "../support/scoped_env.h"
#include "../support/scripted_interaction.h"
#include "../support/storage_fixtures.h"
#include "varnholt/app/error_table.h"
#include "varnholt/app/database_access.h"
#include "varnholt/common/progress.h"
#include "varnholt/common/command_context.h"
#include "varnholt/sync/note_downloader.h"

namespace varnholt {
namespace {

using fake::FakeServiceConfig;
using fake::FakeServiceProcess;
using fake::FaultKind;
using testing::LogCapture;
using testing::RecordingProgress;
using testing::ScriptedInteraction;

constexpr const char* API_DATA = "varnholt-test:varnholt-test-secret";

// Tests call this again to read the number of trashed notes, so it has to give the same values
// each time as it gave the fixture's service.
FakeServiceConfig forty_notes() {
  FakeServiceConfig config;
  config.size.notes = 40;
  return config;
}

// A person whose browser approves the authorization page at once.
class ApprovingBrowser : public ScriptedInteraction {
 public:
  void open_url(const std::string& url) override {
    ScriptedInteraction::open_url(url);
    // The search starts after the scheme's two slashes. For http the separator is at index 4, so
    // it begins at 7 and finds the slash that ends the host and port. The part before it names the
    // server, the rest is the request path with its query.
    const std::size_t path_start = url.find('/', url.find("://") + 3);
    httplib::Client browser(url.substr(0, path_start));
    browser.set_follow_location(true);
    const auto page = browser.Get(url.substr(path_start));
    EXPECT_TRUE(page && page->status == 200);
  }
};

// Requests the stop of its command when the first progress bar appears.
class StopOnFirstBar : public ProgressOutput {
 public:
  explicit StopOnFirstBar(std::stop_source source) : _source(std::move(source)) {}
  // The text is ignored. Later writes request the stop again, which has no further effect.
  void write(std::string_view) override { _source.request_stop(); }

 private:
  // Copies of a stop_source share one state, so a request made here reaches the token in the
  // command's context.
  std::stop_source _source;
};

// Runs `command` in `context` on a thread of its own; keeps what it threw.
struct CommandThread {
  // The lambda keeps `this`, so the object must stay where it was built, and the thread must be
  // joined before the object is destroyed. Read `failure` only after that join; it stays null when
  // the command returned normally.
  CommandThread(CommandContext context, std::function<void()> command)
      : thread([this, context = std::move(context), command = std::move(command)] {
          // The scope is opened inside the new thread because a context is seen only by the thread
          // that opened it.
          const CommandScope scope(context);
          try {
            command();
          } catch (...) {
            failure = std::current_exception();
          }
        }) {}
  // Declared before `thread` because members are initialized in this order. The other way round,
  // the thread could store its exception before this member was initialized.
  std::exception_ptr failure;
  std::thread thread;
};

class CliAppTest : public ::testing::Test {
 protected:
  // The service must come first: the next member reads its URL, and members are destroyed in
  // reverse, so the variable is reset before the process goes.
  FakeServiceProcess service{forty_notes()};
  testing::ScopedEnv url{"VARNHOLT_SERVICE_URL", service.url().c_str()};
  testing::TempDir dir;

  std::string path(const std::string& name) const { return (dir / name).string(); }

  app::AccountResult init_by_token(const std::string& database) {
    app::InitDbOptions options;
    options.database = database;
    options.login.auth_token = service.token();
    options.login.network_retry_count = 2;
    options.login.use_system_ssl_ca = true;
    return app::init_db(options);
  }

  static app::SyncOptions sync_options(const std::string& database) {
    app::SyncOptions options;
    options.database = database;
    options.network_retry_count = 2;
    options.use_system_ssl_ca = true;
    return options;
  }

  // Adds up both kinds of notes, active and trashed. It may be called while another thread is
  // filling the database; a failed read counts as 0, so a polling caller simply tries again.
  std::int64_t notes_written(const std::string& database) {
    try {
      SqliteStorage storage = get_storage(database);
      return storage.notes().get_notes_count(true) + storage.notes().get_notes_count(false);
    } catch (const std::exception&) {
      return 0;  // not created yet, or busy for a moment
    }
  }

  // Counts the user's own notes and those in the account of each linked notebook's owner. Trashed
  // notes are included, so tests subtract them where a command leaves them out.
  std::int64_t account_note_count() {
    const auto account = service.account();
    std::int64_t count = static_cast<std::int64_t>(account["notes"].size());
    for (const auto& link : account["linked_notebooks"]) {
      count += static_cast<std::int64_t>(service.account(link["username"].get<std::string>())["notes"].size());
    }
    return count;
  }
};

TEST_F(CliAppTest, CommandsReturnWhatTheyCounted) {
  const std::string database = path("results.db");
  EXPECT_EQ(init_by_token(database).user, "testuser");
  const std::int64_t total = account_note_count();

  const SyncCounters first = app::sync(sync_options(database));
  EXPECT_EQ(first.notes_queued, total);
  EXPECT_EQ(first.updated_notes, total);
  EXPECT_EQ(first.skipped_notes, 0);
  EXPECT_GT(first.updated_notebooks, 0);
  const SyncCounters second = app::sync(sync_options(database));
  EXPECT_EQ(second.notes_queued, 0);
  EXPECT_EQ(second.updated_notebooks, 0);

  app::ExportOptions export_options;
  export_options.database = database;
  export_options.output_path = path("out");
  // With one file per note, the file count must equal the note count below.
  export_options.flags.single_notes = true;
  const app::ExportSummary summary = app::export_notes(export_options);
  const std::int64_t trashed = static_cast<std::int64_t>(forty_notes().size.trash);
  EXPECT_EQ(summary.exported_notes, total - trashed);
  EXPECT_EQ(summary.exported_files, total - trashed);
  EXPECT_EQ(summary.skipped_unchanged_files, 0);

  const CheckCounts check = app::manage_check({database, false});
  EXPECT_EQ(check.active_notes, total - trashed);
  EXPECT_EQ(check.trashed_notes, trashed);
  EXPECT_EQ(check.checked_notes, total);
  EXPECT_EQ(check.corrupt_notes, 0);

  const ListCounts list = app::manage_list({database, std::nullopt, true}).counts;
  EXPECT_GT(list.notebooks, 0);
  EXPECT_EQ(list.notes, total - trashed);
  EXPECT_EQ(list.trashed_notes, trashed);

  app::ReauthOptions reauth;
  reauth.database = database;
  reauth.login.auth_token = service.token();
  reauth.login.use_system_ssl_ca = true;
  EXPECT_EQ(app::reauth(reauth).user, "testuser");
}

// The chunk loop commits the chunk in hand and then stops; the next sync goes on from there.
TEST_F(CliAppTest, StoppedSyncKeepsTheChunksItCommitted) {
  const std::string database = path("chunks.db");
  init_by_token(database);
  std::stop_source source;
  CommandContext context;
  context.stop = source.get_token();
  context.progress = std::make_shared<StopOnFirstBar>(source);
  app::SyncOptions options = sync_options(database);
  // One result per chunk makes many chunks, so a stop at the first bar leaves most of the account
  // unread.
  options.max_chunk_results = 1;
  {
    const CommandScope scope(context);
    try {
      app::sync(options);
      FAIL() << "the sync did not stop";
    } catch (const DownloadInterruptedError&) {
      FAIL() << "the sync stopped in the download, not in the chunk loop";
    } catch (const StopRequestedError&) {
    }
  }
  const int update_count = service.account()["update_count"].get<int>();
  // A value above 0 and below the service's count shows that at least one chunk was committed and
  // the loop ended early. No note is stored yet, since the download had not begun.
  const int usn = std::stoi(get_storage(database).config().get_config_value("USN"));
  EXPECT_GT(usn, 0);
  EXPECT_LT(usn, update_count);
  EXPECT_EQ(notes_written(database), 0);

  // The scope is closed by now, so this sync does not see the stopped token.
  app::sync(sync_options(database));
  EXPECT_EQ(get_storage(database).config().get_config_value("USN"), std::to_string(update_count));
  EXPECT_EQ(notes_written(database), account_note_count());
}

// Two commands at once, each with its own task name, person and progress sink: the
// sync is cancelled during its download, the login and export beside it complete.
TEST_F(CliAppTest, TwoCommandsAtOnceKeepToTheirOwnContexts) {
  // This database is filled before the fault, the hook and the log capture are set up. It
  // therefore loads at full speed and leaves no progress or records in the checks below.
  const std::string exported_db = path("full.db");
  init_by_token(exported_db);
  app::sync(sync_options(exported_db));
  const std::int64_t total = account_note_count();
  const int update_count = service.account()["update_count"].get<int>();

  auto slow_notes = fake::make_fault(FaultKind::slow_reply, "getNote", -1);
  // A reply takes as long as ten of the 20 ms polls below, which leaves time to stop the sync
  // before it has all notes.
  slow_notes.delay_ms = 200;
  service.inject_fault(slow_notes);
  auto stray = std::make_shared<RecordingProgress>();
  const ProgressOutputHook previous_hook = set_progress_output_hook([stray] { return stray; });
  LogCapture log;

  const std::string synced_db = path("cancelled.db");
  std::stop_source sync_stop;
  // Answers are given in the order of the questions: the name, then the password.
  auto sync_person = std::make_shared<ScriptedInteraction>(std::vector<std::string>{"testuser", "test-password"});
  auto sync_progress = std::make_shared<RecordingProgress>();
  CommandContext sync_context;
  sync_context.task_name = "sync";
  sync_context.stop = sync_stop.get_token();
  sync_context.interaction = sync_person;
  sync_context.progress = sync_progress;

  const std::string login_db = path("login.db");
  auto export_person = std::make_shared<ApprovingBrowser>();
  auto export_progress = std::make_shared<RecordingProgress>();
  CommandContext export_context;
  export_context.task_name = "export";
  export_context.interaction = export_person;
  export_context.progress = export_progress;
  app::ExportSummary summary;

  // Both lambdas use locals of this test by reference, so both threads are joined before it goes
  // on to its checks.
  CommandThread syncing(sync_context, [&] {
    app::InitDbOptions init;
    init.database = synced_db;
    init.login.backend = "china:sandbox";
    init.login.network_retry_count = 2;
    init.login.use_system_ssl_ca = true;
    init.login.custom_api_data = API_DATA;
    app::init_db(init);
    app::sync(sync_options(synced_db));
  });
  CommandThread exporting(export_context, [&] {
    app::InitDbOptions init;
    init.database = login_db;
    init.login.auth_oauth_port = testing::free_port();
    init.login.auth_oauth_host = "127.0.0.1";
    init.login.custom_api_data = API_DATA;
    init.login.use_system_ssl_ca = true;
    app::init_db(init);
    app::ExportOptions options;
    // Exports the database filled earlier, not the one just created, so the result does not depend
    // on the sync running beside it.
    options.database = exported_db;
    options.output_path = path("out");
    summary = app::export_notes(options);
  });

  // The limit keeps a stuck sync from hanging the test; the check for at least three notes then
  // fails instead.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (notes_written(synced_db) < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  sync_stop.request_stop();
  syncing.thread.join();
  exporting.thread.join();
  // Put back before the sync further down, which runs on this thread without a sink of its own and
  // would otherwise write to `stray`.
  set_progress_output_hook(previous_hook);
  service.clear_faults();

  // The cancelled sync stopped cleanly in its download and kept what it wrote.
  ASSERT_TRUE(syncing.failure);
  EXPECT_TRUE(is_stop_request(syncing.failure));
  // Rethrowing a null exception_ptr is undefined, so the test must already have ended if there was
  // no failure.
  EXPECT_THROW(std::rethrow_exception(syncing.failure), DownloadInterruptedError);
  const std::int64_t partial = notes_written(synced_db);
  EXPECT_GE(partial, 3);
  EXPECT_LT(partial, total);
  EXPECT_EQ(app::manage_check({synced_db, false}).checked_notes, partial);
  // Only the missing notes are fetched: with 7 of 50 kept, this would be 43.
  EXPECT_EQ(app::sync(sync_options(synced_db)).updated_notes, total - partial);

  // The other command completed.
  ASSERT_FALSE(exporting.failure);
  EXPECT_EQ(summary.exported_notes, total - forty_notes().size.trash);
  EXPECT_TRUE(std::filesystem::exists(login_db));

  // Questions and messages reached only their own person.
  EXPECT_EQ(sync_person->asked(), (std::vector<std::string>{"ask:Username or Email", "secret:Password"}));
  EXPECT_TRUE(sync_person->shown().empty());
  EXPECT_TRUE(sync_person->urls().empty());
  EXPECT_TRUE(export_person->asked().empty());
  const auto shown = export_person->shown();
  // Ends the test on a wrong size, because the lines below index up to 2.
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0], "Opening authorization page...");
  EXPECT_TRUE(shown[2].starts_with(service.url() + "/OAuth.action?oauth_token=")) << shown[2];
  EXPECT_EQ(export_person->urls(), std::vector<std::string>{shown[2]});

  // Progress reached only its own sink: the chunk and download bars of the sync, the
  // export's bar, nothing through the process-wide hook.
  EXPECT_NE(sync_progress->text().find("]  0/" + std::to_string(update_count)), std::string::npos);
  EXPECT_NE(sync_progress->text().find("]  0/" + std::to_string(total)), std::string::npos);
  EXPECT_EQ(export_progress->text().find("/" + std::to_string(update_count)), std::string::npos);
  EXPECT_FALSE(export_progress->text().empty());
  EXPECT_TRUE(export_progress->text().ends_with("\n"));
  EXPECT_EQ(stray->text(), "");

  // Every record names the task it came from.
  std::map<std::string, std::vector<std::string>> tasks_of;
  // Grouping keeps duplicates, so a message logged twice fails the comparisons. The capture also
  // holds the resumed sync above, but that one announces total minus partial notes, a different
  // message from the one looked up with the full total.
  for (const LogRecord& record : log.records()) tasks_of[record.message].push_back(record.task_name);
  EXPECT_EQ(tasks_of["Using password authentication..."], std::vector<std::string>{"sync"});
  EXPECT_EQ(tasks_of["Using OAuth authentication..."], std::vector<std::string>{"export"});
  EXPECT_EQ(tasks_of["Downloading " + std::to_string(total) + " note(s)..."], std::vector<std::string>{"sync"});
  EXPECT_EQ(tasks_of["Aborting, please wait..."], std::vector<std::string>{"sync"});
  EXPECT_EQ(tasks_of["All notes have been exported!"], std::vector<std::string>{"export"});
  auto initialized = tasks_of["Successfully initialized database for testuser!"];
  // The two commands finish their logins in no fixed order.
  std::sort(initialized.begin(), initialized.end());
  EXPECT_EQ(initialized, (std::vector<std::string>{"export", "sync"}));
}

}  // namespace
}  // namespace varnholt
