#include "shared/base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

}  // namespace
}  // namespace vyr::base
