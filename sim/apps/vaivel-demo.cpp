// A short demonstration of the virtual LPC1769: the clock start-up, a line
// sent on UART3 to the console terminal, and bytes echoed back from a device
// on the same line, with what the chip measured in virtual time.
#include <cstdio>
#include <string>

#include "chip.h"
#include "console.h"
#include "lpc17xx.h"
#include "sc.h"
#include "system_lpc17xx.h"
#include "uart.h"

using namespace vaivel::sim;

namespace {

// UART3 at 115200 baud from a 25 MHz peripheral clock: divisor 10, FDR 0xE5.
void open_uart3() {
  LPC_SC->PCONP = LPC_SC->PCONP | (1u << 25);
  LPC_PINCON->PINSEL0 = (LPC_PINCON->PINSEL0 & ~0x0Fu) | 0x0Au;
  LPC_UART3->LCR = 0x83;
  LPC_UART3->DLM = 0;
  LPC_UART3->DLL = 10;
  LPC_UART3->LCR = 0x03;
  LPC_UART3->FDR = 0xE5;
  LPC_UART3->FCR = 0x07;
}

void send(const std::string &s) {
  for (char ch : s) {
    while ((LPC_UART3->LSR & 0x20) == 0) {
    }
    LPC_UART3->THR = static_cast<std::uint8_t>(ch);
  }
}

// A device that answers every byte it receives with the same byte in upper case.
class Echo : public SerialDevice {
 public:
  explicit Echo(Uart &u) : uart_(u) {}
  void on_serial_byte(std::uint8_t b, bool) override {
    uart_.device_send(static_cast<std::uint8_t>(b >= 'a' && b <= 'z' ? b - 32 : b));
  }

 private:
  Uart &uart_;
};

}  // namespace

int main() {
  Chip &c = chip();
  Console console;
  Uart &uart3 = c.uart(3);
  uart3.attach(&console, Console::kBaud);
  console.on_line([](Time t, const std::string &line) {
    std::printf("[%12.6f console] %s\n", static_cast<double>(t) / 1e9, line.c_str());
  });

  std::printf("vaivel virtual LPC1769\n");
  std::printf("  core clock at reset: %.3f MHz\n", static_cast<double>(c.sc().cclk_hz()) / 1e6);
  Time init_done = 0;
  RunResult r = c.run_code(
      [&] {
        SystemInit();
        init_done = chip().now();
      },
      100 * kMs);
  std::printf("  SystemInit: %s after %.1f us; core %.0f MHz, peripheral clocks %.0f MHz\n",
              r.reason == StopReason::FirmwareReturned ? "done" : "stopped", static_cast<double>(init_done) / 1e3,
              static_cast<double>(c.sc().cclk_hz()) / 1e6, static_cast<double>(c.sc().pclk_hz(1, 18)) / 1e6);

  const std::string line = "INICIANDO SISTEMA";
  Time t0 = 0, t1 = 0;
  r = c.run_code(
      [&] {
        open_uart3();
        t0 = chip().now();
        send(line + "\r\n");
        while ((LPC_UART3->LSR & 0x40) == 0) {
        }
        t1 = chip().now();
      },
      100 * kMs);
  std::printf("  UART3 at %.0f baud: %zu bytes took %.1f us (%.2f us a byte)\n", uart3.baud(), line.size() + 2,
              static_cast<double>(t1 - t0) / 1e3, static_cast<double>(t1 - t0) / 1e3 / static_cast<double>(line.size() + 2));

  Echo echo(uart3);
  uart3.attach(&echo, 115200);
  std::string back;
  r = c.run_code(
      [&] {
        send("loopback");
        while (back.size() < 8) {
          if (LPC_UART3->LSR & 0x01) {
            back += static_cast<char>(static_cast<std::uint32_t>(LPC_UART3->RBR));
          } else {
            __WFI();
          }
        }
      },
      100 * kMs);
  std::printf("  echo device on UART3: sent \"loopback\", read back \"%s\" at %.6f s\n", back.c_str(),
              static_cast<double>(c.now()) / 1e9);
  return back == "LOOPBACK" ? 0 : 1;
}
