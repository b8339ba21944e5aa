/*
 * Exercises Chan with real threads, in both the rendezvous and the buffered mode: blocking,
 * closing and delivery under contention. The short sleeps only make it likely that the other
 * thread is already blocked. The expectations hold in either order, so a slow machine weakens a
 * test but does not fail it.
 */
#include "shared/base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vyr::base {
namespace {

TEST(Chan, RendezvousSendWaitsForReceiver) {
  Chan<int> ch;
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Recv(), 7);
  t.join();
  EXPECT_TRUE(sent.load());
}

TEST(Chan, CloseWakesReceiverAndRefusesSenders) {
  Chan<int> ch;
  std::thread t([&] { EXPECT_EQ(ch.Recv(), std::nullopt); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ch.Close();
  t.join();
  EXPECT_FALSE(ch.Send(1));
}

TEST(Chan, BufferedKeepsOneValueAfterClose) {
  Chan<int> ch(1);
  EXPECT_TRUE(ch.Send(3));
  ch.Close();
  EXPECT_EQ(ch.Recv(), 3);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(Chan, CloseRefusesAPendingRendezvousSend) {
  Chan<int> ch;
  std::thread t([&] { EXPECT_FALSE(ch.Send(5)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ch.Close();
  t.join();
  // The join matters here: Send clears the queue before it returns, so the value is gone by now.
  EXPECT_EQ(ch.TryRecv(), std::nullopt);  // the refused value is not delivered
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(Chan, BufferedSendWaitsForSpace) {
  Chan<int> ch(1);
  EXPECT_TRUE(ch.Send(1));
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(ch.Send(2));
    sent = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(sent.load());
  // Taking 1 frees the only slot, which lets the pending Send finish; without this the join would
  // hang.
  EXPECT_EQ(ch.TryRecv(), 1);
  t.join();
  EXPECT_EQ(ch.Recv(), 2);
}

TEST(Chan, EveryValueArrivesExactlyOnce) {
  // Capacity 0 and 1 take the two different paths through Send.
  for (std::size_t capacity : {0U, 1U}) {
    Chan<int> ch(capacity);
    constexpr int kSenders = 4, kEach = 200;
    std::vector<std::thread> senders, receivers;
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        // Gives each sender its own range, so together they send 0 to 799 once each.
        for (int i = 0; i < kEach; ++i) EXPECT_TRUE(ch.Send(s * kEach + i));
      });
    }
    for (int r = 0; r < 3; ++r) {
      receivers.emplace_back([&] {
        // Tests whether a value is present, so a received 0 does not end the loop.
        while (auto v = ch.Recv()) {
          sum += *v;
          ++count;
        }
      });
    }
    // Close must wait for the senders, or a pending Send would be refused; the receivers can only
    // end after Close.
    for (auto& t : senders) t.join();
    ch.Close();
    for (auto& t : receivers) t.join();
    const int n = kSenders * kEach;
    EXPECT_EQ(count.load(), n) << "capacity " << capacity;
    // 800 * 799 / 2 = 319600. One value lost and another doubled would keep the count but change
    // this sum.
    EXPECT_EQ(sum.load(), static_cast<long>(n) * (n - 1) / 2) << "capacity " << capacity;
  }
}

}  // namespace
}  // namespace vyr::base
