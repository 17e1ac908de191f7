// SPDX-License-Identifier: MIT
// A bench for the firmware's reply matching and beacon reading, fast enough
// to run millions of times a minute: the driver sources (uart, printf,
// wifly) compiled as they are, on a stand-in for the chip and the kernel that
// holds only what those paths touch.
//
//  - UART0: a receive FIFO of 16 bytes, IER, IIR, LSR and RBR. A byte in
//    the FIFO raises the data interrupt whenever IER_RBR is on, and the
//    firmware's own UART0_IRQHandler takes it, as the NVIC would. A byte
//    marked as garbled raises the line-status interrupt instead (framing
//    error), so the handler drops it. Bytes beyond 16 while the receive
//    interrupt is held off are lost, as a real FIFO overrun loses them.
//  - The kernel: one task. vTaskDelay(n) moves time on n ticks of 1 ms and
//    hands over the bytes due by then; the mutexes are always free.
//
// Bytes arrive in chunks: each chunk is due a number of ticks after the one
// before, or in the middle of the reader's next copy (after it has held the
// receive interrupt off, before it lets it on again).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <algorithm>
#include <vector>

#include "fuzz_check.h"

namespace vaivel::fuzz {

struct Chunk {
  std::uint32_t after_ticks = 0;  // ticks after the previous chunk was due
  bool during_copy = false;       // arrives while the reader holds the interrupt off
  bool garbled = false;           // every byte with a framing error
  std::string_view bytes;         // in the fuzz input, which outlives the run
};

// Reads fuzz input as a small fixed header the caller takes first and then
// chunks: [after_ticks][flags][length][bytes...], until the data runs out.
class Input {
 public:
  Input(const std::uint8_t *data, std::size_t size) : p_(data), end_(data + size) {}
  std::uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
  std::string text(std::size_t n) { return std::string(view(n)); }
  std::string_view view(std::size_t n) {
    const std::size_t k = std::min<std::size_t>(n, static_cast<std::size_t>(end_ - p_));
    std::string_view v(reinterpret_cast<const char *>(p_), k);
    p_ += k;
    return v;
  }
  // The rest of the input as chunks, into `out` (cleared first).
  void chunks(std::vector<Chunk> &out);

 private:
  const std::uint8_t *p_;
  const std::uint8_t *end_;
};

// What the bench saw during one run.
struct LineRecord {
  // Bytes the handler took from the FIFO as data, in order.
  std::string taken;
  // Length of `taken` each time the reader held the receive interrupt off
  // (IER written with IER_RBR clear): the ends of the reader's chunks.
  std::vector<std::size_t> copy_marks;
  std::size_t fifo_overruns = 0;
  std::uint64_t ticks = 0;
};

// Puts the port and the firmware's receive state back to their reset
// values (IER 0x07, count 0, buffer zeroed, status 0) and schedules the
// chunks from time 0.
void bench_reset(const std::vector<Chunk> &chunks);
const LineRecord &bench_record();

// The gathered text as the reply matching defines it for a buffer of
// `size` bytes, from the chunks the reader took (between two copy marks of
// the record, at most the 64 bytes the receive buffer holds): each chunk's
// non-NUL bytes appended while they fit in size - 1 characters; the first
// chunk that does not fit ends the gathering (overflow). The result is kept
// in the bench and reused by the next call (no allocation per run).
struct Gathered {
  std::string text;
  bool overflowed = false;
};
const Gathered &gather(const LineRecord &r, std::size_t size);

// The state of the first whole beacon of group `key` in `text` (key, two
// digits, "LED", one digit, "<"), 0 without one.
int beacon_state(const std::string &text, const std::string &key);

}  // namespace vaivel::fuzz
