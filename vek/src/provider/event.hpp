#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "error/error.hpp"
#include "provider/json_value.hpp"
#include "util/channel.hpp"

namespace vek::provider {

// One item of a model's streamed answer.
struct Event {
  struct TextDelta {
    std::string text;
    friend bool operator==(const TextDelta&, const TextDelta&) = default;
  };
  struct ThinkingDelta {
    std::string text;
    friend bool operator==(const ThinkingDelta&, const ThinkingDelta&) = default;
  };
  // One complete tool call, its input fully received.
  struct ToolCall {
    std::string id;
    std::string name;
    JsonValue input;
    friend bool operator==(const ToolCall&, const ToolCall&) = default;
  };
  // Token counts; a count the provider does not report is 0.
  struct Usage {
    uint64_t input_tokens = 0;
    uint64_t output_tokens = 0;
    uint64_t cache_read_tokens = 0;
    uint64_t cache_creation_tokens = 0;
    uint64_t reasoning_tokens = 0;
    friend bool operator==(const Usage&, const Usage&) = default;
  };
  // The end of the answer, with the provider's reason.
  struct Done {
    std::string stop_reason;
    friend bool operator==(const Done&, const Done&) = default;
  };

  std::variant<TextDelta, ThinkingDelta, ToolCall, Usage, Done> value;

  static Event text(std::string t) { return {TextDelta{std::move(t)}}; }
  static Event thinking(std::string t) { return {ThinkingDelta{std::move(t)}}; }
  static Event tool_call(std::string id, std::string name, JsonValue input) {
    return {ToolCall{std::move(id), std::move(name), std::move(input)}};
  }
  static Event usage(Usage u) { return {u}; }
  static Event done(std::string reason) { return {Done{std::move(reason)}}; }

  template <class T>
  const T* as() const { return std::get_if<T>(&value); }

  friend bool operator==(const Event&, const Event&) = default;
};

// A stream item: an event, or the error that ended the stream.
using StreamItem = Result<Event>;

// Channel capacities: the Anthropic client reads bursts of small deltas and
// gets more room; every other client uses the default.
inline constexpr size_t kEventChannelCapacity = 32;
inline constexpr size_t kAnthropicEventChannelCapacity = 64;

// The receiving end of a provider stream. Dropping it cancels the stream:
// the producer's next send fails and the producer stops.
using EventReceiver = util::Channel<StreamItem>::Receiver;

// The sending end, held by exactly one producing task. Sends wait while the
// channel is full (back-pressure) and fail once the receiver is gone.
// Destroying the sender closes the stream, so the consumer sees its end.
class EventSender {
 public:
  EventSender() = default;
  explicit EventSender(util::Channel<StreamItem>::Sender tx) : tx_(std::move(tx)), live_(true) {}
  EventSender(EventSender&& o) noexcept : tx_(std::move(o.tx_)), live_(o.live_) { o.live_ = false; }
  EventSender& operator=(EventSender&& o) noexcept {
    if (this != &o) {
      close();
      tx_ = std::move(o.tx_);
      live_ = o.live_;
      o.live_ = false;
    }
    return *this;
  }
  EventSender(const EventSender&) = delete;
  EventSender& operator=(const EventSender&) = delete;
  ~EventSender() { close(); }

  // False when the receiver is gone (or the stream was closed); the
  // producer should then stop.
  bool send(Event event, std::stop_token stop = {}) { return send_item(std::move(event), stop); }
  bool send_error(Error error, std::stop_token stop = {}) {
    return send_item(Unexpected(std::move(error)), stop);
  }
  bool send_item(StreamItem item, std::stop_token stop = {}) {
    return live_ && tx_.send(std::move(item), stop);
  }
  // True while a receiver listens.
  bool is_open() const { return live_ && tx_.is_open(); }
  void close() {
    if (live_) tx_.close();
    live_ = false;
  }

 private:
  util::Channel<StreamItem>::Sender tx_;
  bool live_ = false;
};

// While one lives on a thread, the streams that thread starts through the
// clients' stream task run their request on the thread that receives them,
// inside its waits, instead of on a thread of their own: for a caller that
// would only wait for the events (the engine's turn). Nests.
class ProduceOnReceiver {
 public:
  ProduceOnReceiver();
  ~ProduceOnReceiver();
  ProduceOnReceiver(const ProduceOnReceiver&) = delete;
  ProduceOnReceiver& operator=(const ProduceOnReceiver&) = delete;
};
bool produce_on_receiver();

// A new bounded event channel.
std::pair<EventSender, EventReceiver> make_event_channel(size_t capacity = kEventChannelCapacity);

// Creates a channel and runs `produce` on the runtime's worker pool with the
// sending end; the stream closes when `produce` returns. Returns the
// receiving end at once.
EventReceiver spawn_event_producer(size_t capacity, std::function<void(EventSender&)> produce);

}  // namespace vek::provider
