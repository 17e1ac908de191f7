// SPDX-License-Identifier: MIT
// Fuzz target: the reply matching (UART_Read, Check_Read) over arbitrary
// chunk sequences and timings, buffer sizes, awaited texts and poll counts.
//
// Input: [size][polls][awaited length][awaited text][check?], then chunks
// (line_bench.h). The gathered text must be what the chunks the reader took
// make of it (NUL bytes skipped, nothing past the buffer, the first chunk
// that does not fit ends it); the result its length, or that of the
// overflow text; the port flushed at the end.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "line_bench.h"
#include "printf.h"
#include "uart.h"

using namespace vaivel::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  Input in(data, size);
  const std::uint8_t size_byte = in.byte();
  const std::uint32_t buf_size = size_byte == 255 ? 256 : size_byte;
  const std::uint32_t polls = in.byte();
  std::string value = in.text(in.byte() % 8);
  value.resize(std::strlen(value.c_str()));  // what the firmware sees of it
  const bool check = in.byte() & 1;
  static std::vector<Chunk> chunks;  // keeps its room from run to run
  in.chunks(chunks);
  bench_reset(chunks);

  std::unique_ptr<char[]> text(new char[buf_size == 0 ? 1 : buf_size]);
  char *buf = buf_size == 0 ? nullptr : text.get();
  const std::uint32_t ret = check ? Check_Read(UART0, buf, buf_size, value.c_str(), polls)
                                  : UART_Read(UART0, buf, buf_size, value.c_str(), polls);

  const LineRecord &rec = bench_record();
  const Gathered &want = gather(rec, buf_size);
  const std::uint32_t want_len = want.overflowed ? static_cast<std::uint32_t>(std::strlen(Overflow))
                                                 : static_cast<std::uint32_t>(want.text.size());
  if (buf_size > 0) {
    if (std::memchr(buf, '\0', buf_size) == nullptr) fail("the gathered text is not terminated inside its buffer");
    if (want.text != buf) fail("gathered text differs from the chunks taken", std::string(buf) + " | " + want.text);
    if (check) {
      const bool found = want_len != 0 && want.text.find(value) != std::string::npos;
      if (ret != (found ? 1u : 0u)) fail("Check_Read's answer");
    } else if (ret != want_len) {
      fail("UART_Read's result is not the working text's length");
    }
  } else if (ret != 0) {
    fail("a read into a buffer of size 0 gathers nothing");
  }

  // The read ends only after its polls, and each poll that sees the awaited
  // text gives it ten more.
  const std::uint64_t most = polls + 10u * rec.copy_marks.size();
  if (rec.ticks > most) fail("the read ran past its polls");
  if (!want.overflowed && !value.empty() && want.text.find(value) == std::string::npos && rec.ticks != polls) {
    fail("a read that never saw its text must last exactly its polls");
  }
  if (UART0Count != 0) fail("the port is not flushed at the end");
  for (std::size_t i = 0; i < BUFSIZE; ++i) {
    if (UART0Buffer[i] != 0) fail("the receive buffer is not zeroed at the end");
  }
  return 0;
}
