#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace vek::permissions {

// A channel that carries at most one value from whoever answers a question
// to the one side that waits for it. The sending end may be copied (shared
// ownership); when its last copy goes away without sending, the waiting side
// sees the channel closed instead of waiting forever.
template <class T>
class OneShot {
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::optional<T> value;
    bool sent = false;
    bool sender_gone = false;
    bool receiver_gone = false;
  };
  // Lives as long as any copy of the sender; its end closes the channel.
  struct SenderCore {
    explicit SenderCore(std::shared_ptr<State> s) : state(std::move(s)) {}
    ~SenderCore() {
      std::lock_guard l(state->m);
      state->sender_gone = true;
      state->cv.notify_all();
    }
    std::shared_ptr<State> state;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    // False when a value was already sent or the waiting side is gone.
    bool send(T value) const {
      if (!core_) return false;
      auto& s = *core_->state;
      std::lock_guard l(s.m);
      if (s.sent || s.receiver_gone) return false;
      s.sent = true;
      s.value = std::move(value);
      s.cv.notify_all();
      return true;
    }
    explicit operator bool() const { return core_ != nullptr; }

   private:
    friend class OneShot;
    explicit Sender(std::shared_ptr<SenderCore> c) : core_(std::move(c)) {}
    std::shared_ptr<SenderCore> core_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // Waits for the value; nothing when every sender went away unanswered
    // or `stop` was requested.
    std::optional<T> recv(std::stop_token stop = {}) {
      if (!s_) return std::nullopt;
      std::unique_lock l(s_->m);
      while (!s_->value && !s_->sender_gone) {
        if (stop.stop_requested()) return std::nullopt;
        s_->cv.wait_for(l, std::chrono::milliseconds(20));
      }
      return take();
    }
    std::optional<T> try_recv() {
      if (!s_) return std::nullopt;
      std::lock_guard l(s_->m);
      return take();
    }
    // True once no value can arrive any more (closed without a value).
    bool closed() const {
      if (!s_) return true;
      std::lock_guard l(s_->m);
      return !s_->value && s_->sender_gone;
    }

   private:
    friend class OneShot;
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::optional<T> take() {
      std::optional<T> v = std::move(s_->value);
      s_->value.reset();
      return v;
    }
    void release() {
      if (!s_) return;
      auto s = std::move(s_);
      std::lock_guard l(s->m);
      s->receiver_gone = true;
    }
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(std::make_shared<SenderCore>(s)), Receiver(s)};
  }
};

}  // namespace vek::permissions
