/*
 * Checks that ExportFeed hands out formatted notes in plan order, however many threads prepare
 * them. The caller walks the plan with next() until it gives null and, for a batch item, calls
 * take_note() once per planned note; a batch may also be left untaken. The tests run on a small
 * SQLite database filled by the fixture and compare the GUIDs taken with the expected sequence.
 * Further cases cover wrong skip forecasts, deleted notes with a damaged record, and the byte
 * limit on notes under way.
 */
#include "varnholt/export/export_feed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "../support/resource_fixtures.h"
#include "../support/storage_fixtures.h"
#include "varnholt/export/note_formatter.h"

namespace varnholt {
namespace {

using testing::make_database;
using testing::make_note;
using testing::TempDir;

// Three notebooks of five notes each (plus one task on the first note), exported by notebook.
class ExportFeedTest : public ::testing::Test {
 protected:
  // Gives GUIDs such as "nb1-n3" for the fourth note of "Book 1", the pattern that guids_of
  // rebuilds.
  void SetUp() override {
    for (int n = 0; n < 3; ++n) {
      const std::string guid = "nb" + std::to_string(n);
      _storage.notebooks().add_notebooks({testing::make_notebook(guid, "Book " + std::to_string(n))});
      for (int i = 0; i < 5; ++i) {
        _storage.notes().add_note(make_note(guid + "-n" + std::to_string(i), "Note " + std::to_string(i), guid));
      }
    }
    Task task;
    task.taskId = "task-1";
    // Ties the task to the very first note, so the element comparison in take_all also covers a
    // note with tasks.
    task.parentId = "nb0-n0";
    task.label = "Call back";
    _storage.tasks().add_task(task);
  }

  // Walks the whole plan, taking the notes of every batch whose index is not in `untaken`;
  // gives the GUIDs taken, and checks every element against a formatter run here.
  std::vector<std::string> take_all(unsigned threads, const ExportFeed::SkipForecast& forecast,
                                    const std::vector<int>& untaken = {}) {
    ExportPlan plan(_storage, {.active = true});
    ExportFeed feed(_storage, plan, {}, threads, forecast);
    std::vector<std::string> taken;
    // Counts batch items only. Starting at -1, the increment in the search below makes the first
    // batch 0; other kinds of item leave the loop body earlier and do not shift the numbering.
    int batch = -1;
    while (const PlanItem* item = feed.next()) {
      if (item->kind != PlanItem::Kind::batch) continue;
      if (std::find(untaken.begin(), untaken.end(), ++batch) != untaken.end()) continue;
      for (const PlannedNote& planned : item->notes) {
        // take_note() is not told which note is wanted, so it must be called exactly once for each
        // planned note, ahead of any early continue. The GUID check below would reveal a slip.
        const FormattedNote formatted = feed.take_note();
        EXPECT_FALSE(formatted.failure);
        if (!formatted.note) {
          // A fatal ASSERT needs a function returning void, so this helper records the failure and
          // moves on before the note is dereferenced.
          ADD_FAILURE() << "no note for " << planned.ref.guid;
          continue;
        }
        EXPECT_EQ(formatted.note->guid, planned.ref.guid);
        EXPECT_TRUE(formatted.passes_filter);
        EXPECT_EQ(formatted.element, NoteFormatter().format_note(*formatted.note, item->notebook_name,
                                                                 get_note_tasks(_storage, planned.ref.guid)));
        taken.push_back(formatted.note->guid);
      }
    }
    return taken;
  }

  static std::vector<std::string> guids_of(const std::vector<int>& notebooks) {
    std::vector<std::string> guids;
    for (int n : notebooks) {
      for (int i = 0; i < 5; ++i) guids.push_back("nb" + std::to_string(n) + "-n" + std::to_string(i));
    }
    return guids;
  }

  // Declared before the storage and therefore destroyed after it, so the directory object outlives
  // the database opened inside it.
  TempDir _dir;
  SqliteStorage _storage = make_database(_dir / "db");
};

TEST_F(ExportFeedTest, NotesComeFormattedInPlanOrderWithAnyNumberOfThreads) {
  for (const unsigned threads : {1u, 2u, 5u}) {
    EXPECT_EQ(take_all(threads, {}), guids_of({0, 1, 2})) << threads;
  }
}

// The forecast is only a hint: a wrong one must not change which notes come out or their order.
// One case misjudges the middle batch, the other all three.
TEST_F(ExportFeedTest, NotesOfABatchExpectedToBeSkippedAreFormattedWhenTakenAfterAll) {
  const auto skip_middle = [](const PlanItem& item) { return item.notebook_name == "Book 1"; };
  EXPECT_EQ(take_all(2, skip_middle), guids_of({0, 1, 2}));
  const auto skip_all = [](const PlanItem&) { return true; };
  EXPECT_EQ(take_all(3, skip_all), guids_of({0, 1, 2}));
}

// Covers a gap in the middle, then gaps at both ends with a single thread.
TEST_F(ExportFeedTest, NotesLeftUntakenAreDroppedWithoutDisturbingTheNextBatch) {
  EXPECT_EQ(take_all(2, {}, {1}), guids_of({0, 2}));
  EXPECT_EQ(take_all(1, {}, {0, 2}), guids_of({1}));
}

// The raw MD5 of `bytes`, as a resource's bodyHash holds it.
std::string feed_md5_bytes(const std::string& bytes) {
  const std::string hex = md5_hex(bytes);
  std::string raw;
  // Each pair of hex digits becomes one byte, "5d" giving 0x5d, so the 32 digits of an MD5 shrink
  // to 16 raw bytes.
  for (std::size_t i = 0; i < hex.size(); i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return raw;
}

// A note the service deleted comes from its kept version, its attachment body put back;
// a version whose body is damaged comes as a failure, as a corrupt current note does.
TEST_F(ExportFeedTest, DeletedNotesComeWholeFromTheirKeptVersions) {
  const std::string body = "attachment body of the deleted note";
  evernote::edam::Note kept = make_note("gone", "Gone", "nb0");
  kept.__set_resources({testing::make_resource(body, "application/pdf", "a.pdf", feed_md5_bytes(body))});
  _storage.notes().add_note(kept);
  _storage.notes().add_note(make_note("damaged", "Damaged", "nb1"));
  _storage.notes().expunge_notes({"gone", "damaged"});
  // Runs after the expunge, so it overwrites the record in the kept version with five bytes that
  // cannot be read as a note.
  testing::run_sql(_dir / "db", "UPDATE note_history SET raw_note = X'0011223344' WHERE guid = 'damaged'");
  ExportPlan plan(_storage, {.active = false, .deleted = true});
  ExportFeed feed(_storage, plan, {}, 2, {});
  std::vector<std::string> outcomes;
  while (const PlanItem* item = feed.next()) {
    if (item->kind != PlanItem::Kind::batch) continue;
    // The two notes came from different notebooks, yet deleted notes are all exported under this
    // one name.
    EXPECT_EQ(item->notebook_name, DELETED_NAME);
    for (const PlannedNote& planned : item->notes) {
      const FormattedNote formatted = feed.take_note();
      // Recorded before the check for a missing note, so that the failed one is counted as well.
      outcomes.push_back(planned.ref.guid + (formatted.failure ? " failed" : " ok"));
      if (!formatted.note) continue;
      ASSERT_EQ(formatted.note->resources.size(), 1u);
      EXPECT_EQ(formatted.note->resources[0].data.body, body);
      EXPECT_EQ(formatted.element,
                NoteFormatter().format_note(*formatted.note, DELETED_NAME, get_note_tasks(_storage, "gone")));
    }
  }
  // "gone" was in "Book 0" and "damaged" in "Book 1"; ordering by GUID would have put "damaged"
  // first.
  EXPECT_EQ(outcomes, (std::vector<std::string>{"gone ok", "damaged failed"}));  // by notebook name
}

// Prepares a part per note that counts how many are alive at once.
class LiveParts : public SideExporter {
 public:
  struct Part : PreparedSideNote {
    explicit Part(std::atomic<int>& alive, std::atomic<int>& most) : _alive(alive) {
      const int now = ++_alive;
      // Raises the maximum without a lock. When another thread changes it first, the failed
      // exchange reloads `seen` and the test runs again: with now = 2 and a stored 1 it writes 2,
      // but it stops if 3 has appeared meanwhile.
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
    }
    ~Part() override { --_alive; }
    // Refers to the exporter's own counter, so the exporter must outlive every part it prepared.
    std::atomic<int>& _alive;
  };
  std::unique_ptr<PreparedSideNote> prepare(const evernote::edam::Note&, const std::string&,
                                            const std::optional<std::string>&,
                                            const std::vector<Task>&) const override {
    return std::make_unique<Part>(alive, most);
  }
  void export_note(const evernote::edam::Note&, const std::string&, const std::optional<std::string>&) override {}
  std::string summary() const override { return ""; }
  // Mutable because prepare() is const, and atomic because parts may be created and destroyed on
  // different threads.
  mutable std::atomic<int> alive{0};
  mutable std::atomic<int> most{0};
};

TEST_F(ExportFeedTest, RecordBytesBoundTheNotesUnderWayButOneAlwaysGoes) {
  SideExporters side;
  side.html = std::make_unique<LiveParts>();
  // A borrowed view of the counters; `side` keeps ownership and is declared before the feed, so it
  // is destroyed after it.
  const auto* parts = static_cast<const LiveParts*>(side.html.get());
  NoteJobSettings settings;
  settings.side_exporters = &side;
  ExportPlan plan(_storage, {.active = true});
  // Every record is larger than one byte: one note at a time, on four workers.
  ExportFeed feed(_storage, plan, settings, 4, {}, 1);
  std::vector<std::string> taken;
  while (const PlanItem* item = feed.next()) {
    // The kind is tested in the loop condition, so an item that is not a batch takes no notes.
    for (std::size_t i = 0; item->kind == PlanItem::Kind::batch && i < item->notes.size(); ++i) {
      // Lives for one iteration, so its prepared part is released before the next note is taken.
      const FormattedNote formatted = feed.take_note();
      ASSERT_TRUE(formatted.note);
      EXPECT_NE(formatted.prepared[2], nullptr);  // the HTML exporter's part
      EXPECT_EQ(formatted.prepared[0], nullptr);  // no attachment exporter
      taken.push_back(formatted.note->guid);
    }
  }
  EXPECT_EQ(taken, guids_of({0, 1, 2}));
  // Two notes prepared at the same time would raise this to 2; exactly 1 also shows that the
  // exporter was really used.
  EXPECT_EQ(parts->most.load(), 1);
}

}  // namespace
}  // namespace varnholt
