/*
 * Keeps planned items in a queue, lets a submit cursor run through them ahead of the writer, and
 * hands their notes to an ordered pool. Results carry no identity of their own; they belong to
 * notes by order alone, so each submitted note has to be drawn from the pool once, in turn, even
 * when the writer drops its item. Taking a note or moving on frees room, which fill uses to submit
 * and plan further.
 */
#include "varnholt/export/export_feed.h"

#include <algorithm>
#include <utility>

#include "varnholt/common/host.h"

namespace varnholt {
namespace {

// Notes handed to the pool per worker: one being formatted, one waiting.
constexpr std::size_t NOTES_IN_FLIGHT_PER_WORKER = 2;
// How many notes the plan may run ahead of the writer (headers and listings only).
constexpr std::size_t MIN_LOOKAHEAD_NOTES = 64;

unsigned worker_count(unsigned threads) {
  return threads > 0 ? threads : static_cast<unsigned>(processor_cores());
}

}  // namespace

std::vector<Task> get_note_tasks(SqliteStorage& storage, const std::string& note_guid) {
  std::vector<Task> tasks;
  storage.tasks().iter_tasks(note_guid, [&](Task&& task) { tasks.push_back(std::move(task)); });
  std::stable_sort(tasks.begin(), tasks.end(), [](const Task& a, const Task& b) {
    // Two tasks without a weight compare as equal, so the stable sort keeps their order: weights
    // none, "b", "a" become "a", "b", none.
    if (!a.sortWeight || !b.sortWeight) return a.sortWeight.has_value() && !b.sortWeight.has_value();
    return *a.sortWeight < *b.sortWeight;
  });
  for (Task& task : tasks) {
    storage.reminders().iter_reminders(task.taskId,
                                       [&](Reminder&& reminder) { task.reminders.push_back(std::move(reminder)); });
  }
  return tasks;
}

ExportFeed::ExportFeed(SqliteStorage& storage, ExportPlan& plan, NoteJobSettings settings, unsigned threads,
                       SkipForecast expect_skip, std::uint64_t record_bytes)
    : _storage(storage),
      _plan(plan),
      _settings(std::move(settings)),
      _expect_skip(std::move(expect_skip)),
      _record_bytes(record_bytes),
      _pool(worker_count(threads), worker_count(threads) * NOTES_IN_FLIGHT_PER_WORKER) {}

const PlanItem* ExportFeed::next() {
  if (_has_current) {
    Ahead& current = _ahead.front();
    _untaken_notes -= current.item.notes.size() - current.taken;
    // Draws and discards the results nobody took, or the next item would receive them. With 5
    // notes, 4 submitted and 2 taken, two results are drawn. Their jobs also refer to this item,
    // so they must end before it is popped.
    for (; current.taken < current.submitted; ++current.taken) take_from_pool(current.item.notes[current.taken]);
    _ahead.pop_front();
    // Popping shifts the indexes by one. A cursor still in the dropped item now points at the next
    // one and starts at its first note.
    if (_submit_item > 0) {
      --_submit_item;
    } else {
      _submit_note = 0;
    }
    _has_current = false;
  }
  while (_ahead.empty() && plan_one()) {
  }
  if (_ahead.empty()) return nullptr;
  _has_current = true;
  fill();
  return &_ahead.front().item;
}

FormattedNote ExportFeed::take_note() {
  Ahead& current = _ahead.front();
  const PlannedNote& note = current.item.notes.at(current.taken);
  const std::size_t index = current.taken++;
  --_untaken_notes;
  // If this note was not submitted yet and its batch is not to be skipped, all earlier results are
  // taken, so the pool is empty and the byte limit cannot hold it back.
  fill();  // makes sure this note is under way unless its batch was expected to be skipped
  if (index < current.submitted) return take_from_pool(note);
  return make_job(note, current.item)();
}

FormattedNote ExportFeed::take_from_pool(const PlannedNote& note) {
  _bytes_in_flight -= static_cast<std::uint64_t>(note.ref.record_size);
  return _pool.take();
}

bool ExportFeed::plan_one() {
  if (_plan_done) return false;
  std::optional<PlanItem> item = _plan.next();
  if (!item) {
    _plan_done = true;
    return false;
  }
  Ahead ahead{std::move(*item)};
  ahead.skip_expected = ahead.item.kind == PlanItem::Kind::batch && _expect_skip && _expect_skip(ahead.item);
  _untaken_notes += ahead.item.notes.size();
  _ahead.push_back(std::move(ahead));
  return true;
}

void ExportFeed::fill() {
  while (!_pool.full()) {
    const PlannedNote* note = next_to_submit();
    if (note == nullptr) return;
    const auto bytes = static_cast<std::uint64_t>(note->ref.record_size);
    // With nothing in flight a note of any size passes. Under a limit of 64 MiB, a 30 MiB note
    // waits while 40 MiB are under way.
    if (_bytes_in_flight > 0 && _bytes_in_flight + bytes > _record_bytes) return;
    _bytes_in_flight += bytes;
    Ahead& ahead = _ahead[_submit_item];
    _pool.submit(make_job(*note, ahead.item));
    ++ahead.submitted;
    ++_submit_note;
  }
}

const PlannedNote* ExportFeed::next_to_submit() {
  const std::size_t lookahead = std::max(MIN_LOOKAHEAD_NOTES, 2 * _pool.capacity());
  while (true) {
    if (_submit_item == _ahead.size()) {
      // The limit is tested before planning, so the last planned item may exceed it. A pool
      // capacity of 40 gives a lookahead of 80 notes, 16 gives 64.
      if (_untaken_notes >= lookahead || !plan_one()) return nullptr;
      continue;
    }
    const Ahead& ahead = _ahead[_submit_item];
    if (!ahead.skip_expected && _submit_note < ahead.item.notes.size()) return &ahead.item.notes[_submit_note];
    ++_submit_item;
    _submit_note = 0;
  }
}

OrderedPool<FormattedNote>::Job ExportFeed::make_job(const PlannedNote& note, const PlanItem& item) {
  // Read here, not in the job, so the workers do not touch the storage. A missing record still
  // makes a job, which keeps results and notes in step.
  std::optional<StoredNoteBytes> record = read_note_bytes(_storage, note);
  std::vector<Task> tasks = record ? get_note_tasks(_storage, note.ref.guid) : std::vector<Task>{};
  // The item is captured by reference; this holds because a deque does not move its other elements
  // on push_back or pop_front.
  return [this, &item, record = std::move(record), tasks = std::move(tasks)]() mutable {
    return format_stored_note(std::move(record), std::move(tasks), item.notebook_name, item.stack, _settings);
  };
}

}  // namespace varnholt
