// SPDX-License-Identifier: MIT
// Console terminal on the far end of the node's UART3.
//
// Interface: the RXD side of one 8N1 line at 115200 baud (on_serial_byte(),
// a SerialDevice attached to the chip's UART); the terminal sends nothing.
// It also keeps the line configuration that each UART of the chip reports
// (report_config()), so traces can show how the firmware set the ports up.
// connect() wires it to a chip: the terminal on UART3's lines, and every
// port's configuration changes reported once the firmware's writes to that
// port have settled (programming a port takes several register writes, and
// the rate in between them is no rate anyone set).
//
// Received bytes are cut into lines at CR LF; each line is stamped with the
// virtual time of its last byte and handed to the listeners.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The chip's UART model (sim/chip), named by its directory so that the
// driver's uart.h of a firmware test cannot stand in for it.
#include "chip/uart.h"
#include "peripheral.h"
#include "window.h"

namespace vaivel::sim {

struct ConsoleLine {
  Time time;         // when the LF of its CR LF arrived, ns
  std::string text;  // without the CR LF
};

struct ConsoleConfigReport {
  Time time;
  int port;
  LineConfig config;
};

class Chip;

class Console : public SerialDevice {
 public:
  static constexpr double kBaud = 115200;
  static constexpr int kPorts = 4;
  static constexpr int kPort = 3;  // the node's console UART
  // A port's settings are reported once they have not changed for this
  // long. Model choice: far above the few register writes that program a
  // port, far below any character time.
  static constexpr Time kConfigSettle = 10 * kUs;

  explicit Console(Chip &chip) : chip_(chip) {}
  Console(const Console &) = delete;
  Console &operator=(const Console &) = delete;

  // A frame ended on the line. Model choice: a byte with a framing error is
  // kept as it was sampled, and counted.
  void on_serial_byte(std::uint8_t byte, bool framing_error) override;

  // Attaches the terminal to UART3 of its chip at kBaud and follows the line
  // configuration of its four UARTs. Once per console; the chip's UARTs keep
  // calling back, so the console outlives the chip's runs.
  void connect();

  // Port `port` (0..3) now runs with `config`; recorded and passed on.
  void report_config(int port, const LineConfig &config);

  void on_line(std::function<void(Time, const std::string &)> cb) { line_listeners_.push_back(std::move(cb)); }
  void on_config(std::function<void(Time, int, const LineConfig &)> cb) { config_listeners_.push_back(std::move(cb)); }

  // The latest whole lines (by default the last kLinesKept), in order; every
  // line goes to the on_line() listeners as it comes.
  static constexpr std::size_t kLinesKept = 4096;
  const Window<ConsoleLine> &lines() const { return lines_; }
  // Bytes received after the last CR LF.
  const std::string &pending() const { return pending_; }
  std::size_t framing_errors() const { return framing_errors_; }
  // The latest configuration reports (the last kReportsKept), in order, and
  // the latest of one port (kept for every port, however long ago).
  static constexpr std::size_t kReportsKept = 256;
  const Window<ConsoleConfigReport> &config_reports() const { return reports_; }
  std::optional<LineConfig> config(int port) const;
  // Keeps the last `n` lines and reports instead.
  void keep(std::size_t n) {
    lines_.set_capacity(n);
    reports_.set_capacity(n);
  }

 private:
  Chip &chip_;
  std::string pending_;
  Window<ConsoleLine> lines_{kLinesKept};
  std::size_t framing_errors_ = 0;
  Window<ConsoleConfigReport> reports_{kReportsKept};
  std::array<std::optional<LineConfig>, kPorts> latest_{};
  // Per port, while connected: the settings waiting to settle.
  struct Follow {
    std::unique_ptr<Alarm> settle;
    LineConfig latest{};
  };
  std::array<Follow, kPorts> follow_;
  std::vector<std::function<void(Time, const std::string &)>> line_listeners_;
  std::vector<std::function<void(Time, int, const LineConfig &)>> config_listeners_;
};

}  // namespace vaivel::sim
