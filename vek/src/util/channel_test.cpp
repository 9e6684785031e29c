#include "util/channel.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace vek::util {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderThenEnds) {
  auto [tx, rx] = Channel<int>::make();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(tx.send(i));
  tx.close();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rx.recv(), i);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_TRUE(rx.finished());
  EXPECT_FALSE(tx.send(9));
}

TEST(Channel, BoundedSenderWaitsForRoom) {
  auto [tx, rx] = Channel<int>::make(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  EXPECT_FALSE(tx.try_send(3));
  std::atomic<bool> sent{false};
  std::jthread producer([&, tx = tx] () mutable {
    tx.send(3);
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(rx.recv(), 1);
  producer.join();
  EXPECT_TRUE(sent.load());
}

TEST(Channel, DroppingTheReceiverStopsTheSender) {
  auto [tx, rx0] = Channel<int>::make(1);
  auto rx = std::make_unique<Channel<int>::Receiver>(std::move(rx0));
  EXPECT_TRUE(tx.send(1));
  std::atomic<bool> result{true};
  std::jthread producer([&, tx = tx]() mutable { result = tx.send(2); });
  std::this_thread::sleep_for(30ms);
  rx.reset();
  producer.join();
  EXPECT_FALSE(result.load());
  EXPECT_FALSE(tx.is_open());
}

TEST(Channel, StopTokenEndsWaits) {
  auto [tx, rx] = Channel<int>::make();
  std::stop_source src;
  std::jthread t([&] {
    std::this_thread::sleep_for(30ms);
    src.request_stop();
  });
  EXPECT_EQ(rx.recv(src.get_token()), std::nullopt);
  EXPECT_EQ(rx.recv_for(10ms), std::nullopt);
}

}  // namespace
}  // namespace vek::util
