// Chan<T>: a queue between tasks with Go channel semantics. Capacity 0 is a
// rendezvous (Send returns only once a receiver has taken the value);
// capacity N lets N values wait. Close wakes every waiter; receiving from a
// closed, drained channel gives nothing, sending on a closed channel is
// refused. Thread-safe; share it through std::shared_ptr.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace vyr::base {

template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity = 0) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until the value is taken (capacity 0) or queued. False when the
  // channel is or becomes closed before that; the value is then dropped.
  bool Send(T value) {
    std::unique_lock lock(mu_);
    if (capacity_ > 0) {
      space_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
      if (closed_) return false;
      queue_.push_back(std::move(value));
      ready_.notify_one();
      return true;
    }
    // Rendezvous: wait for the slot, hand the value over, wait until taken.
    space_.wait(lock, [&] { return closed_ || queue_.empty(); });
    if (closed_) return false;
    queue_.push_back(std::move(value));
    const std::size_t ticket = ++sent_;
    ready_.notify_one();
    taken_cv_.wait(lock, [&] { return closed_ || taken_ >= ticket; });
    if (taken_ >= ticket) return true;
    queue_.clear();  // closed before anyone took it
    return false;
  }

  // Blocks until a value arrives; nothing once the channel is closed and empty.
  std::optional<T> Recv() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    return TakeLocked();
  }

  // A value when one is waiting now; nothing otherwise.
  std::optional<T> TryRecv() {
    std::lock_guard lock(mu_);
    return TakeLocked();
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    ready_.notify_all();
    space_.notify_all();
    taken_cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::optional<T> TakeLocked() {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> v(std::move(queue_.front()));
    queue_.pop_front();
    if (capacity_ == 0) {
      ++taken_;
      taken_cv_.notify_all();
    }
    space_.notify_one();
    return v;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable ready_, space_, taken_cv_;
  std::deque<T> queue_;
  std::size_t sent_ = 0, taken_ = 0;
  bool closed_ = false;
};

}  // namespace vyr::base
