#include "varnholt/service/evernote_client_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <utility>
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

// A command's clients under one patience, on a clock that the recorded waits move.
struct PatienceRig {
  PatienceRig() {
    settings.retry_max = 50;
    settings.reachability = std::make_shared<Reachability>(std::chrono::seconds(60));
    settings.clock = [this] { return start + std::chrono::duration_cast<Reachability::Clock::duration>(waited); };
    settings.sleep = [this](double seconds) {
      waits.push_back(seconds);
      waited += std::chrono::duration<double>(seconds);
    };
  }
  // Waits since the last look.
  std::vector<double> take_waits() { return std::exchange(waits, {}); }

  const Reachability::Clock::time_point start = Reachability::Clock::now();
  std::chrono::duration<double> waited{0};
  std::vector<double> waits;
  RetrySettings settings;
};

int refused() { throw ConnectFailedError("Cannot reach 127.0.0.1:1: Connection refused"); }

TEST(RetryPolicy, AConnectionThatCannotBeSetUpIsRetriedOnlyWithinThePatience) {
  testing::LogCapture capture(LogLevel::WARNING);
  PatienceRig rig;
  CountingCall engine(rig.settings);
  EXPECT_THROW(engine.call(refused), ConnectFailedError);
  // The waits double as ever; the last one is cut to end with the patience.
  EXPECT_EQ(rig.take_waits(), (std::vector<double>{0.5, 1, 2, 4, 8, 16, 28.5}));
  EXPECT_EQ(capture.messages(LogLevel::WARNING).back(),
            "Network error on attempt 7 of 51: Cannot reach 127.0.0.1:1: Connection refused; next try in 28.5 s");

  // The other clients of the command give up at once: the service was not reached since.
  CountingCall worker(rig.settings);
  EXPECT_THROW(worker.call(refused), ConnectFailedError);
  EXPECT_TRUE(rig.take_waits().empty());

  // One call that succeeds gives the next failure the whole patience again.
  EXPECT_EQ(worker.call([] { return 1; }), 1);
  EXPECT_THROW(engine.call(refused), ConnectFailedError);
  EXPECT_EQ(rig.take_waits().size(), 7u);
}

TEST(RetryPolicy, OtherRetriedKindsKeepTheirCountAndWaitsBeyondThePatience) {
  PatienceRig rig;
  rig.settings.retry_max = 10;
  CountingCall policy(rig.settings);
  EXPECT_THROW(policy.call(refused), ConnectFailedError);  // the patience has run out
  rig.take_waits();
  // A reset means the service answers: its retries follow the count, with the usual waits.
  EXPECT_THROW(policy.call([]() -> int { throw ConnectionError("Connection reset by peer"); }), ConnectionError);
  EXPECT_EQ(rig.take_waits(), (std::vector<double>{0.5, 1, 2, 4, 8, 16, 32, 60, 60, 60}));
  // Without a shared patience a refused connection is retried like any other kind.
  RetrySettings plain = rig.settings;
  plain.reachability = nullptr;
  CountingCall alone(plain);
  EXPECT_THROW(alone.call(refused), ConnectFailedError);
  EXPECT_EQ(rig.take_waits().size(), 10u);
}

}  // namespace
}  // namespace varnholt
