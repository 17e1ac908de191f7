/* SPDX-License-Identifier: MIT */
/* A bare-metal program for the GDB stub's test, built with debug
 * information and without the kernel or a C library: it counts for ever,
 * one call of bump() a turn, so a debugger has a function to break in,
 * arguments and globals to print and change, and lines to step through.
 * The globals are set before use (nothing here clears .bss). */
#include <stdint.h>

extern uint32_t _stack_top;

volatile uint32_t counter;
uint32_t last_step;

void bump(uint32_t n) {
  counter += n;
  last_step = n;
}

void reset(void) {
  counter = 0;
  last_step = 0;
  for (uint32_t i = 1;; ++i) {
    bump(i);
  }
}

void unexpected(void) {
  for (;;) {
  }
}

/* Initial stack pointer, reset, and the core's other 14 vectors. */
__attribute__((section(".isr_vector"), used)) const void *const vectors[16] = {
    &_stack_top, (const void *)reset,      (const void *)unexpected, (const void *)unexpected,
    (const void *)unexpected, (const void *)unexpected, (const void *)unexpected, 0,
    0, 0, 0, (const void *)unexpected,
    (const void *)unexpected, 0, (const void *)unexpected, (const void *)unexpected,
};
