// SPDX-License-Identifier: MIT
// Fuzz target: the beacon read (Wifly_Udp_Read) over arbitrary chunk
// sequences and timings and group tags of 0 to 4 characters.
//
// Input: [tag length][tag], then chunks (line_bench.h). The state read must
// be that of the first whole beacon of the tag (tag, two digits, "LED", one
// digit, "<") in the text the read gathered, and 0 when the tag was never
// seen: another group's beacon, a malformed one or stray bytes never give a
// state.
#include <cstdint>
#include <cstring>
#include <string>

#include "config.h"
#include "line_bench.h"
#include "printf.h"
#include "uart.h"
#include "wifly.h"

using namespace vaivel::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  Input in(data, size);
  std::string key = in.text(in.byte() % 5);
  key.resize(std::strlen(key.c_str()));
  static std::vector<Chunk> chunks;  // keeps its room from run to run
  in.chunks(chunks);
  bench_reset(chunks);

  const std::int32_t state = Wifly_Udp_Read(UART_WIFLY, key.c_str());

  const Gathered &want = gather(bench_record(), BroadcastSIZE);
  const std::size_t len = want.overflowed ? std::strlen(Overflow) : want.text.size();
  const bool seen = len != 0 && want.text.find(key) != std::string::npos;
  const int expected = seen ? beacon_state(want.text, key) : 0;
  if (state != expected) {
    fail("state read", "tag " + key + ", got " + std::to_string(state) + ", text " + want.text);
  }
  if (UART0Count != 0) fail("the port is not flushed at the end");
  return 0;
}
