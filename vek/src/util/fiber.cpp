#include "util/fiber.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace vek::util {

namespace {
thread_local Fiber* t_current = nullptr;

// Stacks of fibers that have ended, kept for the next fiber: unmapping a
// stack costs a flush of the address translations on every processor the
// program ran on, and its pages would be faulted in again by the next
// fiber. A few are kept; what is left at exit goes with the process (the
// cache is never destroyed, so nothing unmaps them then).
struct StackCache {
  struct Stack {
    void* base;
    std::size_t bytes;
  };
  std::mutex m;
  std::array<Stack, 4> stacks{};
  std::size_t count = 0;
};
constinit StackCache g_stacks;

void* take_stack(std::size_t bytes) {
  std::lock_guard lock(g_stacks.m);
  for (std::size_t i = g_stacks.count; i-- > 0;) {
    if (g_stacks.stacks[i].bytes != bytes) continue;
    void* p = g_stacks.stacks[i].base;
    g_stacks.stacks[i] = g_stacks.stacks[--g_stacks.count];
#if defined(__SANITIZE_ADDRESS__)
    // Frames the last fiber left behind (one that never returned) keep their
    // red zones marked; the next fiber starts on a clean stack. The lowest
    // page stays unmapped: its marks are not touched.
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(p) + page, bytes - page);
#endif
    return p;
  }
  return nullptr;
}

// False when the cache is full (the caller unmaps the stack).
bool give_back_stack(void* p, std::size_t bytes) {
  std::lock_guard lock(g_stacks.m);
  if (g_stacks.count == g_stacks.stacks.size()) return false;
  g_stacks.stacks[g_stacks.count++] = {p, bytes};
  return true;
}

// A stack whose lowest page stays unmapped, so an overflow faults instead
// of writing into a neighbour; nullptr when none can be mapped.
void* map_stack(std::size_t bytes) {
  if (void* p = take_stack(bytes)) return p;
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                   -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (::mprotect(p, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), PROT_NONE) != 0) {
    ::munmap(p, bytes);
    return nullptr;
  }
  return p;
}
}  // namespace

Fiber::Fiber(std::function<void()> body, std::size_t stack_bytes)
    : body_(std::move(body)), stack_bytes_(stack_bytes) {}

Fiber::~Fiber() {
  if (stack_ && !give_back_stack(stack_, stack_bytes_)) ::munmap(stack_, stack_bytes_);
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
    // The context is taken before the stack, so nothing lives across the
    // call (which, like setjmp, could return twice).
    void* p = ::getcontext(&self_) == 0 ? map_stack(stack_bytes_) : nullptr;
    if (!p) {
      done_ = true;
      body_ = nullptr;
      return false;
    }
    stack_ = p;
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
