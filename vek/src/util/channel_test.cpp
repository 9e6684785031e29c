/*
 * Checks a channel from both ends: order, capacity, closing, a dropped receiver, stop tokens and
 * timeouts. The threaded cases put a blocking call on one thread and sleep on another so the block
 * takes hold before it is released. The driven cases use one thread: the receiver resumes a fiber
 * that sends, and a shared step log shows how the two interleave.
 */
#include "util/channel.hpp"

#include <memory>
#include <vector>

#include "util/fiber.hpp"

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
  // The thread sends through its own copy of tx but writes the outer `sent`, which turns true only
  // once send(3) has returned.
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
  // Held by pointer so that reset() can destroy the receiver while the producer waits in send.
  auto rx = std::make_unique<Channel<int>::Receiver>(std::move(rx0));
  EXPECT_TRUE(tx.send(1));
  // Starts true, so only a send that returned false can satisfy the check below.
  std::atomic<bool> result{true};
  std::jthread producer([&, tx = tx]() mutable { result = tx.send(2); });
  std::this_thread::sleep_for(30ms);
  rx.reset();
  producer.join();
  EXPECT_FALSE(result.load());
  EXPECT_FALSE(tx.is_open());
}

// A producer on a fiber that the receiver drives, as the clients' stream
// task sets it up; `steps` is what it did, in order, `ended` set last.
struct Driven {
  Channel<int>::Receiver rx;
  std::shared_ptr<std::vector<std::string>> steps = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<bool> ended = std::make_shared<bool>(false);
  std::thread::id producer_thread;

  Driven(size_t capacity, int count, bool close) {
    auto [tx0, rx0] = Channel<int>::make(capacity);
    rx = std::move(rx0);
    // The fiber holds its own references to `steps` and `ended`, so it can still write them while
    // a Driven is being destroyed. It reaches producer_thread through `this`, so a Driven must
    // stay where it was built.
    auto fiber = std::make_shared<Fiber>([this, tx = tx0, count, close, steps = steps, ended = ended]() mutable {
      producer_thread = std::this_thread::get_id();
      for (int i = 0; i < count; ++i) {
        // is_open() runs before push_back and may hand control to the receiver, so "got 0" is
        // logged ahead of "check 1 open".
        steps->push_back("check " + std::to_string(i) + (tx.is_open() ? " open" : " closed"));
        if (!tx.send(i)) {
          steps->push_back("send failed");
          break;
        }
      }
      if (close) tx.close();
      *ended = true;
    });
    // The resume callback owns the fiber; the other two hold a bare pointer and rely on that
    // ownership.
    Channel<int>::drive_by_receiver(
        rx, [fiber] { return fiber->resume(); }, [f = fiber.get()] { f->yield(); },
        [f = fiber.get()] { return Fiber::current() == f; });
  }
};

TEST(Channel, AProducerDrivenByTheReceiverRunsOnItsThreadEventByEvent) {
  // The same log is expected at every capacity: even with room for 4, the producer does not run
  // ahead.
  for (size_t capacity : {size_t{0}, size_t{1}, size_t{4}}) {
    for (bool close : {true, false}) {
      Driven d(capacity, 3, close);
      while (!d.rx.finished()) {
        // A wait may end with nothing: the producer also hands back at its
        // open checks.
        if (auto v = d.rx.recv_for(1ms)) d.steps->push_back("got " + std::to_string(*v));
      }
      // Each item is taken before the next is made.
      EXPECT_EQ(*d.steps, std::vector<std::string>({"check 0 open", "got 0", "check 1 open", "got 1", "check 2 open",
                                                    "got 2"}))
          << capacity << close;
      EXPECT_TRUE(*d.ended);
      EXPECT_EQ(d.producer_thread, std::this_thread::get_id());
      EXPECT_EQ(d.rx.recv(), std::nullopt);
    }
  }
}

TEST(Channel, DroppingTheReceiverRunsTheDrivenProducerToItsEnd) {
  auto d = std::make_unique<Driven>(1, 5, true);
  // The producer has sent 0 and paused inside its check for 1, so that check reports closed after
  // the drop.
  EXPECT_EQ(d->rx.recv(), 0);
  auto steps = d->steps;
  auto ended = d->ended;
  d.reset();
  EXPECT_TRUE(*ended);
  // Its open check and send after the drop fail; it makes nothing more.
  EXPECT_EQ(*steps, std::vector<std::string>({"check 0 open", "check 1 closed", "send failed"}));
  // One never driven sees the drop at its first check.
  auto never = std::make_unique<Driven>(1, 5, true);
  steps = never->steps;
  ended = never->ended;
  never.reset();
  EXPECT_TRUE(*ended);
  EXPECT_EQ(*steps, std::vector<std::string>({"check 0 closed", "send failed"}));
}

TEST(Channel, StopTokenEndsWaits) {
  auto [tx, rx] = Channel<int>::make();
  std::stop_source src;
  std::jthread t([&] {
    std::this_thread::sleep_for(30ms);
    src.request_stop();
  });
  // tx is still open and nothing was sent, so only the stop request can end this wait.
  EXPECT_EQ(rx.recv(src.get_token()), std::nullopt);
  EXPECT_EQ(rx.recv_for(10ms), std::nullopt);
}

}  // namespace
}  // namespace vek::util
