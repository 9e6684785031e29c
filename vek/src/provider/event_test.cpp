/*
 * Exercises the event channel by itself and then through the scripted fake provider, whose
 * producers run as tasks on the worker pool. The tests cover back-pressure, the end of a stream,
 * errors sent as items, and cancellation by dropping the receiver. Timing is controlled with
 * capacities, gates and progress counters, so most checks do not depend on how fast a thread runs.
 */
#include "provider/event.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "provider/fake_provider.hpp"

namespace vek::provider {
namespace {

using namespace std::chrono_literals;

// Reads every item until the end of the stream.
std::vector<StreamItem> drain(EventReceiver& rx) {
  // recv gives an empty optional at the end of the stream, which ends the loop. An error item does
  // not, so it is collected like the others.
  std::vector<StreamItem> out;
  while (auto item = rx.recv()) out.push_back(std::move(*item));
  return out;
}

TEST(EventChannel, SenderWaitsOnAFullChannelAndEndsWhenDropped) {
  auto [tx, rx] = make_event_channel(2);
  EXPECT_TRUE(tx.send(Event::text("a")));
  EXPECT_TRUE(tx.send(Event::text("b")));
  std::atomic<bool> third{false};
  // The sender moves into the lambda, so it is destroyed with the thread object's state and no
  // copy keeps the stream open.
  std::jthread producer([&, tx = std::move(tx)]() mutable {
    third = tx.send(Event::text("c"));
  });
  // The third send can only complete once the consumer takes an item.
  auto first = rx.recv();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, Event::text("a"));
  // Joining first makes sure the result of the third send has been stored before it is read.
  producer.join();
  EXPECT_TRUE(third);
  // The producer's sender is gone with its thread: the stream ends after
  // the queued items.
  auto rest = drain(rx);
  // One of three items was taken above, so b and c remain.
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(*rest[1], Event::text("c"));
}

TEST(EventChannel, ErrorsTravelAsItems) {
  auto [tx, rx] = make_event_channel();
  // Both sends fit within the default capacity of 32, so this single thread cannot block itself.
  tx.send(Event::text("x"));
  tx.send_error(Error::http("connection reset"));
  tx.close();
  auto items = drain(rx);
  ASSERT_EQ(items.size(), 2u);
  ASSERT_FALSE(items[1]);
  EXPECT_EQ(items[1].error().display(), "http: connection reset");
  // After close the sender is no longer live, and send returns false without touching the channel.
  EXPECT_FALSE(tx.send(Event::text("late")));
}

TEST(FakeProvider, DroppingTheReceiverOfAFullChannelEndsItsProducer) {
  FakeReply reply;
  // 200 events exceed both capacities, 32 and 64, so the producer must block before its script
  // ends.
  for (int i = 0; i < 200; ++i) reply.then(Event::text("x"));
  for (size_t capacity : {kEventChannelCapacity, kAnthropicEventChannelCapacity}) {
    FakeProvider p({reply}, {.capacity = capacity});
    {
      auto rx = p.stream("", {}, {}, std::nullopt, std::nullopt);
      ASSERT_TRUE(rx);
      // Wait until the producer has filled the channel and blocks.
      for (int i = 0; i < 2000 && p.progress().sent.load() < capacity; ++i) std::this_thread::sleep_for(1ms);
      EXPECT_EQ(p.progress().sent.load(), capacity);
      EXPECT_EQ(p.progress().finished.load(), 0u);
    }  // receiver dropped here
    EXPECT_TRUE(p.wait_producers(10s));
    EXPECT_EQ(p.progress().cancelled.load(), 1u);
    // The send that was blocked fails and is not counted, so the total stays at the capacity.
    EXPECT_EQ(p.progress().sent.load(), capacity);
  }
}

TEST(FakeProvider, GatesHoldTheProducerUntilOpenedOrDropped) {
  auto gate = std::make_shared<FakeGate>();
  auto held = std::make_shared<FakeGate>();
  FakeProvider p({FakeReply::events({Event::text("a")}).then_gate(gate).then(Event::done("stop")),
                  FakeReply::events({}).then_gate(held).then(Event::text("never"))});
  auto rx = p.stream("", {}, {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(rx);
  EXPECT_EQ(**rx->recv(), Event::text("a"));
  // The producer cannot have finished: it still has to pass the closed gate.
  EXPECT_EQ(p.progress().finished.load(), 0u);
  gate->open();
  EXPECT_EQ(**rx->recv(), Event::done("stop"));
  EXPECT_FALSE(rx->recv().has_value());
  {
    auto rx2 = p.stream("", {}, {}, std::nullopt, std::nullopt);
    ASSERT_TRUE(rx2);
  }
  // The second gate is never opened. Its producer ends because the wait notices that the receiver
  // is gone, and that is the single cancellation counted below.
  EXPECT_TRUE(p.wait_producers(10s));
  EXPECT_EQ(p.progress().cancelled.load(), 1u);
}

TEST(FakeProvider, PlaysItsScriptAndRecordsTheCalls) {
  FakeProvider p({FakeReply::text({"hel", "lo"}),
                  FakeReply::failure(Error::provider("API 503: overloaded")),
                  FakeReply::events({Event::tool_call("c1", "read", JsonValue::object()),
                                     Event::usage({.input_tokens = 3, .output_tokens = 4})})
                      .then_wait(5ms)
                      .then_error(Error::provider("boom"))},
                 {.name = "fake", .effective_id = "mlx", .images = true});
  EXPECT_EQ(p.name(), "fake");
  EXPECT_EQ(p.effective_provider_id(), "mlx");
  EXPECT_TRUE(p.supports_images());

  auto rx = p.stream("sys", {ApiMessage::user_text("hi")}, {}, std::string("s1"), 100u);
  ASSERT_TRUE(rx);
  auto items = drain(*rx);
  // Two text pieces plus the Done that the text helper appends.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(*items[0], Event::text("hel"));
  EXPECT_EQ(*items[2], Event::done("end_turn"));

  // The model is recorded at the moment of each call, so this change shows in calls[1] but not in
  // calls[0].
  p.set_model("other");
  auto failed = p.stream("", {}, {}, std::nullopt, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "provider error: API 503: overloaded");

  auto rx3 = p.stream("", {}, {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(rx3);
  auto items3 = drain(*rx3);
  // Tool call, usage and error make three; the pause between them produces no item.
  ASSERT_EQ(items3.size(), 3u);
  EXPECT_EQ(items3[0]->as<Event::ToolCall>()->name, "read");
  EXPECT_EQ(items3[1]->as<Event::Usage>()->output_tokens, 4u);
  EXPECT_EQ(items3[2].error().display(), "provider error: boom");

  // The script held three replies, so a fourth call fails. It is still recorded, which is why four
  // calls are expected below.
  auto none = p.stream("", {}, {}, std::nullopt, std::nullopt);
  EXPECT_FALSE(none);

  auto calls = p.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].system, "sys");
  EXPECT_EQ(calls[0].session_id, "s1");
  EXPECT_EQ(calls[0].max_tokens, 100u);
  EXPECT_EQ(calls[0].model, "fake-model");
  EXPECT_EQ(calls[1].model, "other");
  EXPECT_EQ(calls[0].messages, std::vector<ApiMessage>{ApiMessage::user_text("hi")});
}

}  // namespace
}  // namespace vek::provider
