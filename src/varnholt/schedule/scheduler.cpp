/*
 * Turns a schedule text into a trigger for the job runner, runs the installed sync function when
 * the runner calls back, and reports each outcome. Enabling parses the text, hands the trigger to
 * the runner and starts it; automatic and manual runs then both arrive in run_sync_with_callback,
 * while the runner's events go to handle_run_event. The sync function and the recorded run times
 * are shared between threads under one mutex, which is held only for short reads and writes. A
 * sync function has to be installed before a schedule can be enabled or a run queued.
 */
#include "varnholt/schedule/scheduler.h"

#include <fmt/format.h>

#include <charconv>
#include <utility>

#include "varnholt/app/error_table.h"
#include "varnholt/common/ascii_util.h"
#include "varnholt/common/command_context.h"
#include "varnholt/common/log_util.h"
#include "varnholt/schedule/cron_trigger.h"

namespace varnholt {
namespace {

using Json = nlohmann::ordered_json;

const Logger& logger() { return get_logger("scheduler"); }

const std::chrono::hours FALLBACK_INTERVAL{6};
// Ten years: a longer count is a typing error, and it keeps every time in range.
constexpr long long MAX_INTERVAL_HOURS = 24LL * 3650;

std::string trim_lower(std::string_view text) { return to_lower_ascii(trim_ascii_space(text)); }

// The whole count before the unit letter of `text`, from 1 to `max_count`.
long long read_count(const std::string& text, long long max_count) {
  // The callers have checked that the text ends in a unit letter, so it is never empty here and
  // dropping one character is in bounds. Blanks before the unit go in the second trim: "12 h"
  // gives "12 " and then "12".
  std::string_view number(text.data(), text.size() - 1);
  const std::string trimmed = trim_lower(number);
  std::string_view digits = trimmed;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  long long count = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  // An overflowing count has consumed all its digits, so it passes this test and gets the range
  // message below. "1.5h" stops at the point and "h" alone leaves no digits; both are refused
  // here.
  if (digits.empty() || end != digits.data() + digits.size() || error == std::errc::invalid_argument) {
    throw InvalidIntervalError(fmt::format("Invalid interval '{}': '{}' is not a whole number", text, trimmed));
  }
  if (error == std::errc::result_out_of_range || count < 1 || count > max_count) {
    throw InvalidIntervalError(
        fmt::format("Invalid interval '{}': the count must be from 1 to {}", text, max_count));
  }
  return count;
}

// An exception_ptr can only be inspected by rethrowing it. Anything not derived from
// std::exception has no text to offer and gets a fixed one.
std::string own_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "Unknown error";
  }
}

Json json_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json failure_result(const std::string& error) { return {{"ok", false}, {"error", error}}; }

const char* source_word(RunSource source) { return source == RunSource::AUTOMATIC ? "automatic" : "manual"; }

}  // namespace

// The runner is given the member _clock, since the parameter has already been moved from by then.
// Its two lambdas hold `this`, so the manager must stay at one address.
SchedulerManager::SchedulerManager(SyncCompleteCallback on_sync_complete, std::shared_ptr<Clock> clock,
                                   FailureText failure_text)
    : _on_sync_complete(std::move(on_sync_complete)),
      _clock(std::move(clock)),
      _failure_text(failure_text ? std::move(failure_text) : FailureText(own_text)),
      _runner(
          _clock, [this](RunSource source, std::stop_token stop) { run_sync_with_callback(source, stop); },
          [this](const RunEvent& event) { handle_run_event(event); }) {}

void SchedulerManager::start() {
  if (_runner.start()) logger().info("Scheduler started");
}

void SchedulerManager::shutdown() {
  if (_runner.shutdown()) logger().info("Scheduler shutdown");
}

bool SchedulerManager::running() const { return _runner.running(); }

void SchedulerManager::set_sync_function(SyncFunction sync_function) {
  // An empty function is stored as a null pointer, so callers need only test the pointer.
  auto stored = sync_function ? std::make_shared<const SyncFunction>(std::move(sync_function)) : nullptr;
  std::lock_guard lock(_mutex);
  _sync_function = std::move(stored);
}

std::shared_ptr<const SyncFunction> SchedulerManager::sync_function() const {
  std::lock_guard lock(_mutex);
  return _sync_function;
}

std::optional<std::string> SchedulerManager::format_run_time(std::optional<TimePoint> at) const {
  if (!at) return std::nullopt;
  return format_local_iso8601(*at, _clock->utc_offset_at(*at));
}

Json SchedulerManager::enable_auto_sync(const std::string& interval, bool run_on_startup, ScheduleText reading) {
  if (!sync_function()) return failure_result("Sync function not set");
  try {
    // Parsing comes before any change to the runner: if it throws, the current trigger is still in
    // place.
    std::unique_ptr<Trigger> trigger = parse_interval(interval, reading);
    if (_runner.has_trigger()) logger().info("Auto sync disabled");
    _runner.set_trigger(std::move(trigger), std::chrono::seconds{DEFAULT_MISFIRE_GRACE_SECONDS});
    start();
    if (run_on_startup) run_sync_now();
    const auto next_run_time = format_run_time(_runner.next_run_time());
    logger().info("Automatic sync enabled with interval: " + interval +
                  ", next automatic run: " + next_run_time.value_or("None"));
    return {{"ok", true}, {"enabled", true}, {"interval", interval}, {"next_run_time", json_or_null(next_run_time)}};
  } catch (...) {
    logger().error("Failed to enable auto sync", std::current_exception());
    // The answer carries the error's own text, even when the owner supplied other wording for
    // failed runs.
    return failure_result(own_text(std::current_exception()));
  }
}

Json SchedulerManager::disable_auto_sync() {
  if (_runner.clear_trigger()) logger().info("Auto sync disabled");
  return {{"ok", true}, {"enabled", false}};
}

Json SchedulerManager::get_status() const {
  if (!_runner.has_trigger()) {
    return {{"ok", true}, {"enabled", false}, {"next_run_time", nullptr}, {"last_run_time", nullptr}};
  }
  // The runner is asked before the mutex is taken, so the lock is not held during a call into it.
  const auto next_run_time = format_run_time(_runner.next_run_time());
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
  start();
  const TimePoint run_at = _clock->now();
  if (!_runner.request_run()) {
    logger().info("Manual sync not queued: one is already waiting or running");
    return;
  }
  logger().info("Manual sync queued: run_at=" + format_run_time(run_at).value_or("None") +
                ", next_automatic_run=" + format_run_time(_runner.next_run_time()).value_or("None"));
}

void SchedulerManager::handle_run_event(const RunEvent& event) {
  const auto run_time = format_run_time(event.scheduled_run_time);
  if (event.kind == RunEventKind::EXECUTED) {
    std::lock_guard lock(_mutex);
    // This is the time the run was scheduled for, not the time it finished.
    _last_run_time = run_time;
    return;
  }
  const std::string message = "Scheduled sync at " + run_time.value_or("None") + " was missed and skipped";
  {
    // The lock must end with this block: sync_function() and run_sync_now() below take the same
    // non-recursive mutex and would deadlock.
    std::lock_guard lock(_mutex);
    _last_missed_time = run_time;
    _last_missed_message = message;
  }
  logger().warning(message);
  if (sync_function()) {
    logger().info("Running one catch-up sync after missed automatic run");
    run_sync_now();
  }
}

void SchedulerManager::run_sync_with_callback(RunSource source, std::stop_token stop) {
  // The run keeps this function even when the owner installs another meanwhile.
  const auto sync = sync_function();
  // Without a function there is no outcome, so the completion callback is not called either.
  if (!sync) {
    logger().error("Sync function not set");
    return;
  }
  const std::string word = source_word(source);
  logger().info("Starting " + word + " sync...");
  const std::string title = to_upper_ascii(word.substr(0, 1)) + word.substr(1);
  bool success = true;
  std::string message;
  try {
    (*sync)(stop);
    message = title + " sync completed successfully";
    logger().info(message);
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    success = false;
    // A requested stop still counts as no success, but it is logged as information and worded as
    // cancelled rather than failed.
    if (is_stop_request(failure)) {
      message = title + " sync cancelled";
      logger().info(message);
    } else {
      message = title + " sync failed: " + _failure_text(failure);
      logger().error(message, failure);
    }
  }
  if (!_on_sync_complete) return;
  // The callback runs outside the sync's own try block, so an exception it throws is logged and
  // cannot turn a successful sync into a failed one.
  try {
    _on_sync_complete(success, message);
  } catch (...) {
    logger().error("Error in sync completion callback", std::current_exception());
  }
}

std::unique_ptr<Trigger> SchedulerManager::parse_interval(const std::string& interval, ScheduleText reading) const {
  const std::string text = trim_lower(interval);
  // A text ending in "h" or "m" is always read as a count, so "xh" throws even for a saved
  // schedule; the fallback below covers crontab expressions only. "90m" gives a run every 90
  // minutes, and the longest counts are 87600 hours or 5256000 minutes.
  if (text.ends_with('h')) return std::make_unique<IntervalTrigger>(std::chrono::hours{read_count(text, MAX_INTERVAL_HOURS)});
  if (text.ends_with('m')) {
    return std::make_unique<IntervalTrigger>(std::chrono::minutes{read_count(text, MAX_INTERVAL_HOURS * 60)});
  }
  if (text == "daily") return make_daily_trigger(2, 0, _clock);
  try {
    return std::make_unique<CronTrigger>(CronExpression::parse(text), _clock);
  } catch (const CronSyntaxError& error) {
    if (reading == ScheduleText::TYPED) {
      throw InvalidIntervalError(fmt::format("Invalid interval '{}': {}", text, error.what()));
    }
    logger().warning("Invalid interval '" + text + "', defaulting to 6h");
    return std::make_unique<IntervalTrigger>(FALLBACK_INTERVAL);
  }
}

}  // namespace varnholt
