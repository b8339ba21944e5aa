#include "shared/base/tasks.h"

#include <cstdio>

#include "shared/base/format.h"

namespace vyr::base {

TaskGroup::TaskGroup(std::ptrdiff_t count, std::string name)
    : name_(std::move(name)), done_(count) {
  threads_.reserve(static_cast<std::size_t>(count));
}

bool TaskGroup::Start(std::function<void()> task) {
  auto run = [this, task = std::move(task)] {
    struct Done {
      std::latch& done;
      ~Done() { done.count_down(); }
    } done{done_};
    task();
  };
  try {
    threads_.emplace_back(std::move(run));
    return true;
  } catch (const std::exception& e) {
    Fprintf(stderr, "%s: cannot start a check: %s\n", name_, e.what());
    done_.count_down();
    return false;
  }
}

void TaskGroup::RunBody(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    Fprintf(stderr, "%s: a check stopped: %s\n", name_, e.what());
  } catch (...) {
    Fprintf(stderr, "%s: a check stopped\n", name_);
  }
}

void TaskGroup::Wait() {
  done_.wait();
  for (std::jthread& thread : threads_) thread.join();
  threads_.clear();
}

}  // namespace vyr::base
