/*
 * Runs one installed sync function from two jobs, a recurring one and a one-shot one, kept apart
 * by fixed ids. The owner installs the function first, because enabling a schedule or queueing a
 * run is refused without it. Both jobs end in run_sync_with_callback, which turns a normal return
 * or an exception into a success flag and message for the callback. Job events take a separate
 * path through the listener: they fill the last-run and last-missed fields that get_status
 * reports, and a missed automatic run leads back to run_sync_now. _mutex guards the function
 * pointer and those fields, and is released before any call into the job scheduler.
 */
#include "varnholt/desktop/scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <utility>

#include "varnholt/common/ascii_util.h"
#include "varnholt/common/log_util.h"
#include "varnholt/desktop/cron_trigger.h"

namespace varnholt {
namespace {

using namespace std::chrono_literals;

const Logger& logger() { return get_logger("scheduler"); }

// Must agree with the "6h" that parse_interval writes into its warning.
const std::chrono::hours FALLBACK_INTERVAL{6};
// Ten years: a longer count is a typing error, and it keeps every time in range.
constexpr long long MAX_INTERVAL_HOURS = 24LL * 3650;

std::string trim_lower(std::string_view text) { return to_lower_ascii(trim_ascii_space(text)); }

// The whole count before the unit letter of `text`, from 1 to `max_count`.
long long read_count(const std::string& text, long long max_count) {
  // The caller has already matched the unit letter, so the text is not empty and size() - 1 cannot
  // wrap around.
  std::string_view number(text.data(), text.size() - 1);
  const std::string trimmed = trim_lower(number);
  std::string_view digits = trimmed;
  // from_chars accepts a minus sign but no plus sign, so "+6h" needs this step to read as 6.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  long long count = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  // The whole text must be used up: "6.5h" stops at the point and fails here. A number too large
  // for long long uses up all its digits, so it gets past this test and receives the range message
  // below.
  if (digits.empty() || end != digits.data() + digits.size() || error == std::errc::invalid_argument) {
    throw InvalidIntervalError(fmt::format("Invalid interval '{}': '{}' is not a whole number", text, trimmed));
  }
  // "-3h" and "0h" parse as whole numbers and are refused here.
  if (error == std::errc::result_out_of_range || count < 1 || count > max_count) {
    throw InvalidIntervalError(
        fmt::format("Invalid interval '{}': the count must be from 1 to {}", text, max_count));
  }
  return count;
}

// Rethrowing is how the type behind an exception_ptr is found. The pointer must not be null; the
// callers pass std::current_exception() from inside a handler.
std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "Unknown error";
  }
}

nlohmann::ordered_json json_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json failure_result(const std::string& error) {
  return {{"ok", false}, {"error", error}};
}

}  // namespace

// Members are initialised in declaration order, so _clock is set before the offset and the job
// scheduler use it. The offset is read once, so a later clock change does not move crontab and
// daily runs, whereas format_run_time asks for the offset anew.
SchedulerManager::SchedulerManager(SyncCompleteCallback on_sync_complete, std::shared_ptr<Clock> clock)
    : _on_sync_complete(std::move(on_sync_complete)),
      _clock(std::move(clock)),
      _scheduler_utc_offset(_clock ? _clock->local_utc_offset() : std::chrono::seconds{0}),
      _scheduler(_clock) {
  _scheduler.add_listener([this](const JobEvent& event) { handle_job_event(event); });
}

void SchedulerManager::start() {
  if (_scheduler.start()) logger().info("Scheduler started");
}

void SchedulerManager::shutdown() {
  if (_scheduler.shutdown()) logger().info("Scheduler shutdown");
}

bool SchedulerManager::running() const { return _scheduler.running(); }

void SchedulerManager::set_sync_function(SyncFunction sync_function) {
  // An empty function is stored as a null pointer, so users need to test just the pointer.
  auto stored = sync_function ? std::make_shared<const SyncFunction>(std::move(sync_function)) : nullptr;
  std::lock_guard lock(_mutex);
  _sync_function = std::move(stored);
}

// Hands out a shared copy, so a caller can run the function without holding _mutex and a
// replacement meanwhile cannot destroy it.
std::shared_ptr<const SyncFunction> SchedulerManager::sync_function() const {
  std::lock_guard lock(_mutex);
  return _sync_function;
}

std::optional<std::string> SchedulerManager::format_run_time(std::optional<TimePoint> at) const {
  if (!at) return std::nullopt;
  return format_local_iso8601(*at, _clock->local_utc_offset());
}

nlohmann::ordered_json SchedulerManager::enable_auto_sync(const std::string& interval, bool run_on_startup) {
  if (!sync_function()) return failure_result("Sync function not set");
  try {
    // The old job goes before the new text is parsed: an interval such as "0h" throws afterwards,
    // and the answer is a failure with no automatic job left.
    remove_automatic_job();
    JobOptions options;
    options.replace_existing = true;
    options.coalesce = true;
    options.misfire_grace_time = std::chrono::seconds{DEFAULT_MISFIRE_GRACE_SECONDS};
    options.max_instances = 1;
    _scheduler.add_job(AUTO_SYNC_JOB_ID, "Automatic Sync", [this] { run_automatic_sync_with_callback(); },
                       parse_interval(interval), options);
    start();
    // run_sync_now logs its own errors and does not throw, so a startup run that cannot be queued
    // does not undo the schedule.
    if (run_on_startup) run_sync_now();
    const auto next_run_time = format_run_time(next_automatic_run());
    logger().info("Automatic sync enabled with interval: " + interval +
                  ", next automatic run: " + next_run_time.value_or("None"));
    return {{"ok", true}, {"enabled", true}, {"interval", interval}, {"next_run_time", json_or_null(next_run_time)}};
  } catch (...) {
    logger().error("Failed to enable auto sync", std::current_exception());
    return failure_result(failure_text(std::current_exception()));
  }
}

nlohmann::ordered_json SchedulerManager::disable_auto_sync() {
  try {
    remove_automatic_job();
    return {{"ok", true}, {"enabled", false}};
  } catch (...) {
    logger().error("Failed to disable auto sync", std::current_exception());
    return failure_result(failure_text(std::current_exception()));
  }
}

void SchedulerManager::remove_automatic_job() {
  if (_scheduler.remove_job(AUTO_SYNC_JOB_ID)) logger().info("Auto sync disabled");
}

std::optional<TimePoint> SchedulerManager::next_automatic_run() const {
  const auto job = _scheduler.get_job(AUTO_SYNC_JOB_ID);
  return job ? job->next_run_time : std::nullopt;
}

nlohmann::ordered_json SchedulerManager::get_status() const {
  const auto job = _scheduler.get_job(AUTO_SYNC_JOB_ID);
  // Without the job the last run is reported as null even if one was recorded, and the keys for
  // missed runs are absent.
  if (!job) return {{"ok", true}, {"enabled", false}, {"next_run_time", nullptr}, {"last_run_time", nullptr}};
  const auto next_run_time = format_run_time(job->next_run_time);
  // Taken after the job lookup, so _mutex is not held while the job scheduler works.
  std::lock_guard lock(_mutex);
  return {{"ok", true},
          {"enabled", true},
          {"next_run_time", json_or_null(next_run_time)},
          {"last_run_time", json_or_null(_last_run_time)},
          {"last_missed_time", json_or_null(_last_missed_time)},
          {"last_missed_message", json_or_null(_last_missed_message)}};
}

void SchedulerManager::run_sync_now() {
  if (!sync_function()) {
    logger().warning("Cannot run sync: sync function not set");
    return;
  }
  try {
    // A one-shot run needs no schedule: this starts a stopped scheduler for it.
    start();
    const TimePoint run_at = _clock->now();
    JobOptions options;
    options.replace_existing = true;
    _scheduler.add_job(MANUAL_SYNC_JOB_ID, "Manual Sync Now", [this] { run_manual_sync_with_callback(); },
                       std::make_unique<RunOnceTrigger>(run_at), options);
    logger().info("Manual sync queued: run_at=" + format_run_time(run_at).value_or("None") +
                  ", next_automatic_run=" + format_run_time(next_automatic_run()).value_or("None"));
  } catch (...) {
    logger().error("Failed to queue manual sync", std::current_exception());
  }
}

void SchedulerManager::handle_job_event(const JobEvent& event) {
  const auto run_time = format_run_time(event.scheduled_run_time);
  // Executed and failed runs of both jobs count as the last run, under their scheduled time, not
  // the time they ended.
  if (event.kind != JobEventKind::MISSED) {
    std::lock_guard lock(_mutex);
    _last_run_time = run_time;
    return;
  }
  const std::string message = "Scheduled sync at " + run_time.value_or("None") + " was missed and skipped";
  {
    // The block ends the lock early: sync_function() and run_sync_now() below take the same
    // non-recursive mutex and would deadlock.
    std::lock_guard lock(_mutex);
    _last_missed_time = run_time;
    _last_missed_message = message;
  }
  logger().warning(message);
  // A missed one-shot run queues nothing, so a catch-up run that is itself missed does not start a
  // chain of further ones.
  if (event.job_id == AUTO_SYNC_JOB_ID && sync_function()) {
    logger().info("Running one catch-up sync after missed automatic run");
    run_sync_now();
  }
}

void SchedulerManager::run_automatic_sync_with_callback() { run_sync_with_callback("automatic"); }

void SchedulerManager::run_manual_sync_with_callback() { run_sync_with_callback("manual"); }

void SchedulerManager::run_sync_with_callback(const std::string& source) {
  // The run keeps this function even when the owner installs another meanwhile.
  const auto sync = sync_function();
  if (!sync) {
    logger().error("Sync function not set");
    return;
  }
  logger().info("Starting " + source + " sync...");
  // Makes "Automatic" from "automatic". The min keeps substr in range for an empty source, where
  // position 1 would throw.
  const std::string title = to_upper_ascii(source.substr(0, 1)) + source.substr(std::min<std::size_t>(1, source.size()));
  bool success = true;
  std::string message;
  try {
    (*sync)();
    message = title + " sync completed successfully";
    logger().info(message);
  } catch (...) {
    // The exception ends here, so the job function returns normally after a failed sync; the
    // failure reaches the owner through the callback.
    success = false;
    message = title + " sync failed: " + failure_text(std::current_exception());
    logger().error(message, std::current_exception());
  }
  if (!_on_sync_complete) return;
  try {
    _on_sync_complete(success, message);
  } catch (...) {
    logger().error("Error in sync completion callback", std::current_exception());
  }
}

// The last letter decides first: " 12H " becomes "12h" and gives 12 hours, while any other text
// ending in h or m must be a count and throws InvalidIntervalError if it is not. The fallback
// applies just to texts that reach the crontab parser.
std::unique_ptr<Trigger> SchedulerManager::parse_interval(const std::string& interval) const {
  const std::string text = trim_lower(interval);
  if (text.ends_with('h')) return std::make_unique<IntervalTrigger>(std::chrono::hours{read_count(text, MAX_INTERVAL_HOURS)});
  if (text.ends_with('m')) {
    // The same ten-year limit in minutes: 87600 * 60 = 5256000.
    return std::make_unique<IntervalTrigger>(std::chrono::minutes{read_count(text, MAX_INTERVAL_HOURS * 60)});
  }
  if (text == "daily") return make_daily_trigger(2, 0, _scheduler_utc_offset);
  try {
    return std::make_unique<CronTrigger>(CronExpression::parse(text), _scheduler_utc_offset);
  } catch (const CronSyntaxError&) {
    logger().warning("Invalid interval '" + text + "', defaulting to 6h");
    return std::make_unique<IntervalTrigger>(FALLBACK_INTERVAL);
  }
}

}  // namespace varnholt
