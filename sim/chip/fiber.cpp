// SPDX-License-Identifier: MIT
// Fiber switch: a few instructions that save the callee-saved registers on
// the running stack, store its stack pointer, load the other one and restore.
// Under AddressSanitizer every switch is announced so it follows the stacks.
#include "fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define VAIVEL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VAIVEL_ASAN 1
#endif
#endif

#ifdef VAIVEL_ASAN
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif

// valgrind's client requests cost a few instructions and do nothing outside
// valgrind; without its header (the valgrind package) they are left out.
#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define VAIVEL_VALGRIND 1
#endif
#endif

extern "C" void vaivel_fiber_switch(void **save_sp, void *new_sp);
extern "C" void vaivel_fiber_trampoline();
extern "C" void vaivel_fiber_start_c(void *self) { vaivel::sim::Fiber::entry(static_cast<vaivel::sim::Fiber *>(self)); }

#if defined(__x86_64__)
// Frame left on a suspended stack: mxcsr/x87 control word, r15, r14, r13,
// r12, rbx, rbp, return address.
asm(R"(
  .text
  .globl vaivel_fiber_switch
  .type vaivel_fiber_switch,@function
vaivel_fiber_switch:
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
  .size vaivel_fiber_switch,.-vaivel_fiber_switch

  .globl vaivel_fiber_trampoline
  .type vaivel_fiber_trampoline,@function
vaivel_fiber_trampoline:
  movq %rbx, %rdi
  call vaivel_fiber_start_c
  ud2
  .size vaivel_fiber_trampoline,.-vaivel_fiber_trampoline
  .section .note.GNU-stack,"",@progbits
  .text
)");
#elif defined(__aarch64__)
asm(R"(
  .text
  .globl vaivel_fiber_switch
  .type vaivel_fiber_switch,%function
vaivel_fiber_switch:
  sub sp, sp, #176
  stp x19, x20, [sp, #0]
  stp x21, x22, [sp, #16]
  stp x23, x24, [sp, #32]
  stp x25, x26, [sp, #48]
  stp x27, x28, [sp, #64]
  stp x29, x30, [sp, #80]
  stp d8, d9, [sp, #96]
  stp d10, d11, [sp, #112]
  stp d12, d13, [sp, #128]
  stp d14, d15, [sp, #144]
  mov x2, sp
  str x2, [x0]
  mov sp, x1
  ldp x19, x20, [sp, #0]
  ldp x21, x22, [sp, #16]
  ldp x23, x24, [sp, #32]
  ldp x25, x26, [sp, #48]
  ldp x27, x28, [sp, #64]
  ldp x29, x30, [sp, #80]
  ldp d8, d9, [sp, #96]
  ldp d10, d11, [sp, #112]
  ldp d12, d13, [sp, #128]
  ldp d14, d15, [sp, #144]
  add sp, sp, #176
  ret
  .size vaivel_fiber_switch,.-vaivel_fiber_switch

  .globl vaivel_fiber_trampoline
  .type vaivel_fiber_trampoline,%function
vaivel_fiber_trampoline:
  mov x0, x19
  bl vaivel_fiber_start_c
  brk #0
  .size vaivel_fiber_trampoline,.-vaivel_fiber_trampoline
  .section .note.GNU-stack,"",@progbits
  .text
)");
#else
#error "fiber switch not written for this host architecture"
#endif

namespace vaivel::sim {

namespace {
thread_local Fiber *t_current = nullptr;
thread_local Fiber *t_switch_from = nullptr;
thread_local Fiber *t_thread_fiber = nullptr;

}  // namespace

// Completes a switch announced by the fiber that resumed the running one, and
// learns the bounds of the thread's own stack the first time it is left.
void Fiber::finish_switch(void *fake_stack) {
#ifdef VAIVEL_ASAN
  const void *bottom = nullptr;
  std::size_t size = 0;
  __sanitizer_finish_switch_fiber(fake_stack, &bottom, &size);
  if (t_switch_from != nullptr && t_switch_from->asan_bottom_ == nullptr) {
    t_switch_from->asan_bottom_ = bottom;
    t_switch_from->asan_size_ = size;
  }
#else
  (void)fake_stack;
#endif
}

Fiber::Fiber() { t_thread_fiber = this; }

Fiber::Fiber(std::function<void()> body, std::size_t stack_bytes) : body_(std::move(body)) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  stack_bytes_ = (stack_bytes + page - 1) / page * page;
  // One guard page below the stack catches an overflow as a fault.
  void *mem = mmap(nullptr, stack_bytes_ + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) {
    std::perror("fiber stack");
    std::abort();
  }
  mprotect(mem, page, PROT_NONE);
  stack_ = mem;
  auto *base = static_cast<std::uint8_t *>(mem) + page;
  asan_bottom_ = base;
  asan_size_ = stack_bytes_;
#ifdef VAIVEL_ASAN
  // A suspended fiber's stack holds live pointers: the leak checker scans it.
  __lsan_register_root_region(base, stack_bytes_);
#endif
#ifdef VAIVEL_VALGRIND
  valgrind_stack_ = VALGRIND_STACK_REGISTER(base, base + stack_bytes_);
#endif

  // The initial frame makes vaivel_fiber_switch "return" into the trampoline
  // with `this` in the first callee-saved register.
  auto *top = reinterpret_cast<std::uintptr_t *>(base + stack_bytes_);
#if defined(__x86_64__)
  // After the switch's `ret` the stack top is 16-byte aligned again, as the
  // trampoline's call needs.
  *--top = reinterpret_cast<std::uintptr_t>(&vaivel_fiber_trampoline);
  *--top = 0;                                        // rbp
  *--top = reinterpret_cast<std::uintptr_t>(this);   // rbx
  *--top = 0;                                        // r12
  *--top = 0;                                        // r13
  *--top = 0;                                        // r14
  *--top = 0;                                        // r15
  *--top = 0x0000037F00001F80ull;                    // default x87 control word and mxcsr
#else
  top -= 22;
  for (int i = 0; i < 22; ++i) top[i] = 0;
  top[0] = reinterpret_cast<std::uintptr_t>(this);                          // x19
  top[11] = reinterpret_cast<std::uintptr_t>(&vaivel_fiber_trampoline);     // x30
#endif
  sp_ = top;
}

// Reads the stack as raw bytes: the frames of a suspended fiber hold the
// address sanitizer's poisoned red zones, which are the fiber's, not errors.
#if defined(__clang__) || defined(__GNUC__)
__attribute__((no_sanitize("address")))
#endif
std::size_t Fiber::stack_used() const {
  if (stack_ == nullptr) return 0;
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const auto *base = static_cast<const volatile std::uint8_t *>(stack_) + page;
  std::size_t i = 0;
  while (i < stack_bytes_ && base[i] == 0) ++i;
  return stack_bytes_ - i;
}

Fiber::~Fiber() {
  if (stack_ != nullptr) {
#ifdef VAIVEL_ASAN
    __lsan_unregister_root_region(asan_bottom_, stack_bytes_);
#endif
#ifdef VAIVEL_VALGRIND
    VALGRIND_STACK_DEREGISTER(valgrind_stack_);
#endif
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    munmap(stack_, stack_bytes_ + page);
  }
  if (t_thread_fiber == this) t_thread_fiber = nullptr;
  if (t_current == this) t_current = nullptr;
  if (t_switch_from == this) t_switch_from = nullptr;
}

Fiber *Fiber::current() {
  if (t_current == nullptr) t_current = t_thread_fiber;
  return t_current;
}

void Fiber::resume() {
  Fiber *from = current();
  if (from == this) return;
  t_switch_from = from;
  t_current = this;
#ifdef VAIVEL_ASAN
  void *fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, asan_bottom_, asan_size_);
  vaivel_fiber_switch(&from->sp_, sp_);
  finish_switch(fake_stack);
#else
  vaivel_fiber_switch(&from->sp_, sp_);
#endif
}

void Fiber::entry(Fiber *self) {
  finish_switch(nullptr);
  self->body_();
  self->finished_ = true;
  Fiber *to = self->exit_target_ != nullptr ? self->exit_target_ : t_thread_fiber;
  t_switch_from = self;
  t_current = to;
#ifdef VAIVEL_ASAN
  // A finished fiber never comes back: nothing of its stack is kept.
  __sanitizer_start_switch_fiber(nullptr, to->asan_bottom_, to->asan_size_);
#endif
  void *dead_sp = nullptr;
  vaivel_fiber_switch(&dead_sp, to->sp_);
  std::abort();
}

}  // namespace vaivel::sim
