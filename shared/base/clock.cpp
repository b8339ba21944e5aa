/*
 * Routes Sleep and Now through two replaceable process-wide hooks and falls back to the real
 * functions when a slot is null. Both setters go through Swap, which returns the earlier hook; the
 * scoped fakes keep that in previous_ and reinstall it on destruction. The hooks' mutex guards
 * only the slots, while each fake guards its own data with its own mutex.
 */
#include "shared/base/clock.h"

#include <memory>
#include <thread>

namespace vyr::base {
namespace {

// The hooks live as shared pointers so a call can run its hook outside the
// lock while another thread replaces it. Never destroyed: threads that live
// until exit may still sleep.
struct Hooks {
  std::mutex mu;
  std::shared_ptr<const Sleeper> sleeper;
  std::shared_ptr<const WallClock> clock;
};

Hooks& TheHooks() {
  static Hooks* hooks = new Hooks;
  return *hooks;
}

template <class F>
F Swap(std::shared_ptr<const F>& slot, F replacement) {
  Hooks& hooks = TheHooks();
  // An empty function becomes a null pointer, so Sleep and Now need to test only the pointer.
  auto next = replacement ? std::make_shared<const F>(std::move(replacement)) : nullptr;
  std::lock_guard lock(hooks.mu);
  // Copied, not moved: a call on another thread may still be running this same object.
  F previous = slot ? *slot : F();
  slot = std::move(next);
  return previous;
}

}  // namespace

void Sleep(std::chrono::nanoseconds duration) {
  Hooks& hooks = TheHooks();
  std::shared_ptr<const Sleeper> sleeper;
  {
    // Held only to copy the pointer. A hook that itself calls Sleep or Now would deadlock on this
    // non-recursive mutex if it ran under the lock.
    std::lock_guard lock(hooks.mu);
    sleeper = hooks.sleeper;
  }
  if (sleeper) {
    (*sleeper)(duration);
  } else if (duration > std::chrono::nanoseconds::zero()) {
    std::this_thread::sleep_for(duration);
  }
}

std::chrono::system_clock::time_point Now() {
  Hooks& hooks = TheHooks();
  std::shared_ptr<const WallClock> clock;
  {
    std::lock_guard lock(hooks.mu);
    clock = hooks.clock;
  }
  return clock ? (*clock)() : std::chrono::system_clock::now();
}

Sleeper SetSleeperForTesting(Sleeper sleeper) {
  return Swap(TheHooks().sleeper, std::move(sleeper));
}

WallClock SetClockForTesting(WallClock clock) { return Swap(TheHooks().clock, std::move(clock)); }

ScopedFakeClock::ScopedFakeClock(std::chrono::system_clock::time_point start) : now_(start) {
  // Inside the class, Now names the member function; the free one would call this hook again
  // without end.
  previous_ = SetClockForTesting([this] { return Now(); });
}

// Out of order, this would reinstall a hook whose captured fake is already gone.
ScopedFakeClock::~ScopedFakeClock() { SetClockForTesting(std::move(previous_)); }

std::chrono::system_clock::time_point ScopedFakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void ScopedFakeClock::Set(std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu_);
  now_ = now;
}

void ScopedFakeClock::Advance(std::chrono::nanoseconds duration) {
  std::lock_guard lock(mu_);
  now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
}

ScopedFakeSleeper::ScopedFakeSleeper(ScopedFakeClock* clock) : clock_(clock) {
  previous_ = SetSleeperForTesting([this](std::chrono::nanoseconds duration) {
    {
      // Released before Advance takes the clock's mutex, so the two locks are never held together.
      std::lock_guard lock(mu_);
      sleeps_.push_back(duration);
    }
    // Zero and negative requests are recorded above but leave the clock where it is.
    if (clock_ != nullptr && duration > std::chrono::nanoseconds::zero()) clock_->Advance(duration);
  });
}

ScopedFakeSleeper::~ScopedFakeSleeper() { SetSleeperForTesting(std::move(previous_)); }

std::vector<std::chrono::nanoseconds> ScopedFakeSleeper::Sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

std::chrono::nanoseconds ScopedFakeSleeper::Total() const {
  std::lock_guard lock(mu_);
  std::chrono::nanoseconds total{0};
  for (auto d : sleeps_) total += d;
  return total;
}

}  // namespace vyr::base
