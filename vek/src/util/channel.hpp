#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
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
    // A producer driven by the receiving thread (see `drive_by_receiver`):
    // `drive` runs it until it pauses; false once it has returned. `pause`
    // hands control back from inside it; `producing` tells whether the
    // calling code is that producer.
    std::function<bool()> drive;
    std::function<void()> pause;
    std::function<bool()> producing;
    std::chrono::steady_clock::time_point last_pause{};
  };

  // How often a driven producer hands back at open checks: often enough for
  // a receiver that looks at its own state every few tens of milliseconds.
  static constexpr auto kCheckPause = std::chrono::milliseconds(10);

  // Called (without the lock) by the producer after a send or an open
  // check, so the receiver that drives it can take what came.
  static void pause_producer(const std::shared_ptr<State>& s) {
    if (!s->pause || !s->producing || !s->producing()) return;
    s->last_pause = std::chrono::steady_clock::now();
    s->pause();
  }

 public:
  class Sender;
  class Receiver;

  // A channel with `capacity` slots (0 for unbounded).
  static std::pair<Sender, Receiver> make(size_t capacity = 0) {
    auto s = std::make_shared<State>();
    s->capacity = capacity;
    return {Sender(s), Receiver(s)};
  }

  // Makes the receiver run the producer: on the receiving thread, inside its
  // waits, instead of on a thread of its own. `drive` runs the producer until
  // it pauses (false once it has returned); the producer pauses through
  // `pause` after each send and each open check, when `producing` says the
  // caller is the producer. Set before the first receive, from the thread
  // that receives. A receiver dropped before the producer returned runs it
  // to its end (its sends and open checks fail from then on).
  static void drive_by_receiver(Receiver& rx, std::function<bool()> drive, std::function<void()> pause,
                                std::function<bool()> producing) {
    if (!rx.s_) return;
    std::lock_guard l(rx.s_->m);
    rx.s_->drive = std::move(drive);
    rx.s_->pause = std::move(pause);
    rx.s_->producing = std::move(producing);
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
        if (s_->drive) {
          // The receiver runs on this thread: only it can make room.
          l.unlock();
          pause_producer(s_);
          l.lock();
          continue;
        }
        s_->not_full.wait_for(l, std::chrono::milliseconds(20));
      }
      if (s_->closed || s_->receivers == 0) return false;
      s_->items.push_back(std::move(value));
      s_->not_empty.notify_one();
      if (s_->drive) {
        l.unlock();
        pause_producer(s_);
      }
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
      std::unique_lock l(s_->m);
      if (s_->drive && std::chrono::steady_clock::now() - s_->last_pause >= kCheckPause) {
        // A driven producer checks between waits: the receiver gets its turn.
        l.unlock();
        pause_producer(s_);
        l.lock();
      }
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
        if (s_->drive) {
          drive(l);
          continue;
        }
        s_->not_empty.wait_for(l, std::chrono::milliseconds(20));
      }
      return take(l);
    }
    // Waits at most `timeout`; nothing on time-out or end. A driven producer
    // runs until it pauses, which may be later than `timeout`.
    std::optional<T> recv_for(std::chrono::milliseconds timeout) {
      if (!s_) return std::nullopt;
      std::unique_lock l(s_->m);
      if (s_->drive) {
        if (s_->items.empty() && !s_->closed) drive(l);
        return take(l);
      }
      s_->not_empty.wait_for(l, timeout, [&] { return !s_->items.empty() || s_->closed; });
      return take(l);
    }
    std::optional<T> try_recv() {
      if (!s_) return std::nullopt;
      std::unique_lock l(s_->m);
      if (s_->drive && s_->items.empty() && !s_->closed) drive(l);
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
    // Runs the driven producer until it pauses; a producer that returned
    // without closing the channel ends it.
    void drive(std::unique_lock<std::mutex>& l) {
      auto run = s_->drive;
      l.unlock();
      bool more = run();
      l.lock();
      if (!more) {
        s_->drive = nullptr;
        s_->closed = true;
      }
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
      std::function<bool()> run;
      {
        std::lock_guard l(s_->m);
        if (--s_->receivers == 0) {
          s_->items.clear();
          s_->not_full.notify_all();
          run = std::move(s_->drive);
          s_->drive = nullptr;
        }
      }
      // A driven producer still running is taken to its end: every send and
      // open check fails now, so it stops at its next one.
      while (run && run()) {
      }
      s_.reset();
    }
    std::shared_ptr<State> s_;
  };
};

}  // namespace vek::util
