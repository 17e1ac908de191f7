// One virtual node: the node's firmware running on the virtual LPC1769 with
// every device of the board wired to the chip's pins and lines.
//
// Wiring (as on the board):
//   console terminal   UART3 (P0.0 TXD3, P0.1 RXD3), 115200 8N1, output only
//   Wi-Fi module       UART0 (P0.2 TXD0, P0.3 RXD0), 115200 8N1
//   MMA7361            X, Y, Z on AD0.0..AD0.2 (P0.23..P0.25), g-select P0.18
//   LED panel          LED1..LED4 on P0.6..P0.9, lit while high
//
// Construction powers the chip up at virtual time 0 and starts the reset
// path: SystemInit, then the firmware's main. Nothing runs until run_until().
//
// The chip, the kernel and the firmware's globals are process-wide, so there
// is at most one Node in a process, for the whole life of the process; once
// it is destroyed the chip must not run again.
//
// Everything observable is reported as a NodeEvent (node_event.h), in
// virtual-time order,
// to the listeners given to on_event(). Events of a run are delivered by the
// end of that run_until(). The group tag the node's firmware
// was built with is fixed at build time: link the library of that tag
// (vaivel_add_node_firmware in sim/node/CMakeLists.txt).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chip.h"
#include "node_event.h"
#include "peripheral.h"

namespace vaivel::sim {

class Console;
class LedPanel;
class Mma7361;
class WiflyModule;

enum class Axis { X, Y, Z };

class Node {
 public:
  struct Options {
    int id = 1;                 // the node's number, for the world's output
    std::uint64_t seed = 1;     // accelerometer noise and module garbage
    double noise_mv = 3.0;      // accelerometer output noise, mV rms (0: none)
    bool console_uart = false;  // also report UART3's bytes as Uart events
  };

  explicit Node(const Options &options);
  ~Node();
  Node(const Node &) = delete;
  Node &operator=(const Node &) = delete;

  // Runs the firmware until virtual time `horizon` (or until the chip halts
  // for good). Returns why it stopped.
  RunResult run_until(Time horizon);
  Time now() const;

  // --- Stimuli, each taking effect at virtual time `at` (>= now()) ---

  // `g` added to the rest acceleration (0, 0, 1 g) along `axis` for `hold`,
  // then back at rest.
  void tilt(Time at, Axis axis, double g, Time hold);
  // The acceleration, in g, from `at` on.
  void set_acceleration(Time at, double x, double y, double z);
  // Switches a fault of the Wi-Fi module at `at`. Names (module_faults()):
  //   "silent"    nothing the module sends reaches the line
  //   "deaf"      "$$$" is taken as data
  //   "drop-set"  the next "set" command is swallowed (off disarms it)
  //   "slow"      replies come `param` ms late (default 2000); off: on time
  //   "restart"   a spontaneous restart (on only)
  //   "garbage"   `param` random bytes (default 16) on the line (on only)
  //   "baud"      the module's UART runs at `param` baud (default 9600);
  //               off: back at 115200
  // Throws std::invalid_argument for an unknown name.
  void module_fault(Time at, const std::string &fault, bool on, double param = 0);
  static const std::vector<std::string> &module_faults();
  // The module reboots at `at` as after a "reboot" command's restart.
  void module_reboot(Time at);
  // A packet from the network reaches the module at `at`.
  void receive_packet(Time at, std::vector<std::uint8_t> packet);
  // A broadcast packet carrying `deviceid` reaches the module at `at`.
  void receive_beacon(Time at, const std::string &deviceid);

  // --- Observation ---

  void on_event(std::function<void(const NodeEvent &)> listener);
  const Options &options() const;
  // The group tag the firmware was built with (CLAVEB).
  static const char *group_tag();

  std::string led_pattern() const;
  // The state the module's device identifier announces (the number after
  // "LED"), or -1 when it carries none.
  int deviceid_state() const;
  std::string module_deviceid() const;
  unsigned module_interval() const;
  std::string module_mode() const;
  // Console lines so far, in order.
  std::vector<std::string> console_text() const;
  bool halted() const;

  // The devices, for tests and summaries.
  Console &console();
  LedPanel &leds();
  Mma7361 &accelerometer();
  WiflyModule &module();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vaivel::sim
