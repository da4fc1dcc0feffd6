/*
 * Drives the note downloader with fake note sources and checks its memory budget, retries, client
 * reuse, write batches and ways of stopping. The path of a note is fetch, which charges its size,
 * then preparation, which may add encoded bytes, then the write callback, after which the charge
 * is given back. Trouble with a single note costs that note alone, while errors that would meet
 * all notes, failing writes and stop requests end the download and reach the caller as exceptions.
 * Fetches and preparations run on several threads, so tests share atomics or locked data with
 * them. The write callbacks fill plain containers and rely on not being called concurrently.
 */
#include "varnholt/sync/note_downloader.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Errors_types.h"
#include "../support/log_capture.h"
#include "varnholt/cli/interrupt_stop.h"
#include "varnholt/common/command_context.h"
#include "varnholt/service/evernote_client_util.h"
#include "varnholt/service/network_errors.h"
#include "varnholt/service/token_util.h"

namespace varnholt {
namespace {

namespace edam = evernote::edam;
using testing::LogCapture;
using namespace std::chrono_literals;

// Budgets are given to the memory manager in megabytes, but charges are counted in bytes. The
// 64-bit type keeps products such as 5 * MB out of 32-bit arithmetic.
constexpr std::int64_t MB = 1024 * 1024;

// Resources get a size but no body, which is enough here because a note is charged by its declared
// sizes. Large notes can thus be simulated without allocating their data.
edam::Note make_note(const std::string& guid, std::int32_t content_length, std::vector<std::int32_t> resources = {}) {
  edam::Note note;
  note.__set_guid(guid);
  note.__set_title("title " + guid);
  note.__set_contentLength(content_length);
  for (auto size : resources) {
    edam::Resource resource;
    resource.data.__set_size(size);
    note.resources.push_back(resource);
  }
  // The list is an optional Thrift field, and pushing into it does not mark it as present, so the
  // flag is set by hand.
  note.__isset.resources = !resources.empty();
  return note;
}

// The message goes through its setter because it is optional and has to be marked as present; the
// code can be assigned directly.
edam::EDAMSystemException system_error(edam::EDAMErrorCode::type code, const std::string& message) {
  edam::EDAMSystemException e;
  e.errorCode = code;
  e.__set_message(message);
  return e;
}

// A note source that runs a test-supplied function per call.
class FakeSource : public NoteSource {
 public:
  explicit FakeSource(std::function<edam::Note(const std::string&)> fetch) : _fetch(std::move(fetch)) {}
  edam::Note get_note(const std::string& guid) override { return _fetch(guid); }

 private:
  std::function<edam::Note(const std::string&)> _fetch;
};

// Token and shard are ignored, and each client gets its own copy of the function. Test variables
// captured by reference are still shared by all the clients, so lambdas that run on several
// threads have to guard them.
NoteSourceFactory factory_of(std::function<edam::Note(const std::string&)> fetch) {
  return [fetch](const std::string&, const std::string&) { return std::make_unique<FakeSource>(fetch); };
}

// Leaves the encoded form empty, so the charge of a note stays at the size of the note itself.
void no_preparation(PreparedNote&) {}

// The empty third field means that the note belongs to no linked notebook and is fetched with the
// account's own token. Guids count up from "n0", so tests can tell the order of fetches from them.
std::vector<NoteToDownload> notes_to_download(std::size_t count) {
  std::vector<NoteToDownload> notes;
  for (std::size_t i = 0; i < count; ++i) notes.push_back({"n" + std::to_string(i), "Note " + std::to_string(i), {}});
  return notes;
}

TEST(NoteSize, ContentPlusResourceData) {
  // The content length counts alone when there are no resources; with resources of 20 and 30 the
  // sum is 150, and a note without any size set counts as zero.
  EXPECT_EQ(get_note_size(make_note("a", 100)), 100);
  EXPECT_EQ(get_note_size(make_note("a", 100, {20, 30})), 150);
  EXPECT_EQ(get_note_size(edam::Note{}), 0);
}

TEST(NoteClientMemoryManager, WaitsUntilBelowLimitAndWakesOnSub) {
  NoteClientMemoryManager manager(1);
  manager.add_size(3 * MB);
  std::atomic<bool> passed{false};
  std::thread waiter([&] {
    manager.wait_till_enough_memory();
    passed = true;
  });
  // The pause gives a faulty waiter time to slip through. If the machine is slow the check becomes
  // weaker, but correct code cannot fail because of it.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(passed);
  // Three megabytes less two leaves exactly the limit of one. Waiting ends only below the limit,
  // so the thread has to stay blocked.
  manager.sub_size(2 * MB);  // exactly at the limit: still no room
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(passed);
  // One byte less brings the total below the limit. If giving back memory did not wake the waiter,
  // the join would hang.
  manager.sub_size(1);
  waiter.join();
  EXPECT_TRUE(passed);
  EXPECT_EQ(manager.memory(), MB - 1);
}

TEST(NoteClientMemoryManager, ResetReleasesEveryWaiter) {
  NoteClientMemoryManager manager(1);
  manager.add_size(5 * MB);
  std::vector<std::thread> waiters;
  std::atomic<int> passed{0};
  // Several waiters are needed to tell a wake-up of all from a wake-up of one: with the latter,
  // two of the joins below would never return.
  for (int i = 0; i < 3; ++i) waiters.emplace_back([&] {
      manager.wait_till_enough_memory();
      ++passed;
    });
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(passed, 0);
  manager.reset_memory();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(passed, 3);
  EXPECT_EQ(manager.memory(), 0);
  // An in-flight note charged after the abort does not trap a later waiter.
  manager.add_size(5 * MB);
  // Five megabytes are charged against a limit of one, yet this call has to return. After a reset
  // the limit no longer holds anybody back, so threads that are still finishing cannot block on a
  // download that has been given up.
  manager.wait_till_enough_memory();
}

TEST(NoteClientMemoryManager, ReportsPercentageAndLimit) {
  LogCapture logs(LogLevel::DEBUG);
  NoteClientMemoryManager manager(3);
  // Half a megabyte of a three-megabyte limit is 16.67 percent, which the report rounds to 16.7.
  manager.add_note_size(make_note("a", static_cast<std::int32_t>(MB / 2)));
  manager.report_memory();
  EXPECT_TRUE(logs.has(LogLevel::DEBUG, "Memory consumed: 16.7% [LIMIT 3 MB]"));
  // The note is built anew for the release. This works because the amount is computed from the
  // note's sizes and not looked up by identity.
  manager.sub_note_size(make_note("a", static_cast<std::int32_t>(MB / 2)));
  EXPECT_EQ(manager.memory(), 0);
}

// Ordinary exceptions are retried up to five attempts in total. A system error from the service is
// final at the first attempt, and its message names the error code and the text of the service.
TEST(DownloadNote, AttemptRules) {
  struct Case {
    const char* name;
    // Receives the number of the attempt, counted from one. With "a < 3" the attempts 1 and 2
    // throw and the third returns, which makes three calls.
    std::function<void(int attempt)> fail;  // throws on the attempts that fail
    int expected_calls;
    const char* expected_error;  // empty: success
  };
  const Case cases[] = {
      {"succeeds on third attempt", [](int a) { if (a < 3) throw std::runtime_error("garbled"); }, 3, ""},
      {"five failures", [](int) { throw std::runtime_error("garbled"); }, 5,
       "Failed to download note [g1] after 5 attempts!"},
      {"system error fails at once",
       [](int) { throw system_error(edam::EDAMErrorCode::INTERNAL_ERROR, "boom"); }, 1,
       "Remote server returned system error (INTERNAL_ERROR - boom) while downloading note [g1]"},
  };
  for (const auto& c : cases) {
    int calls = 0;
    // The counter goes up before the failure is raised, so failed attempts are included in the
    // number compared below.
    FakeSource source([&](const std::string& guid) {
      c.fail(++calls);
      return make_note(guid, 1);
    });
    if (std::string(c.expected_error).empty()) {
      EXPECT_EQ(NoteClientWorker::download_note(source, "g1").guid, "g1") << c.name;
    } else {
      try {
        NoteClientWorker::download_note(source, "g1");
        // Records the failure without leaving the function, so the remaining cases and the check
        // of the call count still run.
        ADD_FAILURE() << c.name;
      } catch (const NoteDownloadException& e) {
        EXPECT_STREQ(e.what(), c.expected_error) << c.name;
      }
    }
    EXPECT_EQ(calls, c.expected_calls) << c.name;
  }
}

// A rate limit is not wrapped in a NoteDownloadException, since the caller needs the waiting time
// inside the original error. It is not retried either, as a further call would only meet the same
// refusal.
TEST(DownloadNote, RateLimitPropagatesUnchanged) {
  int calls = 0;
  FakeSource source([&](const std::string&) -> edam::Note {
    ++calls;
    auto e = system_error(edam::EDAMErrorCode::RATE_LIMIT_REACHED, "slow down");
    e.__set_rateLimitDuration(61);
    throw e;
  });
  try {
    NoteClientWorker::download_note(source, "g1");
    FAIL();
  } catch (const edam::EDAMSystemException& e) {
    EXPECT_EQ(e.rateLimitDuration, 61);
  }
  EXPECT_EQ(calls, 1);
}

TEST(DownloadNote, RetryLogOnlyInDebug) {
  FakeSource source([](const std::string&) -> edam::Note { throw std::runtime_error("garbled"); });
  const std::string line = "Remote server returned bad data while downloading note [g1], retrying...";
  {
    // The retry line has the level ERROR and would pass an INFO threshold. Its absence here shows
    // that the code looks at the configured level itself before it writes the line.
    LogCapture logs(LogLevel::INFO);
    EXPECT_THROW(NoteClientWorker::download_note(source, "g1"), NoteDownloadException);
    EXPECT_FALSE(logs.has(LogLevel::ERROR, line));
  }
  LogCapture logs(LogLevel::DEBUG);
  EXPECT_THROW(NoteClientWorker::download_note(source, "g1"), NoteDownloadException);
  EXPECT_TRUE(logs.has(LogLevel::ERROR, line));
}

TEST(NoteClientWorker, OneClientPerThreadAndKey) {
  std::mutex mutex;
  // Records the token and shard of each client that the factory is asked for, so its size is the
  // number of clients created. A second thread reaches the factory below, hence the lock.
  std::vector<std::pair<std::string, std::string>> created;
  NoteSourceFactory factory = [&](const std::string& token, const std::string& shard) {
    std::lock_guard lock(mutex);
    created.emplace_back(token, shard);
    return std::make_unique<FakeSource>([](const std::string& guid) { return make_note(guid, 1); });
  };
  NoteClientWorker worker("account-token", factory, no_preparation, 16);
  const NoteAuth linked{"shared-token", "s9"};
  // Four fetches use two different keys, and repeated ones reuse the client, so two clients
  // result. Notes of the own account are recorded with an empty shard.
  worker.fetch("a", std::nullopt);
  worker.fetch("b", std::nullopt);
  worker.fetch("c", linked);
  worker.fetch("d", linked);
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0], (std::pair<std::string, std::string>{"account-token", ""}));
  EXPECT_EQ(created[1], (std::pair<std::string, std::string>{"shared-token", "s9"}));
  // The key is known already, but this is another thread, so a third client is created. A client
  // is thus never used by two threads at the same time.
  std::thread other([&] { worker.fetch("e", linked); });
  other.join();
  ASSERT_EQ(created.size(), 3u);
  EXPECT_EQ(created[2], (std::pair<std::string, std::string>{"shared-token", "s9"}));
}

TEST(NoteClientWorker, ChargesNoteAndEncodedSizeAndStops) {
  std::atomic<int> fetches{0};
  NoteClientWorker worker(
      "t", factory_of([&](const std::string& guid) {
        ++fetches;
        return make_note(guid, 1000, {500});
      }),
      [&](PreparedNote& p) { p.encoded = std::string(300, 'x'); }, 16);
  PreparedNote prepared = worker.fetch("a", std::nullopt);
  // Content of 1000 and a resource of 500 are charged at the fetch. Preparation raises this to
  // 1800, and release takes back the same 1800. The amount is kept in the prepared note, so both
  // sides agree.
  EXPECT_EQ(prepared.charged_size, 1500);
  EXPECT_EQ(worker.memory_manager().memory(), 1500);
  worker.prepare(prepared);
  EXPECT_EQ(prepared.charged_size, 1800);
  EXPECT_EQ(worker.memory_manager().memory(), 1800);
  worker.release(prepared);
  EXPECT_EQ(worker.memory_manager().memory(), 0);
  worker.stop();
  // After a stop the call fails before it reaches the source, which the unchanged fetch count
  // confirms.
  EXPECT_THROW(worker.fetch("b", std::nullopt), WorkerStopException);
  EXPECT_EQ(fetches, 1);
}

// A download thread goes on to its next call while the note it fetched is being
// prepared: with one download worker, the second fetch happens while the first note's
// preparation is still held.
TEST(DownloadScheduledNotes, DownloadsGoOnWhileNotesArePrepared) {
  std::mutex mutex;
  std::condition_variable cond;
  std::set<std::string> fetched;
  bool release = false;
  NoteClientWorker worker("t", factory_of([&](const std::string& guid) {
                            std::lock_guard lock(mutex);
                            // Recording the guid and waking the waiter under the lock means that
                            // the preparation of n0 cannot miss the moment when n1 is fetched.
                            fetched.insert(guid);
                            cond.notify_all();
                            return make_note(guid, 1);
                          }),
                          [&](PreparedNote& p) {
                            // The other notes pass straight through. If they waited too, the
                            // condition on n1 would already be met and would show nothing.
                            if (p.note.guid != "n0") return;
                            std::unique_lock lock(mutex);
                            // Held until the next note was fetched; the time-out only keeps a fault from hanging.
                            release = cond.wait_for(lock, 10s, [&] { return fetched.count("n1") > 0; });
                          },
                          16);
  std::vector<std::string> written;
  download_scheduled_notes(notes_to_download(3), {}, worker, 1,
                           [&](const PreparedNote& p) { written.push_back(p.note.guid); });
  // Becomes false if the wait ran into its time-out, which would happen if preparation occupied
  // the only download thread, as n1 could then never be fetched.
  EXPECT_TRUE(release);
  EXPECT_EQ(std::set<std::string>(written.begin(), written.end()), (std::set<std::string>{"n0", "n1", "n2"}));
}

TEST(DownloadScheduledNotes, WritesAllAndSkipsFailingNote) {
  LogCapture logs(LogLevel::INFO);
  NoteClientWorker worker("t", factory_of([](const std::string& guid) -> edam::Note {
                            // An ordinary exception concerns this note alone: it uses up its five
                            // attempts and is then skipped, while the other seven notes go on.
                            if (guid == "n3") throw std::runtime_error("bad tag");
                            return make_note(guid, 10);
                          }),
                          no_preparation, 16);
  std::set<std::string> written;
  const std::size_t skipped = download_scheduled_notes(notes_to_download(8), {}, worker, 3,
                                                       [&](const PreparedNote& p) { written.insert(p.note.guid); });
  // The return value counts the notes left out. The caller learns of them in this way and from the
  // log, not through an exception.
  EXPECT_EQ(skipped, 1u);
  EXPECT_EQ(written.size(), 7u);
  EXPECT_FALSE(written.count("n3"));
  EXPECT_TRUE(logs.has(LogLevel::INFO, "Downloading 8 note(s)..."));
  EXPECT_TRUE(logs.has(LogLevel::ERROR, "Failed to download note [n3] after 5 attempts!"));
  EXPECT_TRUE(logs.has(LogLevel::WARNING,
                       "Note 'Note 3' will be skipped for this run and retried during the next sync."));
  // The skipped note must not leave a charge behind either; otherwise repeated failures would
  // slowly fill the budget.
  EXPECT_EQ(worker.memory_manager().memory(), 0);
}

// Every note would fail alike with a rejected token: the first one ends the download
// at once, without retries and without counting as an unknown error.
TEST(DownloadScheduledNotes, RejectedTokenAbortsAtOnce) {
  LogCapture logs(LogLevel::INFO);
  // Counts the calls that met the rejection. One call means neither a retry of n2 nor an attempt
  // for one of the seventeen notes behind it.
  std::atomic<int> rejected_fetches{0};
  NoteClientWorker worker("t", factory_of([&](const std::string& guid) -> edam::Note {
                            if (guid == "n2") {
                              ++rejected_fetches;
                              // A user exception that names the authentication token is turned
                              // into EvernoteAuthError, which tells the caller to obtain a new
                              // token instead of trying the note again.
                              edam::EDAMUserException e;
                              e.__set_errorCode(edam::EDAMErrorCode::AUTH_EXPIRED);
                              e.__set_parameter("authenticationToken");
                              throw e;
                            }
                            return make_note(guid, 1);
                          }),
                          no_preparation, 16);
  std::set<std::string> written;
  EXPECT_THROW(download_scheduled_notes(notes_to_download(20), {}, worker, 1,
                                        [&](const PreparedNote& p) { written.insert(p.note.guid); }),
               EvernoteAuthError);
  EXPECT_EQ(rejected_fetches, 1);
  // With one download thread the notes are fetched in order, so exactly n0 and n1 came before the
  // failure. They are still written before the error is passed on.
  EXPECT_EQ(written, (std::set<std::string>{"n0", "n1"}));
  EXPECT_TRUE(worker.is_stopped());
  EXPECT_TRUE(logs.has(LogLevel::WARNING, "Aborting, please wait..."));
  // CRITICAL is the level for unknown errors. A rejected token is an expected condition and must
  // not be logged as one.
  for (const LogRecord& record : logs.records()) EXPECT_NE(record.level, LogLevel::CRITICAL) << record.message;
}

// A service that cannot be reached, or a TLS failure, would meet every note alike too: the
// first one ends the download with its own error, not five attempts per note.
TEST(DownloadScheduledNotes, AnUnreachableServiceOrATlsFailureAbortsAtOnce) {
  // The four errors have different types but share the base class NetworkError. Each is thrown
  // through a function so that its own type survives until it reaches the driver.
  const std::vector<std::function<void()>> failures = {
      [] { throw ConnectFailedError("Cannot reach 127.0.0.1:1: Connection refused"); },
      [] { throw HostResolutionError("Cannot reach no-such-host.invalid:443: Could not resolve host"); },
      [] { throw ServiceUnreachableError("Cannot reach 192.0.2.1:443: Connection timed out"); },
      [] { throw CertificateVerifyError("SSL certificate problem: unable to get local issuer certificate"); },
  };
  for (const auto& fail : failures) {
    LogCapture logs(LogLevel::INFO);
    std::atomic<int> failed_fetches{0};
    NoteClientWorker worker("t", factory_of([&](const std::string& guid) -> edam::Note {
                              if (guid == "n2") {
                                ++failed_fetches;
                                fail();
                              }
                              return make_note(guid, 1);
                            }),
                            no_preparation, 16);
    std::set<std::string> written;
    try {
      download_scheduled_notes(notes_to_download(20), {}, worker, 1,
                               [&](const PreparedNote& p) { written.insert(p.note.guid); });
      ADD_FAILURE() << "no failure";
    } catch (const NetworkError& error) {
      // The first three messages begin with "Cannot reach" and the fourth with the certificate
      // text. The original message therefore arrives unchanged and is not wrapped in one about a
      // note.
      EXPECT_TRUE(std::string(error.what()).starts_with("Cannot reach") ||
                  std::string(error.what()).starts_with("SSL certificate problem"))
          << error.what();
    }
    EXPECT_EQ(failed_fetches, 1);
    EXPECT_EQ(written, (std::set<std::string>{"n0", "n1"}));
    EXPECT_TRUE(logs.has(LogLevel::WARNING, "Aborting, please wait..."));
    for (const LogRecord& record : logs.records()) {
      EXPECT_NE(record.level, LogLevel::CRITICAL) << record.message;
      // The error is left for the caller to report. A line about a failed note would blame n2 for
      // a condition of the connection.
      EXPECT_NE(record.level, LogLevel::ERROR) << record.message;
    }
  }
}

TEST(DownloadScheduledNotes, LinkedNotesUseTheirAuth) {
  std::mutex mutex;
  std::map<std::string, std::string> token_of_note;
  NoteSourceFactory factory = [&](const std::string& token, const std::string&) {
    // The token is captured by value because the factory's parameter is a reference that may end
    // with the call, while the source lives on.
    return std::make_unique<FakeSource>([&, token](const std::string& guid) {
      std::lock_guard lock(mutex);
      token_of_note[guid] = token;
      return make_note(guid, 1);
    });
  };
  NoteClientWorker worker("own", factory, no_preparation, 16);
  // The third note names a linked notebook for which the map below holds no authentication. It is
  // fetched with the account's own token instead of being refused.
  std::vector<NoteToDownload> notes{{"a", "A", std::nullopt}, {"b", "B", "link1"}, {"c", "C", "link-without-auth"}};
  download_scheduled_notes(notes, {{"link1", NoteAuth{"shared", "s2"}}}, worker, 2, [](const PreparedNote&) {});
  EXPECT_EQ(token_of_note["a"], "own");
  EXPECT_EQ(token_of_note["b"], "shared");
  EXPECT_EQ(token_of_note["c"], "own");
}

TEST(DownloadScheduledNotes, NextSliceOnlyAfterPreviousIsTaken) {
  std::atomic<int> written{0};
  // Set by a fetch that runs too soon and never reset, so a single early fetch at whatever moment
  // is enough to fail the test.
  std::atomic<bool> early{false};
  NoteClientWorker worker("t", factory_of([&](const std::string& guid) {
                            const int index = std::stoi(guid.substr(1));
                            // With slices of three, n3 opens the second slice. It may be fetched
                            // only after n0, n1 and n2 have been written; a fetch that sees fewer
                            // writes came too early.
                            if (index >= 3 && written < 3) early = true;
                            return make_note(guid, 1);
                          }),
                          no_preparation, 16);
  std::vector<std::string> order;
  // Four threads are more than one slice can occupy, so an idle thread is at hand that would run
  // ahead if the slices did not hold it back. The slow writer widens the gap in which this would
  // show.
  download_scheduled_notes(notes_to_download(7), {}, worker, 4, [&](const PreparedNote& p) {
    std::this_thread::sleep_for(5ms);
    order.push_back(p.note.guid);
    ++written;
  }, 3);
  EXPECT_EQ(order.size(), 7u);
  EXPECT_FALSE(early);
}

TEST(DownloadScheduledNotes, FullSliceSizeSplitsOneThousandAndOne) {
  std::atomic<int> written{0};
  std::atomic<bool> early{false};
  NoteClientWorker worker("t", factory_of([&](const std::string& guid) {
                            // The guids start at zero, so "n1000" is the 1001st note and the only
                            // one in the second slice. It has to wait for a thousand writes.
                            if (guid == "n1000" && written < 1000) early = true;
                            return make_note(guid, 1);
                          }),
                          no_preparation, 16);
  download_scheduled_notes(notes_to_download(THREAD_CHUNK_SIZE + 1), {}, worker, 5,
                           [&](const PreparedNote&) { ++written; });
  EXPECT_EQ(written, 1001);
  EXPECT_FALSE(early);
}

TEST(DownloadScheduledNotes, WorkersWaitForRoomBeforeEachDownload) {
  // With a 1 MB budget and 3 MB notes each thread holds at most one unwritten note;
  // without the budget the fast fetches would run far ahead of the slow writer.
  constexpr int workers = 3;
  std::atomic<int> outstanding{0};
  std::atomic<int> most_outstanding{0};
  std::atomic<std::int64_t> peak{0};
  NoteClientWorker worker("t", factory_of([&](const std::string& guid) {
                            // A note counts as outstanding from its fetch to the end of its write.
                            // The count is compared with the number of threads, not with the
                            // budget, because a thread checks for room before it knows how large
                            // its next note is.
                            const int now = ++outstanding;
                            int seen = most_outstanding;
                            // Raises the maximum without a lock. A failed exchange reloads the
                            // value seen, and the loop ends when this thread has stored its number
                            // or another has stored one at least as high.
                            while (now > seen && !most_outstanding.compare_exchange_weak(seen, now)) {}
                            return make_note(guid, static_cast<std::int32_t>(3 * MB));
                          }),
                          no_preparation, 1);
  download_scheduled_notes(notes_to_download(12), {}, worker, workers, [&](const PreparedNote&) {
    peak = std::max<std::int64_t>(peak, worker.memory_manager().memory());
    std::this_thread::sleep_for(5ms);
    --outstanding;
  });
  // Room is granted while less than 1 MB is charged, which with 3 MB notes means that nothing is.
  // All three threads may pass at that moment and take one note each, so three notes or 9 MB are
  // the most that can be pending.
  EXPECT_LE(most_outstanding, workers);
  EXPECT_LE(peak, workers * 3 * MB);
  EXPECT_EQ(worker.memory_manager().memory(), 0);
}

TEST(DownloadScheduledNotes, RateLimitAbortsAndKeepsWrittenNotes) {
  LogCapture logs(LogLevel::INFO);
  std::atomic<int> fetches{0};
  NoteClientWorker worker("t", factory_of([&](const std::string& guid) -> edam::Note {
                            ++fetches;
                            std::this_thread::sleep_for(10ms);
                            if (guid == "n2") {
                              auto e = system_error(edam::EDAMErrorCode::RATE_LIMIT_REACHED, "");
                              // The waiting time of 300 seconds has to survive the way through the
                              // download threads and the driver, so that the caller can tell when
                              // to try again.
                              e.__set_rateLimitDuration(300);
                              throw e;
                            }
                            return make_note(guid, 1);
                          }),
                          no_preparation, 16);
  std::vector<std::string> written;
  try {
    download_scheduled_notes(notes_to_download(20), {}, worker, 1,
                             [&](const PreparedNote& p) { written.push_back(p.note.guid); });
    FAIL() << "no abort";
  } catch (const edam::EDAMSystemException& e) {
    EXPECT_EQ(e.rateLimitDuration, 300);
  }
  // Work that was finished before the limit is not thrown away: the two notes fetched earlier are
  // written, in the order of the single download thread.
  EXPECT_EQ(written, (std::vector<std::string>{"n0", "n1"}));
  EXPECT_LE(fetches, 4);  // the call running when the limit came may finish; queued ones never fetch
  EXPECT_TRUE(worker.is_stopped());
  EXPECT_TRUE(logs.has(LogLevel::WARNING, "Aborting, please wait..."));
}

TEST(DownloadScheduledNotes, UnknownErrorAndWriteErrorAbort) {
  {
    LogCapture logs(LogLevel::INFO);
    NoteClientWorker worker("t", factory_of([](const std::string& guid) { return make_note(guid, 1); }),
                            [](PreparedNote& p) {
                              // Fails during preparation and not during the fetch. Such an error
                              // belongs to none of the expected kinds, so it is logged as CRITICAL
                              // with the note's title and ends the download.
                              if (p.note.guid == "n1") throw std::logic_error("encoder broke");
                            },
                            16);
    EXPECT_THROW(download_scheduled_notes(notes_to_download(5), {}, worker, 2, [](const PreparedNote&) {}),
                 std::logic_error);
    EXPECT_TRUE(logs.has(LogLevel::CRITICAL, "Unknown exception caught while downloading note 'Note 1'!"));
    EXPECT_TRUE(logs.has(LogLevel::WARNING, "Aborting, please wait..."));
  }
  NoteClientWorker worker("t", factory_of([](const std::string& guid) { return make_note(guid, 1); }),
                          no_preparation, 16);
  // An exception from the write callback keeps its type and stops the worker. Retrying would be
  // pointless, as the failure lies with the storage and not with the service.
  EXPECT_THROW(download_scheduled_notes(notes_to_download(5), {}, worker, 2,
                                        [](const PreparedNote&) { throw std::runtime_error("disk full"); }),
               std::runtime_error);
  EXPECT_TRUE(worker.is_stopped());
}

// The write batches the driver opens, and the notes that each committed batch holds.
class BatchLog {
 public:
  // The returned object captures this log by pointer, so the log has to outlive the download that
  // uses it.
  WriteBatching batching(std::size_t max_notes, std::int64_t max_bytes) {
    WriteBatching batching;
    batching.open = [this] {
      // Batches must not overlap. The flag is cleared when a batch is destroyed and not when it is
      // committed, so the driver has to let go of one batch before it opens the next.
      EXPECT_FALSE(_open) << "a batch opened inside another";
      _open = true;
      return std::make_unique<Batch>(*this);
    };
    batching.max_notes = max_notes;
    batching.max_bytes = max_bytes;
    return batching;
  }
  // Records a written note in the open batch; a write outside any batch is a fault.
  void write(const std::string& guid) {
    // Checks that the driver opens a batch before it calls the writer. The guid then waits as
    // pending and moves to the committed list only with the commit.
    EXPECT_TRUE(_open) << guid << " written outside a batch";
    _pending.push_back(guid);
  }
  void fail_commits() { _fail_commits = true; }

  std::vector<std::size_t> committed_sizes() const {
    std::vector<std::size_t> sizes;
    for (const auto& batch : committed) sizes.push_back(batch.size());
    return sizes;
  }
  std::vector<std::string> committed_notes() const {
    std::vector<std::string> notes;
    for (const auto& batch : committed) notes.insert(notes.end(), batch.begin(), batch.end());
    return notes;
  }

  std::vector<std::vector<std::string>> committed;
  int dropped = 0;

 private:
  class Batch : public WriteBatch {
   public:
    explicit Batch(BatchLog& log) : _log(log) {}
    // A batch that ends without a commit counts as dropped, and its pending notes vanish, as they
    // would when a transaction is rolled back.
    ~Batch() override {
      if (!_committed) ++_log.dropped;
      // Also needed after a commit, because a vector that has been moved from holds unspecified
      // contents. Clearing it makes it usable for the next batch.
      _log._pending.clear();
      _log._open = false;
    }
    void commit() override {
      // Throws before the batch is marked as committed, so the destructor counts it as dropped and
      // its notes never reach the committed list.
      if (_log._fail_commits) throw std::runtime_error("disk full");
      _log.committed.push_back(std::move(_log._pending));
      _committed = true;
    }

   private:
    BatchLog& _log;
    bool _committed = false;
  };

  bool _open = false;
  bool _fail_commits = false;
  std::vector<std::string> _pending;
};

// One worker fetches the notes n0..n11 in order while the first write waits until every
// note before the last fetched one is prepared, so that they have all completed: from then
// on the writer finds them ready at once. The last fetch fails (n11 always garbles), so that
// note never joins a batch.
struct HeldBackWriter {
  static constexpr std::size_t NOTES = 12;
  // Counts a fetch; throws for n11.
  void fetch(const std::string& guid) {
    // Counts attempts, not notes: the retries of n11 raise the number beyond twelve. The wait
    // below therefore asks for at least the expected number instead of an exact one.
    ++fetched;
    if (guid == "n11") throw std::runtime_error("garbled");
  }
  NotePreparer preparer() {
    // Counts the notes that came through their fetch. The one whose fetch fails never gets here.
    return [this](PreparedNote&) { ++prepared; };
  }
  // Blocks the first write and lets later ones through at once. With twelve expected fetches it
  // waits for twelve fetch attempts and eleven preparations; the difference of one is the last
  // note, whose fetch fails. After that, all the other notes are waiting for the writer together.
  void hold_first_write() {
    if (held) return;
    held = true;
    while (fetched < expected_fetches || prepared + 1 < expected_fetches) std::this_thread::sleep_for(1ms);
    // The outcome of a preparation is recorded just after its preparer returns.
    std::this_thread::sleep_for(50ms);
  }
  // Fewer when a call ends the download: the calls after it never reach the service.
  std::size_t expected_fetches = NOTES;
  std::atomic<std::size_t> fetched{0};
  std::atomic<std::size_t> prepared{0};
  // A plain flag is enough, since it is touched only from the write callback, whereas the two
  // counters are also changed by download and preparation threads.
  bool held = false;
};

// Everything ready when the writer wakes goes into one batch, but never more notes or
// bytes than the limits allow.
TEST(DownloadScheduledNotes, ReadyNotesShareOneBatchWithinTheLimits) {
  // Eleven notes of 1000 bytes are ready together. A limit of four notes splits them into 4, 4 and
  // 3. With 2500 bytes a batch still takes a note at 2000 and closes at 3000, so three notes go
  // into each batch and two are left for the last.
  struct Case {
    const char* name;
    std::size_t max_notes;
    std::int64_t max_bytes;  // notes of 1000 bytes
    std::vector<std::size_t> expected_sizes;
  };
  const Case cases[] = {
      {"no limit reached", 100, 100 * MB, {11}},
      {"note limit", 4, 100 * MB, {4, 4, 3}},
      {"byte limit", 100, 2500, {3, 3, 3, 2}},
  };
  for (const auto& c : cases) {
    // Belongs to one case, because its counters and its flag are used up after a single download.
    HeldBackWriter hold;
    NoteClientWorker worker("t", factory_of([&](const std::string& guid) {
                              hold.fetch(guid);
                              return make_note(guid, 1000);
                            }),
                            hold.preparer(), 16);
    BatchLog log;
    const std::size_t skipped = download_scheduled_notes(
        notes_to_download(HeldBackWriter::NOTES), {}, worker, 1,
        [&](const PreparedNote& p) {
          hold.hold_first_write();
          log.write(p.note.guid);
        },
        THREAD_CHUNK_SIZE, log.batching(c.max_notes, c.max_bytes));
    // The skipped note is n11, whose attempts all fail. It leaves eleven notes for the batches,
    // and their sizes have to add up to that number.
    EXPECT_EQ(skipped, 1u) << c.name;
    EXPECT_EQ(log.committed_sizes(), c.expected_sizes) << c.name;
    EXPECT_EQ(log.committed_notes().size(), 11u) << c.name;
    // Each batch that was opened has to be committed, including the last one, which reaches
    // neither limit.
    EXPECT_EQ(log.dropped, 0) << c.name;
    EXPECT_EQ(worker.memory_manager().memory(), 0) << c.name;
  }
}

// A failure in the middle of a batch aborts the download as before, but only after the
// notes written before it in that batch are committed; a failed commit aborts too.
TEST(DownloadScheduledNotes, FailureInTheMiddleOfABatchKeepsTheNotesWrittenBeforeIt) {
  struct Case {
    const char* name;
    bool rate_limit;    // the service refuses n5
    bool write_fails;   // writing n5 fails
    bool commit_fails;  // every commit fails
  };
  const std::vector<std::string> before_n5{"n0", "n1", "n2", "n3", "n4"};
  const Case cases[] = {
      {"rate limit", true, false, false},
      {"write error", false, true, false},
      {"commit error", false, false, true},
  };
  for (const auto& c : cases) {
    LogCapture logs(LogLevel::INFO);
    HeldBackWriter hold;
    // With the rate limit, n5 is the last note to reach the service: five notes before it plus
    // itself make six fetches. If the default of twelve were kept, the first write would wait
    // forever.
    if (c.rate_limit) hold.expected_fetches = before_n5.size() + 1;
    NoteClientWorker worker("t", factory_of([&](const std::string& guid) -> edam::Note {
                              hold.fetch(guid);
                              if (c.rate_limit && guid == "n5") {
                                // Here the failure comes from a download thread while the notes
                                // before n5 are still waiting to be written. In the other two
                                // cases it arises in the writer or in the commit.
                                throw system_error(edam::EDAMErrorCode::RATE_LIMIT_REACHED, "");
                              }
                              return make_note(guid, 1000);
                            }),
                            hold.preparer(), 16);
    BatchLog log;
    if (c.commit_fails) log.fail_commits();
    std::vector<std::string> written;
    try {
      download_scheduled_notes(
          notes_to_download(HeldBackWriter::NOTES), {}, worker, 1,
          [&](const PreparedNote& p) {
            hold.hold_first_write();
            // Thrown before the note is logged or added to the list, so neither record contains n5
            // and the two can be compared with each other.
            if (c.write_fails && p.note.guid == "n5") throw std::runtime_error("record refused");
            log.write(p.note.guid);
            written.push_back(p.note.guid);
          },
          THREAD_CHUNK_SIZE, log.batching(100, 100 * MB));
      ADD_FAILURE() << c.name << ": no abort";
    } catch (const edam::EDAMSystemException&) {
      EXPECT_TRUE(c.rate_limit) << c.name;
    } catch (const std::runtime_error& e) {
      // Both failures are runtime errors, so the message tells them apart and shows that the first
      // cause is reported and not a later one.
      EXPECT_STREQ(e.what(), c.write_fails ? "record refused" : "disk full") << c.name;
    }
    // Notes are written as they complete on several threads, in no fixed order; those of the
    // interrupted batch are committed unless the commit itself fails.
    std::sort(written.begin(), written.end());
    // What counts is the commit, not the call of the writer: after a failed commit nothing is
    // kept, although several notes had been handed to the writer by then.
    EXPECT_EQ(log.committed_notes().size(), c.commit_fails ? 0 : written.size()) << c.name;
    if (!c.commit_fails) {
      std::vector<std::string> committed = log.committed_notes();
      std::sort(committed.begin(), committed.end());
      EXPECT_EQ(committed, written) << c.name;
    }
    // A rate limit lets every note fetched before it be written first.
    if (c.rate_limit) EXPECT_EQ(written, before_n5);
    // Uses a binary search, which relies on the sorting above.
    if (!c.commit_fails) EXPECT_FALSE(std::binary_search(written.begin(), written.end(), "n5")) << c.name;
    // The notes before n5 were all in the batch that the failure interrupted.
    EXPECT_LE(log.committed.size(), 1u) << c.name;
    // A failing commit loses exactly one batch. With the other failures the interrupted batch is
    // committed before the error goes on, so none is dropped.
    EXPECT_EQ(log.dropped, c.commit_fails ? 1 : 0) << c.name;
    EXPECT_TRUE(worker.is_stopped()) << c.name;
    EXPECT_TRUE(logs.has(LogLevel::WARNING, "Aborting, please wait...")) << c.name;
  }
}

TEST(DownloadScheduledNotes, CtrlCAbortsAndRestoresHandler) {
  struct sigaction before {};
  // A null pointer for the new action changes nothing and just reads the current handler, which is
  // compared at the end.
  sigaction(SIGINT, nullptr, &before);
  std::optional<InterruptStop> interrupts(std::in_place);  // Ctrl+C as the command line handles it
  // Both objects are held in optionals so that they can be ended in a chosen order before the last
  // check. The scope carries a context bound to the interrupt object and therefore has to end
  // first.
  std::optional<CommandScope> scope(std::in_place, interrupts->bind(CommandContext{}));
  std::atomic<int> fetches{0};
  NoteClientWorker worker("t", factory_of([&](const std::string& guid) {
                            // Raises a real SIGINT for the whole process in the middle of the
                            // second fetch, so the path from signal handler to driver is covered
                            // and not just a flag.
                            if (++fetches == 2) kill(getpid(), SIGINT);
                            std::this_thread::sleep_for(5ms);
                            return make_note(guid, 1);
                          }),
                          no_preparation, 16);
  EXPECT_THROW(download_scheduled_notes(notes_to_download(50), {}, worker, 1, [](const PreparedNote&) {}),
               DownloadInterruptedError);
  // The signal came at the second fetch, so most of the fifty notes must never have been
  // requested.
  EXPECT_LT(fetches, 50);
  scope.reset();
  interrupts.reset();
  struct sigaction after {};
  sigaction(SIGINT, nullptr, &after);
  // Once the interrupt object is gone, the process has to react to Ctrl+C as it did before the
  // download.
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}


// A worker that meets the rate limit stops the others at once: while the writer is still
// busy with earlier notes, no queued call reaches the rate-limited service.
TEST(DownloadScheduledNotes, RateLimitStopsQueuedCallsWhileTheWriterLags) {
  std::atomic<int> fetches{0};
  NoteClientWorker worker("t", factory_of([&](const std::string& guid) -> edam::Note {
                            // Fetches 1 to 3 succeed and the fourth is refused. Calls after the
                            // fourth would be refused as well and would raise the count checked
                            // below.
                            if (++fetches > 3) throw system_error(edam::EDAMErrorCode::RATE_LIMIT_REACHED, "");
                            return make_note(guid, 1);
                          }),
                          no_preparation, 16);
  int writes = 0;
  const auto slow_writer = [&](const PreparedNote&) {
    // Three writes of 30 ms take far longer than the fetches. If stopping were left to the
    // writer's thread, queued calls would go out in the meantime.
    std::this_thread::sleep_for(30ms);
    ++writes;
  };
  EXPECT_THROW(download_scheduled_notes(notes_to_download(50), {}, worker, 1, slow_writer), edam::EDAMSystemException);
  // The three notes fetched before the limit are written first. The fourth fetch is the refused
  // one, and nothing follows it.
  EXPECT_EQ(writes, 3);
  EXPECT_EQ(fetches, 4);
}

// A download thread waiting to retry a call ends its wait as soon as the download is
// given up: giving up never waits out a retry's delay (up to a minute each).
TEST(DownloadScheduledNotes, ARetryWaitEndsWhenTheDownloadIsGivenUp) {
  // Ensures that n0 has begun before the other call ends the download; otherwise n0 might be
  // stopped before it ever sleeps, and the test would show nothing.
  std::atomic<bool> waiting{false};
  NoteClientWorker worker("t", factory_of([&](const std::string& guid) -> edam::Note {
                            if (guid == "n0") {
                              waiting = true;
                              // An hour of waiting would exceed the bound checked below by far, so
                              // the test passes only if the sleep ends early when the worker is
                              // stopped.
                              real_sleep(3600);  // as RetryPolicy waits between two attempts
                              return make_note(guid, 1);
                            }
                            while (!waiting) std::this_thread::sleep_for(1ms);
                            auto e = system_error(edam::EDAMErrorCode::RATE_LIMIT_REACHED, "");
                            e.__set_rateLimitDuration(300);
                            throw e;
                          }),
                          no_preparation, 16);
  const auto start = std::chrono::steady_clock::now();
  // Two threads are needed: one sits in the long wait while the other meets the rate limit.
  EXPECT_THROW(download_scheduled_notes(notes_to_download(2), {}, worker, 2, [](const PreparedNote&) {}),
               edam::EDAMSystemException);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
}

// A stop request of the command (no signal involved) aborts the download the same way,
// and the workers log in the command's context.
TEST(DownloadScheduledNotes, StopRequestAbortsAndWorkersLogInTheCommandContext) {
  LogCapture logs(LogLevel::DEBUG);
  std::stop_source source;
  CommandContext context;
  context.stop = source.get_token();
  context.task_name = "sync-task";
  // The scope puts the context in force on this thread. The threads started by the download have
  // to take it over, since otherwise they would neither see the stop request nor log under the
  // task name.
  const CommandScope scope(context);
  std::atomic<int> fetches{0};
  NoteClientWorker worker("t", factory_of([&](const std::string& guid) {
                            // Requests the stop from a download thread, so it arrives while the
                            // driver is waiting or writing and not between two downloads.
                            if (++fetches == 2) source.request_stop();
                            std::this_thread::sleep_for(5ms);
                            return make_note(guid, 1);
                          }),
                          no_preparation, 16);
  EXPECT_THROW(download_scheduled_notes(notes_to_download(50), {}, worker, 2, [](const PreparedNote&) {}),
               DownloadInterruptedError);
  EXPECT_LT(fetches, 50);
  EXPECT_TRUE(worker.is_stopped());
  EXPECT_TRUE(logs.has(LogLevel::WARNING, "Aborting, please wait..."));
  std::size_t worker_records = 0;
  for (const LogRecord& record : logs.records()) {
    // Applies to the records of all threads; one record without the task name would show a thread
    // that runs outside the command's context.
    EXPECT_EQ(record.task_name, "sync-task") << record.message;
    if (record.message.starts_with("Memory consumed")) ++worker_records;
  }
  // The memory reports serve as the sign that workers have logged at all. Without them the loop
  // above could pass on the driver's records alone. They have the level DEBUG, hence the threshold
  // of the capture.
  EXPECT_GT(worker_records, 0u);
}

// Notes that arrive faster than they are written must not hide a stop request: the
// download ends at the next note, not when the writer has caught up.
TEST(DownloadScheduledNotes, StopRequestWhileTheWriterLagsEndsAtTheNextNote) {
  std::stop_source source;
  CommandContext context;
  context.stop = source.get_token();
  const CommandScope scope(context);
  NoteClientWorker worker("t", factory_of([](const std::string& guid) { return make_note(guid, 1); }), no_preparation,
                          16);
  int writes = 0;
  const auto slow_writer = [&](const PreparedNote&) {
    std::this_thread::sleep_for(20ms);
    // The stop comes from within the second write, when the fast fetches have probably left many
    // notes ready for the writer.
    if (++writes == 2) source.request_stop();
  };
  EXPECT_THROW(download_scheduled_notes(notes_to_download(50), {}, worker, 4, slow_writer), DownloadInterruptedError);
  // The write in progress ends normally, but no third one begins, although the remaining notes
  // would keep the writer supplied.
  EXPECT_EQ(writes, 2);
  EXPECT_TRUE(worker.is_stopped());
}

}  // namespace
}  // namespace varnholt
