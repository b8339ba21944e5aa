#include "shared/base/tasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vyr::base {
namespace {

constexpr int kFailed = -1;

template <class T>
std::vector<T> Drain(Chan<T>& queue) {
  std::vector<T> out;
  while (auto v = queue.TryRecv()) out.push_back(*v);
  return out;
}

TEST(Tasks, ATaskDeliversWhatItStillOwesAsFailed) {
  struct Case {
    const char* name;
    std::function<void(Reporter<int>&)> body;
    std::vector<int> records;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"sends all it owes",
       [](Reporter<int>& out) {
         for (int i = 1; i <= 3; ++i) out.Send(i);
       },
       {1, 2, 3}, ""},
      {"returns early", [](Reporter<int>& out) { out.Send(1); }, {1, kFailed, kFailed}, ""},
      {"throws after one record",
       [](Reporter<int>& out) {
         out.Send(1);
         throw std::runtime_error("boom");
       },
       {1, kFailed, kFailed}, "test: a check stopped: boom\n"},
      {"throws something else before any record",
       [](Reporter<int>&) { throw 7; }, {kFailed, kFailed, kFailed}, "test: a check stopped\n"},
  };
  for (const Case& c : cases) {
    TaskGroup group(1, "test");
    // Room for one record too many, so a task that sent it is seen, not
    // left waiting.
    auto queue = std::make_shared<Chan<int>>(4);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(group.StartTask<int>(3, kFailed, c.body, queue)) << c.name;
    group.Wait();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err) << c.name;
    EXPECT_EQ(Drain(*queue), c.records) << c.name;
  }
}

// Tasks share one unbuffered queue as a run's group does; the taker takes
// exactly what they owe, and Wait returns only once every task has ended,
// also one that goes on after its records.
TEST(Tasks, TheTakerGetsEveryRecordAndWaitOutlastsEveryTask) {
  TaskGroup group(3, "test");
  auto queue = std::make_shared<Chan<int>>();
  std::atomic<bool> tail_done{false};
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(group.StartTask<int>(2, kFailed, [](Reporter<int>& out) {
    out.Send(0);
    out.Send(0);
  }, queue));
  EXPECT_TRUE(group.StartTask<int>(2, kFailed, [](Reporter<int>&) {
    throw std::runtime_error("down");
  }, queue));
  EXPECT_TRUE(group.StartTask<int>(2, kFailed, [&tail_done](Reporter<int>& out) {
    out.Send(2);
    out.Send(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    tail_done = true;
  }, queue));
  std::vector<int> taken;
  for (int i = 0; i < 6; ++i) taken.push_back(*queue->Recv());
  group.Wait();
  EXPECT_TRUE(tail_done.load());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "test: a check stopped: down\n");
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(taken, (std::vector<int>{kFailed, kFailed, 0, 0, 2, 2}));
  EXPECT_FALSE(queue->TryRecv().has_value());
}

}  // namespace
}  // namespace vyr::base
