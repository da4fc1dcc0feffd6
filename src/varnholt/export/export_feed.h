#pragma once
// The export plan run ahead of the writer: items are planned a little ahead, and the
// notes that will be written are read from the database (on the writer's thread) and
// decoded and formatted on a pool of threads meanwhile, so that the writer receives them
// ready and in order while every core works. A fixed number of notes, and of their
// record bytes, is in flight at most, so memory follows the largest note, not the
// largest notebook.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

#include "varnholt/export/export_plan.h"
#include "varnholt/export/note_export_job.h"
#include "varnholt/export/ordered_pool.h"
#include "varnholt/storage/note_storage.h"

namespace varnholt {

// The tasks of a note in ENEX order: by sortWeight in code-point order (tasks without one
// last, in the store's order), each with its reminders in the store's order.
std::vector<Task> get_note_tasks(SqliteStorage& storage, const std::string& note_guid);

class ExportFeed {
 public:
  // Whether the writer is expected to skip a batch item, so that its notes need not be
  // formatted ahead; asked once per batch, when it is planned, on the writer's thread.
  using SkipForecast = std::function<bool(const PlanItem&)>;

  // Compressed record bytes that may be under way at once, beyond a single note.
  static constexpr std::uint64_t RECORD_BYTES_IN_FLIGHT = 64ULL * 1024 * 1024;

  // `storage` and `plan` must outlive the feed, which is used on one thread. `threads`
  // workers (0: one per core) format the notes with `settings`; two notes per worker are
  // under way at most, and no more than `record_bytes` of records unless a single note
  // is larger.
  ExportFeed(SqliteStorage& storage, ExportPlan& plan, NoteJobSettings settings, unsigned threads,
             SkipForecast expect_skip, std::uint64_t record_bytes = RECORD_BYTES_IN_FLIGHT);
  // Stops the workers (the notes under way are finished and dropped).
  ~ExportFeed() = default;
  ExportFeed(const ExportFeed&) = delete;
  ExportFeed& operator=(const ExportFeed&) = delete;

  // The next item of the plan, valid until the next call; null after the last one.
  // Notes of the previous item that were not taken are dropped.
  const PlanItem* next();
  // The next note of the current item, formatted; the caller takes the notes in order
  // and at most once each. A note not formatted ahead (its batch was expected to be
  // skipped) is formatted here.
  FormattedNote take_note();

 private:
  struct Ahead {
    PlanItem item;
    bool skip_expected = false;
    std::size_t submitted = 0;  // notes handed to the pool, from the first on
    std::size_t taken = 0;
  };

  // Plans one more item; false when the plan is done.
  bool plan_one();
  // Hands notes to the pool until it is full, the record bytes are used up or the
  // lookahead is.
  void fill();
  // Takes the pool's oldest result, the note `note` of the current item.
  FormattedNote take_from_pool(const PlannedNote& note);
  // The note at the submit cursor, moving the cursor past notes that are not to be
  // submitted; null when planning has to go further first.
  const PlannedNote* next_to_submit();
  OrderedPool<FormattedNote>::Job make_job(const PlannedNote& note, const PlanItem& item);

  SqliteStorage& _storage;
  ExportPlan& _plan;
  const NoteJobSettings _settings;
  const SkipForecast _expect_skip;
  bool _plan_done = false;
  // Planned items, the current one first once next() has handed it out.
  std::deque<Ahead> _ahead;
  bool _has_current = false;
  // Notes of the planned items that the writer has not taken yet.
  std::size_t _untaken_notes = 0;
  // The next note to hand to the pool: item index into _ahead and note index.
  std::size_t _submit_item = 0;
  std::size_t _submit_note = 0;
  const std::uint64_t _record_bytes;
  // Record bytes of the notes handed to the pool and not taken yet.
  std::uint64_t _bytes_in_flight = 0;
  // Last: stopped first, before the items its jobs refer to go.
  OrderedPool<FormattedNote> _pool;
};

}  // namespace varnholt
