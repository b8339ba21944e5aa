/*
 * Checks the fakes and the restoring of hooks through the same free Sleep and Now that other code
 * calls. Elapsed real time is measured with steady_clock, which the hooks do not touch. Since the
 * hooks are process-wide, each test puts back what it replaced before it ends.
 */
#include "shared/base/clock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vyr::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Clock, FakeSleeperRecordsWithoutWaiting) {
  const auto start = std::chrono::steady_clock::now();
  {
    ScopedFakeSleeper sleeper;
    Sleep(seconds(300));
    Sleep(milliseconds(10));
    Sleep(nanoseconds(0));
    EXPECT_EQ(sleeper.Sleeps(), (std::vector<nanoseconds>{seconds(300), milliseconds(10), nanoseconds(0)}));
    EXPECT_EQ(sleeper.Total(), seconds(300) + milliseconds(10));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
}

TEST(Clock, FakeClockMovesOnlyWhenToldOrWhenSleeping) {
  ScopedFakeClock clock;
  const auto t0 = Now();
  EXPECT_EQ(Now(), t0);
  clock.Advance(seconds(3));
  EXPECT_EQ(Now(), t0 + seconds(3));
  {
    ScopedFakeSleeper sleeper(&clock);
    // A retry loop with a deadline ends after the expected number of rounds.
    const auto deadline = Now() + seconds(60);
    int rounds = 0;
    // Each round moves the fake clock 10 s, so after the sixth it equals the deadline and the
    // strict comparison ends the loop.
    while (Now() < deadline) {
      ++rounds;
      Sleep(seconds(10));
    }
    EXPECT_EQ(rounds, 6);
  }
  // 3 s from Advance plus 6 * 10 s slept.
  EXPECT_EQ(Now(), t0 + seconds(63));
}

TEST(Clock, HooksAreRestored) {
  const auto real_before = std::chrono::system_clock::now();
  {
    ScopedFakeClock outer;
    {
      ScopedFakeClock inner(std::chrono::system_clock::time_point(seconds(5)));
      EXPECT_EQ(Now(), std::chrono::system_clock::time_point(seconds(5)));
    }
    EXPECT_EQ(Now(), outer.Now());
  }
  // Either fake, if left installed, would report its fixed start time, which lies before
  // real_before.
  EXPECT_GE(Now(), real_before);

  int calls = 0;
  Sleeper previous = SetSleeperForTesting([&](nanoseconds) { ++calls; });
  EXPECT_FALSE(previous);  // the real sleeper is the empty function
  Sleep(seconds(10));
  EXPECT_EQ(calls, 1);
  // True because the counting hook comes back. It refers to the local calls, so it must not stay
  // installed beyond this test.
  EXPECT_TRUE(SetSleeperForTesting(previous));

  // The real sleeper waits, and returns at once for nothing to wait.
  const auto start = std::chrono::steady_clock::now();
  Sleep(nanoseconds(-5));
  Sleep(milliseconds(20));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(20));
}

TEST(Clock, FakesServeManyThreads) {
  ScopedFakeClock clock;
  const auto t0 = clock.Now();
  // Declared after the clock, so it is destroyed first; its hook uses the clock through a pointer.
  ScopedFakeSleeper sleeper(&clock);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i) {
        Sleep(milliseconds(1));
        (void)Now();
      }
    });
  }
  // All threads must end before the totals are read and the fakes destroyed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(sleeper.Sleeps().size(), 800U);
  // 8 threads * 100 sleeps of 1 ms; a lost update in Advance would leave less.
  EXPECT_EQ(clock.Now(), t0 + milliseconds(800));
}

}  // namespace
}  // namespace vyr::base
