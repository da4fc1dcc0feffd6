/*
 * Checks a bounded pool whose results come back in submission order. One thread submits while the
 * pool is not full and takes while it is not empty; take gives the oldest job's result or throws
 * what that job threw. Jobs count toward the capacity until their result is taken, whether they
 * run or still wait for a worker.
 */
#include "varnholt/export/ordered_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace varnholt {
namespace {

using namespace std::chrono_literals;

TEST(OrderedPool, ResultsComeInSubmissionOrderWhateverFinishesFirst) {
  OrderedPool<int> pool(4, 8);
  std::vector<int> results;
  int submitted = 0;
  // Within each eight values the sleep falls from 2400 microseconds for value 0 to 300 for value
  // 7.
  const auto job = [](int value) {
    return [value] {
      // Later jobs finish first.
      std::this_thread::sleep_for(std::chrono::microseconds((8 - value % 8) * 300));
      return value;
    };
  };
  // Fills the pool, then takes one result to free a place; the second condition drains what is
  // left after job 200.
  while (submitted < 200 || !pool.empty()) {
    while (submitted < 200 && !pool.full()) pool.submit(job(submitted++));
    results.push_back(pool.take());
  }
  std::vector<int> expected(200);
  for (int i = 0; i < 200; ++i) expected[i] = i;
  EXPECT_EQ(results, expected);
}

TEST(OrderedPool, RunsJobsAtOnceButNeverMoreThanItsCapacity) {
  OrderedPool<int> pool(3, 5);
  EXPECT_EQ(pool.capacity(), 5u);
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 5; ++i) {
    pool.submit([&, i] {
      const int now = ++running;
      // Raises the maximum to now. A failed exchange reloads seen, and the loop ends once seen is
      // no longer below now.
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      released.wait();
      --running;
      return i;
    });
  }
  EXPECT_TRUE(pool.full());
  while (running.load() < 3) std::this_thread::sleep_for(1ms);  // all three workers busy
  release.set_value();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pool.take(), i);
  EXPECT_EQ(most.load(), 3);
  EXPECT_TRUE(pool.empty());
}

TEST(OrderedPool, AFailureComesBackInItsPlace) {
  OrderedPool<std::string> pool(2, 4);
  pool.submit([] { return std::string("first"); });
  pool.submit([]() -> std::string { throw std::runtime_error("second failed"); });
  pool.submit([] { return std::string("third"); });
  EXPECT_EQ(pool.take(), "first");
  try {
    // The exception uses up the job's turn, so the next take gives the third result.
    pool.take();
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "second failed");
  }
  EXPECT_EQ(pool.take(), "third");
}

TEST(OrderedPool, EndingWaitsForTheRunningJobsWithoutTakingTheirResults) {
  // Declared before the pool because the jobs hold references to both counters until the pool is
  // gone.
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  {
    OrderedPool<std::vector<char>> pool(2, 6);
    for (int i = 0; i < 6; ++i) {
      pool.submit([&] {
        ++started;
        std::this_thread::sleep_for(2ms);
        ++finished;
        return std::vector<char>(1024);
      });
    }
    EXPECT_TRUE(pool.full());
  }
  // Whatever had started ran to its end before the pool was gone.
  EXPECT_EQ(started.load(), finished.load());
  // Only an upper bound, as the test leaves open whether jobs still queued at the end run.
  EXPECT_LE(started.load(), 6);
}

}  // namespace
}  // namespace varnholt
