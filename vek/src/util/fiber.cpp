#include "util/fiber.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define VEK_FIBER_REGISTER_SWITCH 1
// vek_fiber_switch(save, load): pushes the registers a call must keep (and
// the SSE and x87 control words) on the current stack, stores the stack
// pointer in *save, takes `load` as the stack pointer and pops what the
// other side pushed, returning into it. vek_fiber_start is where a new
// fiber's first switch returns: it hands the fiber (kept in r12) to its
// first frame, which never returns; the unwind information ends the stack
// there.
asm(R"(
  .text
  .p2align 4
  .globl vek_fiber_switch
  .hidden vek_fiber_switch
  .type vek_fiber_switch, @function
vek_fiber_switch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size vek_fiber_switch, .-vek_fiber_switch

  .p2align 4
  .globl vek_fiber_start
  .hidden vek_fiber_start
  .type vek_fiber_start, @function
vek_fiber_start:
  .cfi_startproc
  .cfi_undefined rip
  movq %r12, %rdi
  call vek_fiber_main
  ud2
  .cfi_endproc
  .size vek_fiber_start, .-vek_fiber_start
)");
extern "C" void vek_fiber_switch(void** save, void* load);
extern "C" void vek_fiber_start();
#else
#define VEK_FIBER_REGISTER_SWITCH 0
#endif

namespace vek::util {

namespace {
thread_local Fiber* t_current = nullptr;
}  // namespace

#if VEK_FIBER_REGISTER_SWITCH
// Runs the body, then returns to the last caller of resume() for good.
void fiber_first_frame(Fiber* f) noexcept {
  f->run_body();
  void* abandoned = nullptr;
  vek_fiber_switch(&abandoned, f->caller_sp_);
  __builtin_trap();  // an ended fiber is never switched to again
}

extern "C" [[gnu::visibility("hidden")]] void vek_fiber_main(Fiber* f) noexcept { fiber_first_frame(f); }
#endif

namespace {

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

void Fiber::run_body() {
  body_();
  // What the body captured goes now, while it runs on its own stack.
  body_ = nullptr;
  done_ = true;
  t_current = outer_;
}

void Fiber::entry(unsigned hi, unsigned lo) {
  auto* f = reinterpret_cast<Fiber*>((static_cast<std::uintptr_t>(hi) << 32) | lo);
  f->run_body();
  ::setcontext(&f->caller_);
}

bool Fiber::resume() {
  if (done_) return false;
  if (!started_) {
#if VEK_FIBER_REGISTER_SWITCH
    void* p = map_stack(stack_bytes_);
#else
    // The context is taken before the stack, so nothing lives across the
    // call (which, like setjmp, could return twice).
    void* p = ::getcontext(&self_) == 0 ? map_stack(stack_bytes_) : nullptr;
#endif
    if (!p) {
      done_ = true;
      body_ = nullptr;
      return false;
    }
    stack_ = p;
#if VEK_FIBER_REGISTER_SWITCH
    // What vek_fiber_switch pops, from the lowest address: the control
    // words, r15, r14, r13, r12 (this fiber), rbx, rbp, and the address it
    // returns to. Below the stack's 16-aligned top, so that vek_fiber_start
    // calls with the stack aligned as the ABI wants.
    const auto top = (reinterpret_cast<std::uintptr_t>(p) + stack_bytes_) & ~std::uintptr_t{15};
    auto* frame = reinterpret_cast<std::uintptr_t*>(top - 16 - 8 * sizeof(std::uintptr_t));
    std::uint32_t csr = 0;
    std::uint16_t cw = 0;
    asm volatile("stmxcsr %0" : "=m"(csr));
    asm volatile("fnstcw %0" : "=m"(cw));
    frame[0] = 0;
    std::memcpy(frame, &csr, sizeof csr);
    std::memcpy(reinterpret_cast<char*>(frame) + 4, &cw, sizeof cw);
    frame[1] = frame[2] = frame[3] = 0;
    frame[4] = reinterpret_cast<std::uintptr_t>(this);
    frame[5] = frame[6] = 0;
    frame[7] = reinterpret_cast<std::uintptr_t>(&vek_fiber_start);
    self_sp_ = frame;
#else
    self_.uc_stack.ss_sp = stack_;
    self_.uc_stack.ss_size = stack_bytes_;
    self_.uc_link = nullptr;
    auto bits = reinterpret_cast<std::uintptr_t>(this);
    ::makecontext(&self_, reinterpret_cast<void (*)()>(&Fiber::entry), 2, static_cast<unsigned>(bits >> 32),
                  static_cast<unsigned>(bits & 0xffffffffu));
#endif
    started_ = true;
  }
  outer_ = t_current;
  t_current = this;
#if VEK_FIBER_REGISTER_SWITCH
  vek_fiber_switch(&caller_sp_, self_sp_);
#else
  ::swapcontext(&caller_, &self_);
#endif
  return !done_;
}

void Fiber::yield() {
  t_current = outer_;
#if VEK_FIBER_REGISTER_SWITCH
  vek_fiber_switch(&self_sp_, caller_sp_);
#else
  ::swapcontext(&self_, &caller_);
#endif
}

}  // namespace vek::util
