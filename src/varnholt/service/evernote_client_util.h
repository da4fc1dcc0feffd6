#pragma once
// Helpers shared by the service clients: the retry policy wrapped around every
// store operation, and the test/mirror override of the service URLs.

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "varnholt/service/reachability.h"

namespace varnholt {

// Blocks the calling thread for the given number of seconds.
using SleepFunction = std::function<void(double seconds)>;
// Whether a failure is one of the kinds the policy retries.
using RetryPredicate = std::function<bool(const std::exception&)>;

inline constexpr int DEFAULT_RETRY_MAX = 3;
inline constexpr double DEFAULT_RETRY_DELAY = 0.5;
inline constexpr double DEFAULT_RETRY_BACKOFF_FACTOR = 2.0;
// No single wait is longer: a failure that lasts keeps being retried once a minute
// instead of after waits that double into days.
inline constexpr double DEFAULT_RETRY_DELAY_MAX = 60.0;
// True for HttpProtocolError and ConnectionError, the two retried kinds.
bool DEFAULT_RETRY_EXCEPTIONS(const std::exception& error);
// Waits `seconds`; a stop request of the current command ends the wait at once with
// StopRequestedError.
void real_sleep(double seconds);

struct RetrySettings {
  int retry_max = DEFAULT_RETRY_MAX;  // retries after the first attempt
  double retry_delay = DEFAULT_RETRY_DELAY;
  double retry_backoff_factor = DEFAULT_RETRY_BACKOFF_FACTOR;
  double retry_delay_max = DEFAULT_RETRY_DELAY_MAX;
  RetryPredicate retry_exceptions = DEFAULT_RETRY_EXCEPTIONS;
  // Injectable so tests can record the waits instead of sleeping.
  SleepFunction sleep = real_sleep;
  // Shared by the clients of one command; null: a connection that cannot be set up is
  // retried like the other kinds.
  std::shared_ptr<Reachability> reachability;
  // Injectable with `sleep`, so that tests move time as they record the waits.
  std::function<Reachability::Clock::time_point()> clock = Reachability::Clock::now;
};

// The retry policy: retry_max + 1 attempts, waits retry_delay, then multiplied by
// retry_backoff_factor after each retry, never more than retry_delay_max; each retry is
// logged at WARNING; failures of other kinds propagate at once. A connection that cannot
// be set up (ConnectFailedError) is retried only within the patience of `reachability`,
// the last wait shortened to end with it.
class RetryPolicy {
 public:
  explicit RetryPolicy(RetrySettings settings) : _retry(std::move(settings)) {}

 protected:
  // Runs `call` under the policy; `call` must perform one complete service call.
  template <typename Call>
  auto _call_with_retry(Call&& call) -> decltype(call()) {
    double delay = std::min(_retry.retry_delay, _retry.retry_delay_max);
    for (int attempt = 0;; ++attempt) {
      std::optional<double> wait;
      try {
        auto result = call();
        _reached();
        return result;
      } catch (const std::exception& error) {
        wait = _wait_before_retry(error, attempt, delay);
        if (!wait) throw;
      }
      _retry.sleep(*wait);
      delay = std::min(delay * _retry.retry_backoff_factor, _retry.retry_delay_max);
    }
  }

 private:
  void _reached() const;
  // The wait before the next attempt after `error` (logged), or none when the call gives up.
  std::optional<double> _wait_before_retry(const std::exception& error, int attempt, double delay) const;

  RetrySettings _retry;
};

// The URL with its scheme, host and port replaced by those of VARNHOLT_SERVICE_URL
// when that variable is set (tests, the demo and mirrors); unchanged otherwise.
// Throws ProgramTerminatedError when the variable is not an http(s) URL.
std::string apply_service_url_override(const std::string& url);

// "varnholt [<node name>]", or "varnholt" when the node name is empty.
std::string get_device_description(std::string_view node_name);
// The computer's network node name (uname), empty when unknown.
std::string get_node_name();

}  // namespace varnholt
