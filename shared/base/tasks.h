// Tasks that each owe a fixed number of results to the task that started
// them, and a group that waits for all of them.
//
// The starting task (the taker) starts each task on a thread of its own
// with StartTask: the task owes `results` records on a queue, and the taker
// takes exactly that many records per task from it. Whatever happens to the
// task's body (it returns early, or throws), the task delivers the records
// it still owes as `failed` and counts itself done on the group's latch, so
// the taker never waits forever. A body that throws is told on standard
// error ("<name>: a check stopped: <what>"). A task that cannot be started
// ("<name>: cannot start a check: <what>") is counted done at once and
// StartTask returns false: its records never come, so the taker stands in
// for them itself.
//
//   base::TaskGroup tasks(kNames.size(), "vyrhealth");  // one count per task
//   auto queue = std::make_shared<base::Chan<Result>>();  // unbuffered
//   for (const std::string& name : kNames) {
//     tasks.StartTask<Result>(1, Result{kFailed, name},
//                             [name](base::Reporter<Result>& out) { out.Send(Check(name)); },
//                             queue);
//   }
//   for (size_t i = 0; i < kNames.size(); ++i) Use(*queue->Recv());  // one per task
//   tasks.Wait();
//
// A task's body may go on after sending its records; Wait returns only when
// every task has ended.
//
// Thread-safety: a Reporter belongs to its task. A TaskGroup is used by the
// taker alone: StartTask and Wait are not called at the same time.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shared/base/chan.h"

namespace vyr::base {

// A task's side of a queue: sends and counts what it sent, so a task that
// stops early can still deliver the rest.
template <class T>
class Reporter {
 public:
  explicit Reporter(Chan<T>& queue) : queue_(queue) {}
  void Send(T record) {
    queue_.Send(std::move(record));
    ++sent_;
  }
  int sent() const { return sent_; }

 private:
  Chan<T>& queue_;
  int sent_ = 0;
};

// The tasks of one run, counted down on one latch.
class TaskGroup {
 public:
  // `count`: the number of StartTask calls before Wait, each task counted
  // once whether it starts or not. `name` begins the group's messages on
  // standard error (the program's name).
  TaskGroup(std::ptrdiff_t count, std::string name);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Joins the threads of the tasks still running.
  ~TaskGroup() = default;

  // Starts a task on a thread of its own that owes `results` records on
  // `queue`; whatever happens to `body`, the task delivers the records it
  // still owes as `failed` and counts itself done. False (with the task
  // counted done) when no thread could be started.
  template <class T>
  bool StartTask(int results, T failed, std::function<void(Reporter<T>&)> body,
                 std::shared_ptr<Chan<T>> queue) {
    return Start([this, results, failed = std::move(failed), body = std::move(body),
                  queue = std::move(queue)] {
      Reporter<T> out(*queue);
      RunBody([&] { body(out); });
      // The taker takes a fixed number of results: deliver the rest.
      try {
        while (out.sent() < results) out.Send(failed);
      } catch (...) {
        std::terminate();  // the taker would wait for ever
      }
    });
  }

  // Blocks until every task has counted itself done, then joins their
  // threads.
  void Wait();

 private:
  // Runs `task` on a new thread and counts it done when it ends (or at
  // once when no thread could be started: false).
  bool Start(std::function<void()> task);
  // Runs `body`, telling an exception that escapes it.
  void RunBody(const std::function<void()>& body);

  const std::string name_;
  std::latch done_;
  std::vector<std::jthread> threads_;
};

}  // namespace vyr::base
