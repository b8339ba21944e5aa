// The sleep and the wall clock that retry loops and time stamps use,
// replaceable for tests so that no test waits a real retry delay.
//
// Sleep(d) calls the process-wide sleeper: by default it blocks the calling
// thread for d (nothing for d <= 0). Now() calls the process-wide clock: by
// default std::chrono::system_clock::now().
//
// SetSleeperForTesting / SetClockForTesting install a replacement and
// return the one they replace; an empty function restores the real one.
// ScopedFakeClock and ScopedFakeSleeper install fakes for their lifetime and
// then put back what was there before (destroy them in reverse order of
// creation): the fake clock stands still until moved; the fake sleeper
// returns at once, records every request and, when given a fake clock,
// moves that clock forward by the requested time, so a loop with a
// deadline sees time pass.
//
// Thread-safe: Sleep and Now may run on any thread while a hook is
// replaced; a call uses the hook that was installed when it started. The
// fakes themselves are safe to use from several threads; destroy a fake
// only once the threads that sleep or read the time through it are done.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

namespace vyr::base {

using Sleeper = std::function<void(std::chrono::nanoseconds)>;
using WallClock = std::function<std::chrono::system_clock::time_point()>;

void Sleep(std::chrono::nanoseconds duration);
std::chrono::system_clock::time_point Now();

Sleeper SetSleeperForTesting(Sleeper sleeper);
WallClock SetClockForTesting(WallClock clock);

class ScopedFakeClock {
 public:
  explicit ScopedFakeClock(
      std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point(
          std::chrono::seconds(1700000000)));
  ~ScopedFakeClock();
  ScopedFakeClock(const ScopedFakeClock&) = delete;
  ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;

  std::chrono::system_clock::time_point Now() const;
  void Set(std::chrono::system_clock::time_point now);
  void Advance(std::chrono::nanoseconds duration);

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point now_;
  WallClock previous_;
};

class ScopedFakeSleeper {
 public:
  explicit ScopedFakeSleeper(ScopedFakeClock* clock = nullptr);
  ~ScopedFakeSleeper();
  ScopedFakeSleeper(const ScopedFakeSleeper&) = delete;
  ScopedFakeSleeper& operator=(const ScopedFakeSleeper&) = delete;

  // Every requested duration, in order.
  std::vector<std::chrono::nanoseconds> Sleeps() const;
  std::chrono::nanoseconds Total() const;

 private:
  ScopedFakeClock* clock_;
  mutable std::mutex mu_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  Sleeper previous_;
};

}  // namespace vyr::base
