#include "util/fiber.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace vek::util {

namespace {
thread_local Fiber* t_current = nullptr;
}  // namespace

Fiber::Fiber(std::function<void()> body, std::size_t stack_bytes)
    : body_(std::move(body)), stack_bytes_(stack_bytes) {}

Fiber::~Fiber() {
  if (stack_) ::munmap(stack_, stack_bytes_);
}

Fiber* Fiber::current() { return t_current; }

void Fiber::entry(unsigned hi, unsigned lo) {
  auto* f = reinterpret_cast<Fiber*>((static_cast<std::uintptr_t>(hi) << 32) | lo);
  f->body_();
  // What the body captured goes now, while it runs on its own stack.
  f->body_ = nullptr;
  f->done_ = true;
  t_current = f->outer_;
  ::setcontext(&f->caller_);
}

bool Fiber::resume() {
  if (done_) return false;
  if (!started_) {
    // The lowest page stays unmapped, so an overflow faults instead of
    // writing into a neighbour.
    void* p = ::mmap(nullptr, stack_bytes_, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (p == MAP_FAILED || ::getcontext(&self_) != 0) {
      if (p != MAP_FAILED) ::munmap(p, stack_bytes_);
      done_ = true;
      body_ = nullptr;
      return false;
    }
    stack_ = p;
    long page = ::sysconf(_SC_PAGESIZE);
    ::mprotect(stack_, static_cast<std::size_t>(page), PROT_NONE);
    self_.uc_stack.ss_sp = stack_;
    self_.uc_stack.ss_size = stack_bytes_;
    self_.uc_link = nullptr;
    auto bits = reinterpret_cast<std::uintptr_t>(this);
    ::makecontext(&self_, reinterpret_cast<void (*)()>(&Fiber::entry), 2, static_cast<unsigned>(bits >> 32),
                  static_cast<unsigned>(bits & 0xffffffffu));
    started_ = true;
  }
  outer_ = t_current;
  t_current = this;
  ::swapcontext(&caller_, &self_);
  return !done_;
}

void Fiber::yield() {
  t_current = outer_;
  ::swapcontext(&self_, &caller_);
}

}  // namespace vek::util
