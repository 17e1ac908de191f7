// SPDX-License-Identifier: MIT
// How often a reply read that ends each chunk at its first NUL byte misses
// the device identifier of a module broadcast packet, against the driver's
// UART_Read, which skips NUL bytes. Figures in virtual time on the
// simulator, deterministic: the same on every run.
//
// One node boots with the module port open; one task reads, one packet per
// read, each packet starting at another point of the 1 ms tick (the poll
// boundaries fall elsewhere in the packet each time). Both reads see the
// same start times.
//
//   vaivel-beacon-read [start-times]     (default 1000, spread over a tick)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "cli.h"
#include "chip.h"
#include "chip/uart.h"
#include "lpc17xx.h"
#include "printf.h"
#include "system_lpc17xx.h"
#include "task.h"
#include "uart.h"
#include "wifly_module.h"

using namespace vaivel::sim;

namespace {

const char *const kId = "Vx701LED3<";
constexpr std::uint32_t kPolls = 50;      // each read's wait, ms
constexpr portTickType kPeriod = 100;     // one read per 100 ticks
constexpr Time kPacketDelay = 2 * kMs;    // packet start after the read starts, plus the phase

// The read as first designed: a chunk ends at its first NUL byte, and the
// overflow test measures the receive buffer's text up to its first NUL.
// Gathers at most 255 characters into a 256-byte buffer.
std::uint32_t nul_ending_read(char *Text, const char *Value, std::uint32_t Time) {
  const char *work = Text;
  Text[0] = '\0';
  while (Time != 0) {
    if (UART0Count != 0) {
      LPC_UART0->IER = IER_THRE | IER_RLS;
      std::size_t in_buffer = 0;
      while (in_buffer < BUFSIZE && UART0Buffer[in_buffer] != 0) ++in_buffer;
      if (in_buffer + std::strlen(work) > 255) {
        work = Overflow;
      } else if (work == Text) {
        std::size_t len = std::strlen(Text);
        const std::uint32_t n = UART0Count;
        for (std::uint32_t i = 0; i < n && UART0Buffer[i] != 0; ++i) Text[len++] = static_cast<char>(UART0Buffer[i]);
        Text[len] = '\0';
      }
      UART0Count = 0;
      LPC_UART0->IER = IER_RBR | IER_THRE | IER_RLS;
      if (std::strstr(work, Value) != nullptr) Time = 10;
    }
    Delay_Ms(Task, 1);
    Time = Time - 1;
  }
  UART_Flush(UART0);
  return static_cast<std::uint32_t>(std::strlen(work));
}

struct Run {
  unsigned starts = 0;
  std::vector<Time> phases;
  std::string packet;
  std::vector<std::unique_ptr<Alarm>> sends;
  unsigned missed[2] = {0, 0};  // [0] the NUL-ending read, [1] UART_Read
  unsigned done = 0;
};
Run g_run;

void reader(void *) {
  portTickType last = xTaskGetTickCount();
  for (unsigned variant = 0; variant < 2; ++variant) {
    for (unsigned i = 0; i < g_run.starts; ++i) {
      vTaskDelayUntil(&last, kPeriod);
      Print_Flush(UART_WIFLY);
      auto send = std::make_unique<Alarm>(chip(), [] { chip().uart(0).device_send(g_run.packet); });
      send->arm_in(kPacketDelay + g_run.phases[i]);
      g_run.sends.push_back(std::move(send));
      static char buf[256];
      if (variant == 0) {
        nul_ending_read(buf, "Vx7", kPolls);
      } else {
        UART_Read(UART_WIFLY, buf, 110, "Vx7", kPolls);
      }
      if (std::strstr(buf, kId) == nullptr) ++g_run.missed[variant];
      ++g_run.done;
    }
  }
  for (;;) vTaskDelay(1000);
}

}  // namespace

int main(int argc, char **argv) {
  const vaivel::cli::Command command{
      "vaivel-beacon-read", "[START-TIMES]",
      "How often a reply read that ends each received chunk at its first NUL byte\n"
      "misses the device identifier of a 110-byte module broadcast packet, against\n"
      "the driver's UART_Read, which skips NUL bytes: START-TIMES packets (default\n"
      "1000, 1 to 100000), each starting at another point of one 1 ms tick. Figures\n"
      "in virtual time, the same on every run.",
      {}, "number of start times", 0, 1, ""};
  const std::vector<std::string> operands = vaivel::cli::parse_or_exit(command, argc, argv);
  g_run.starts = 1000;
  if (!operands.empty()) {
    try {
      g_run.starts = static_cast<unsigned>(vaivel::cli::whole_number("start-times", operands[0], 1, 100000));
    } catch (const vaivel::cli::UsageError &) {
      vaivel::cli::fail(command, "'" + operands[0] + "' is not a number of start times from 1 to 100000");
    }
  }
  for (unsigned i = 0; i < g_run.starts; ++i) g_run.phases.push_back(i * kMs / g_run.starts);
  const WiflyModule::Packet p = WiflyModule::build_packet(kId);
  g_run.packet.assign(p.begin(), p.end());

  const Time limit = (2ull * g_run.starts + 2) * kPeriod * kMs;
  const RunResult r = chip().run_code(
      [] {
        SystemInit();
        UART_Init(UART_WIFLY, BR_WF);
        xTaskCreate(reader, reinterpret_cast<const signed char *>("reader"), 512, nullptr, 2, nullptr);
        vTaskStartScheduler();
      },
      limit);
  if (g_run.done != 2 * g_run.starts) {
    std::fprintf(stderr, "the reads did not finish (%u of %u): %s\n", g_run.done, 2 * g_run.starts,
                 r.where.c_str());
    return 1;
  }
  std::printf("110-byte broadcast packet at 115200 baud, %u start times spread over one 1 ms tick\n",
              g_run.starts);
  const char *names[2] = {"chunk ends at its first NUL", "NUL bytes skipped (UART_Read)"};
  for (unsigned v = 0; v < 2; ++v) {
    std::printf("  %-32s identifier missed %4u of %u reads (%.1f %%)\n", names[v], g_run.missed[v], g_run.starts,
                100.0 * g_run.missed[v] / g_run.starts);
  }
  return 0;
}
