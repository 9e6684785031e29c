#pragma once

#include <cstddef>
#include <functional>

#include <ucontext.h>

namespace vek::util {

// A function run on a stack of its own, on the thread that resumes it: it
// runs until it yields or returns, then the resuming call returns. Costs a
// mapping for the stack instead of a thread; an ended fiber's stack is kept
// for the next fiber of the same stack size. Resume it from one thread only.
// On x86-64 a switch saves and restores only the registers a call must keep
// (swapcontext also sets the signal mask, a system call at every switch,
// while the mask is the thread's own either way); elsewhere, and under
// AddressSanitizer, which follows swapcontext, the switch is swapcontext.
class Fiber {
 public:
  explicit Fiber(std::function<void()> body, std::size_t stack_bytes = std::size_t{8} << 20);
  // A fiber that has started must have returned by now.
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Runs the body until it yields or returns; false once it has returned
  // (also when it could not be started: no stack).
  bool resume();
  // From inside the body: back to the caller of resume().
  void yield();
  bool done() const { return done_; }
  // The fiber running on this thread now, if any.
  static Fiber* current();

 private:
  static void entry(unsigned hi, unsigned lo);
  // Runs the body on the fiber's stack and marks the fiber ended; the
  // caller then switches back to the last resume() for good.
  void run_body();
  // The first frame on the fiber's own stack (the register switch).
  friend void fiber_first_frame(Fiber* fiber) noexcept;

  std::function<void()> body_;
  std::size_t stack_bytes_;
  void* stack_ = nullptr;
  ucontext_t self_{};
  ucontext_t caller_{};
  void* self_sp_ = nullptr;    // where the register switch left each side
  void* caller_sp_ = nullptr;
  Fiber* outer_ = nullptr;  // the fiber that resumed this one
  bool started_ = false;
  bool done_ = false;
};

}  // namespace vek::util
