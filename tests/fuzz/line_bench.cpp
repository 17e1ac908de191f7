// SPDX-License-Identifier: MIT
// The stand-in chip and kernel of line_bench.h.
#include "line_bench.h"


#include "FreeRTOS.h"
#include "lpc17xx.h"
#include "queue.h"
#include "semphr.h"
#include "task.h"
#include "uart.h"

namespace vaivel::fuzz {
namespace {

constexpr std::size_t kFifoDepth = 16;
// Register offsets in a UART block.
constexpr std::uintptr_t kRbrThr = 0x00, kIer = 0x04, kIir = 0x08, kLsr = 0x14;

struct Byte {
  std::uint8_t value;
  bool garbled;
};

struct Due {
  std::uint64_t tick;
  Chunk chunk;
};

// The receive FIFO: a ring of kFifoDepth bytes.
struct Fifo {
  Byte bytes[kFifoDepth];
  std::size_t head = 0, size = 0;
  bool empty() const { return size == 0; }
  bool full() const { return size == kFifoDepth; }
  const Byte &front() const { return bytes[head]; }
  void push_back(Byte b) { bytes[(head + size++) % kFifoDepth] = b; }
  void pop_front() {
    head = (head + 1) % kFifoDepth;
    --size;
  }
  void clear() { head = size = 0; }
};

struct Bench {
  std::uint32_t ier = IER_RBR | IER_THRE | IER_RLS;
  Fifo fifo;
  std::vector<Due> due;  // in order of their tick
  std::size_t next_due = 0;
  // The tick of due[next_due], or the largest tick when none is left: the
  // one comparison a tick with nothing due costs.
  std::uint64_t next_tick = ~std::uint64_t{0};
  LineRecord record;
};

Bench g;

std::uintptr_t uart0_offset(const volatile void *host) {
  const auto base = reinterpret_cast<std::uintptr_t>(vaivel_sim_block_host(LPC_UART0_BASE));
  const auto at = reinterpret_cast<std::uintptr_t>(host);
  return at >= base && at < base + 0x1000 ? at - base : ~std::uintptr_t{0};
}

// The handler runs for as long as the FIFO raises an enabled interrupt; each
// run must take a byte, or the interrupt would stay pending for good.
void drain() {
  while (!g.fifo.empty() && (g.ier & IER_RBR)) {
    const std::size_t before = g.fifo.size;
    UART0_IRQHandler();
    if (g.fifo.size >= before) fail("the receive interrupt stays pending: the handler took no byte");
  }
}

// A chunk's bytes, one after the other: with the receive interrupt on, the
// handler takes each as it arrives; held off, they wait in the FIFO.
void push(const Chunk &c) {
  for (char ch : c.bytes) {
    if (g.fifo.full()) {
      ++g.record.fifo_overruns;
      continue;
    }
    g.fifo.push_back({static_cast<std::uint8_t>(ch), c.garbled});
    drain();
  }
}

// Chunks due by now that arrive between polls (and those meant for a copy
// that never came within their tick).
void deliver_due_by(std::uint64_t tick, bool at_copy) {
  while (g.next_due < g.due.size() && g.due[g.next_due].tick <= tick) {
    const Due &d = g.due[g.next_due];
    if (d.chunk.during_copy && !at_copy && d.tick == tick) break;
    if (!d.chunk.during_copy && at_copy) break;
    ++g.next_due;
    push(d.chunk);
  }
  g.next_tick = g.next_due < g.due.size() ? g.due[g.next_due].tick : ~std::uint64_t{0};
}

}  // namespace

void Input::chunks(std::vector<Chunk> &out) {
  out.clear();
  while (p_ < end_) {
    Chunk c;
    c.after_ticks = byte();
    const std::uint8_t flags = byte();
    c.during_copy = flags & 1;
    c.garbled = (flags & 6) == 6;  // rare: one chunk in four
    c.bytes = view(byte());
    out.push_back(c);
  }
}

void bench_reset(const std::vector<Chunk> &chunks) {
  g.ier = IER_RBR | IER_THRE | IER_RLS;
  g.fifo.clear();
  g.due.clear();
  g.next_due = 0;
  g.next_tick = ~std::uint64_t{0};
  // Cleared, not replaced: the strings keep their room from run to run.
  g.record.taken.clear();
  g.record.copy_marks.clear();
  g.record.fifo_overruns = 0;
  g.record.ticks = 0;
  std::uint64_t tick = 0;
  for (const Chunk &c : chunks) {
    tick += c.after_ticks;
    g.due.push_back({tick, c});
  }
  UART0Count = 0;
  UART0Status = 0;
  UART0TxEmpty = 1;
  for (std::size_t i = 0; i < BUFSIZE; ++i) UART0Buffer[i] = 0;
  // Chunks due at time 0 are already there when the reader starts.
  deliver_due_by(0, false);
  drain();
}

const LineRecord &bench_record() { return g.record; }

const Gathered &gather(const LineRecord &r, std::size_t size) {
  static Gathered out;  // keeps its room from run to run
  out.text.clear();
  out.overflowed = size == 0;
  const std::size_t limit = size > 0 ? size - 1 : 0;
  std::size_t from = 0;
  for (std::size_t mark : r.copy_marks) {
    const std::size_t end = std::min(mark, from + BUFSIZE);
    if (!out.overflowed) {
      std::size_t kept = 0;
      for (std::size_t i = from; i < end; ++i) kept += r.taken[i] != '\0';
      if (out.text.size() + kept > limit) {
        out.overflowed = true;
      } else {
        for (std::size_t i = from; i < end; ++i) {
          if (r.taken[i] != '\0') out.text.push_back(r.taken[i]);
        }
      }
    }
    from = mark;
  }
  return out;
}

int beacon_state(const std::string &text, const std::string &key) {
  if (key.empty()) return 0;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const std::size_t whole = key.size() + 7;  // tag, "nn", "LED", digit, "<"
  for (std::size_t i = 0; i + whole <= text.size(); ++i) {
    const std::size_t k = i + key.size();
    if (text.compare(i, key.size(), key) == 0 && digit(text[k]) && digit(text[k + 1]) &&
        text.compare(k + 2, 3, "LED") == 0 && digit(text[k + 5]) && text[k + 6] == '<') {
      return text[k + 5] - '0';
    }
  }
  return 0;
}

}  // namespace vaivel::fuzz

using vaivel::fuzz::g;

// ---- The simulation points the register map and the intrinsics call ----

extern "C" {

uint64_t vaivel_sim_now_ns = 0;
uint64_t vaivel_sim_deadline_ns = ~uint64_t{0};
unsigned char vaivel_sim_space[VAIVEL_SIM_PAGES][4096];
// Only UART0 is reached here; any other block lands in the trap page.
void *vaivel_sim_trap_host(uint32_t chip_addr) { return &vaivel_sim_space[VAIVEL_SIM_TRAP_PAGE][chip_addr & 0xFFFu]; }
uint32_t SystemCoreClock = 100000000u;

void vaivel_sim_service(void) {}

// The drivers wait in __WFI only for a transmitted byte to be reported
// gone; the line takes every byte at once here.
void vaivel_sim_wfi(void) {
  UART0TxEmpty = 1;
  UART1TxEmpty = 1;
  UART2TxEmpty = 1;
  UART3TxEmpty = 1;
}
void vaivel_sim_set_primask(uint32_t) {}
void vaivel_sim_set_basepri(uint32_t) {}
uint32_t vaivel_sim_get_basepri(void) { return 0; }

uint32_t vaivel_sim_read(const volatile void *host, unsigned) {
  switch (vaivel::fuzz::uart0_offset(host)) {
    case vaivel::fuzz::kRbrThr: {
      if (g.fifo.empty()) return 0;
      const vaivel::fuzz::Byte b = g.fifo.front();
      g.fifo.pop_front();
      if (!b.garbled) g.record.taken.push_back(static_cast<char>(b.value));
      return b.value;
    }
    case vaivel::fuzz::kIer:
      return g.ier;
    case vaivel::fuzz::kIir:
      if (!g.fifo.empty() && (g.ier & IER_RBR)) return g.fifo.front().garbled ? (IIR_RLS << 1) : (IIR_RDA << 1);
      return IIR_PEND;
    case vaivel::fuzz::kLsr: {
      uint32_t lsr = LSR_THRE | LSR_TEMT;
      if (!g.fifo.empty()) {
        lsr |= LSR_RDR;
        if (g.fifo.front().garbled) lsr |= LSR_FE | LSR_RXFE;
      }
      return lsr;
    }
    default:
      return 0;
  }
}

void vaivel_sim_write(volatile void *host, uint32_t value, unsigned) {
  if (vaivel::fuzz::uart0_offset(host) != vaivel::fuzz::kIer) return;
  g.ier = value & 0x07;
  if ((g.ier & IER_RBR) == 0) {
    // The reader holds the receive interrupt off to copy a chunk.
    g.record.copy_marks.push_back(g.record.taken.size());
    vaivel::fuzz::deliver_due_by(g.record.ticks, true);
  } else {
    vaivel::fuzz::drain();
  }
}

// ---- The kernel calls of the reply matching and the WiFly link ----

static int g_mutex;

xQueueHandle xQueueCreateMutex(unsigned char) { return &g_mutex; }
portBASE_TYPE xQueueTakeMutexRecursive(xQueueHandle, portTickType) { return pdTRUE; }
portBASE_TYPE xQueueGiveMutexRecursive(xQueueHandle) { return pdTRUE; }
signed portBASE_TYPE xQueueGenericReceive(xQueueHandle, void *const, portTickType, portBASE_TYPE) { return pdTRUE; }
signed portBASE_TYPE xQueueGenericSend(xQueueHandle, const void *const, portTickType, portBASE_TYPE) { return pdTRUE; }

// The whole delay in one step: no firmware code runs while the task waits,
// so the chunks due in the ticks it covers arrive one after the other at its
// end exactly as they would tick by tick (a chunk due during a copy at the
// last tick still waits for that copy).
void vTaskDelay(portTickType ticks) {
  g.record.ticks += ticks;
  vaivel_sim_now_ns += std::uint64_t{ticks} * 1000000u;
  if (g.record.ticks >= g.next_tick) vaivel::fuzz::deliver_due_by(g.record.ticks, false);
  if (!g.fifo.empty()) vaivel::fuzz::drain();
}

}  // extern "C"
