/*
 * Checks that wait_unless_stopped returns false once its time is up and true when the stop token
 * of the current command is triggered.
 */
#include "varnholt/common/interruptible_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "varnholt/common/command_context.h"

namespace varnholt {
namespace {

TEST(WaitUnlessStopped, WaitsOutItsTimeOrEndsAtTheStopRequest) {
  std::stop_source source;
  CommandContext context;
  context.stop = source.get_token();
  const CommandScope scope(context);
  EXPECT_FALSE(wait_unless_stopped(std::chrono::milliseconds(1)));

  // The request comes from a second thread during an hour's wait; the limit of a minute leaves
  // slow machines ample room.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    source.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_unless_stopped(std::chrono::hours(1)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
  EXPECT_TRUE(wait_unless_stopped(std::chrono::hours(1)));  // already stopped: no wait at all
}

}  // namespace
}  // namespace varnholt
