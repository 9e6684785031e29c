#include "provider/event.hpp"

#include <exception>
#include <memory>

#include "util/runtime.hpp"

namespace vek::provider {

namespace {
thread_local int t_produce_on_receiver = 0;
}  // namespace

ProduceOnReceiver::ProduceOnReceiver() { ++t_produce_on_receiver; }
ProduceOnReceiver::~ProduceOnReceiver() { --t_produce_on_receiver; }
bool produce_on_receiver() { return t_produce_on_receiver > 0; }

std::pair<EventSender, EventReceiver> make_event_channel(size_t capacity) {
  auto [tx, rx] = util::Channel<StreamItem>::make(capacity);
  return {EventSender(std::move(tx)), std::move(rx)};
}

EventReceiver spawn_event_producer(size_t capacity, std::function<void(EventSender&)> produce) {
  auto [tx, rx] = make_event_channel(capacity);
  // The pool's task type must be copyable, so the sender travels in a
  // shared holder; it closes the stream when the task ends.
  auto holder = std::make_shared<EventSender>(std::move(tx));
  util::Runtime::spawn([holder, produce = std::move(produce)]() mutable {
    try {
      produce(*holder);
    } catch (const std::exception& e) {
      // A producer fault ends the stream with an error, never silently.
      holder->send_error(Error::provider(e.what()));
    }
    holder->close();
  });
  return std::move(rx);
}

}  // namespace vek::provider
