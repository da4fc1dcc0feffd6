#include "varnholt/service/evernote_client_util.h"

#include <gtest/gtest.h>

#include <vector>

#include "../support/log_capture.h"
#include "varnholt/common/command_context.h"
#include "varnholt/service/network_errors.h"

namespace varnholt {
namespace {

// The policy alone, around a call that fails a given number of times.
class CountingCall : public RetryPolicy {
 public:
  using RetryPolicy::RetryPolicy;
  int run(int failures) {
    return _call_with_retry([&] {
      if (++calls <= failures) throw ConnectionError("Cannot reach example.com:443: Connection refused");
      return calls;
    });
  }
  template <typename Call>
  auto call(Call&& call) {
    return _call_with_retry(call);
  }
  int calls = 0;
};

TEST(RealSleep, AStopRequestEndsTheWaitWithTheStop) {
  std::stop_source source;
  source.request_stop();
  CommandContext context;
  context.stop = source.get_token();
  const CommandScope scope(context);
  EXPECT_THROW(real_sleep(3600), StopRequestedError);
}

TEST(RetryPolicy, WaitsDoubleUpToTheCapAndEveryRetryIsAWarning) {
  testing::LogCapture capture(LogLevel::DEBUG);
  std::vector<double> waits;
  RetrySettings settings;
  settings.retry_max = 10;
  settings.sleep = [&](double seconds) { waits.push_back(seconds); };
  CountingCall policy(settings);
  EXPECT_EQ(policy.run(10), 11);
  EXPECT_EQ(waits, (std::vector<double>{0.5, 1, 2, 4, 8, 16, 32, 60, 60, 60}));
  const auto warnings = capture.messages(LogLevel::WARNING);
  ASSERT_EQ(warnings.size(), 10u);
  EXPECT_EQ(warnings[0],
            "Network error on attempt 1 of 11: Cannot reach example.com:443: Connection refused; next try in 0.5 s");
  EXPECT_EQ(warnings[9],
            "Network error on attempt 10 of 11: Cannot reach example.com:443: Connection refused; next try in 60 s");
}

TEST(RetryPolicy, TheLastFailureReachesTheCallerAndOtherKindsAreNotRetried) {
  std::vector<double> waits;
  RetrySettings settings;
  settings.retry_max = 2;
  settings.retry_delay_max = 0.75;
  settings.sleep = [&](double seconds) { waits.push_back(seconds); };
  CountingCall policy(settings);
  EXPECT_THROW(policy.run(5), ConnectionError);
  EXPECT_EQ(policy.calls, 3);
  EXPECT_EQ(waits, (std::vector<double>{0.5, 0.75}));

  CountingCall other(settings);
  EXPECT_THROW(other.call([]() -> int { throw NetworkTimeoutError("slow"); }), NetworkTimeoutError);
  EXPECT_EQ(waits.size(), 2u);
}

}  // namespace
}  // namespace varnholt
