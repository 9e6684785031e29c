#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace vek::util {

// A closable multi-producer multi-consumer queue. Bounded when made with a
// capacity (senders wait while it is full), unbounded otherwise. Dropping
// every Receiver closes it for the senders, so a producer sees that nobody
// listens any more and stops.
template <class T>
class Channel {
  struct State {
    std::mutex m;
    std::condition_variable not_empty, not_full;
    std::deque<T> items;
    size_t capacity = 0;  // 0: unbounded
    bool closed = false;  // no more sends
    size_t receivers = 0;
  };

 public:
  class Sender;
  class Receiver;

  // A channel with `capacity` slots (0 for unbounded).
  static std::pair<Sender, Receiver> make(size_t capacity = 0) {
    auto s = std::make_shared<State>();
    s->capacity = capacity;
    return {Sender(s), Receiver(s)};
  }

  class Sender {
   public:
    Sender() = default;
    // Waits while the channel is full. False when the channel is closed or
    // every receiver is gone (the value is dropped).
    bool send(T value, std::stop_token stop = {}) {
      if (!s_) return false;
      std::unique_lock l(s_->m);
      while (!s_->closed && s_->receivers > 0 && s_->capacity &&
             s_->items.size() >= s_->capacity) {
        if (stop.stop_requested()) return false;
        s_->not_full.wait_for(l, std::chrono::milliseconds(20));
      }
      if (s_->closed || s_->receivers == 0) return false;
      s_->items.push_back(std::move(value));
      s_->not_empty.notify_one();
      return true;
    }
    // Never waits; false when full, closed or unheard.
    bool try_send(T value) {
      if (!s_) return false;
      std::lock_guard l(s_->m);
      if (s_->closed || s_->receivers == 0) return false;
      if (s_->capacity && s_->items.size() >= s_->capacity) return false;
      s_->items.push_back(std::move(value));
      s_->not_empty.notify_one();
      return true;
    }
    // Ends the stream: receivers drain what is queued, then see the end.
    void close() {
      if (!s_) return;
      std::lock_guard l(s_->m);
      s_->closed = true;
      s_->not_empty.notify_all();
      s_->not_full.notify_all();
    }
    // True while at least one receiver exists and the channel is open.
    bool is_open() const {
      if (!s_) return false;
      std::lock_guard l(s_->m);
      return !s_->closed && s_->receivers > 0;
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~Receiver() { release(); }

    // Waits for the next value; nothing once the channel is closed and empty
    // or `stop` was requested.
    std::optional<T> recv(std::stop_token stop = {}) {
      if (!s_) return std::nullopt;
      std::unique_lock l(s_->m);
      while (s_->items.empty() && !s_->closed) {
        if (stop.stop_requested()) return std::nullopt;
        s_->not_empty.wait_for(l, std::chrono::milliseconds(20));
      }
      return take(l);
    }
    // Waits at most `timeout`; nothing on time-out or end.
    std::optional<T> recv_for(std::chrono::milliseconds timeout) {
      if (!s_) return std::nullopt;
      std::unique_lock l(s_->m);
      s_->not_empty.wait_for(l, timeout, [&] { return !s_->items.empty() || s_->closed; });
      return take(l);
    }
    std::optional<T> try_recv() {
      if (!s_) return std::nullopt;
      std::unique_lock l(s_->m);
      return take(l);
    }
    // True once the channel is closed and drained.
    bool finished() const {
      if (!s_) return true;
      std::lock_guard l(s_->m);
      return s_->closed && s_->items.empty();
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {
      std::lock_guard l(s_->m);
      ++s_->receivers;
    }
    std::optional<T> take(std::unique_lock<std::mutex>&) {
      if (s_->items.empty()) return std::nullopt;
      T v = std::move(s_->items.front());
      s_->items.pop_front();
      s_->not_full.notify_one();
      return v;
    }
    void release() {
      if (!s_) return;
      std::lock_guard l(s_->m);
      if (--s_->receivers == 0) {
        s_->items.clear();
        s_->not_full.notify_all();
      }
      s_.reset();
    }
    std::shared_ptr<State> s_;
  };
};

}  // namespace vek::util
