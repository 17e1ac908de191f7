// SPDX-License-Identifier: MIT
// One virtual node: the board (the virtual LPC1769 with every device wired
// to its pins and lines, the stimuli and the events) and what runs the
// node's firmware on it.
//
// Wiring (as on the board):
//   console terminal   UART3 (P0.0 TXD3, P0.1 RXD3), 115200 8N1, output only
//   Wi-Fi module       UART0 (P0.2 TXD0, P0.3 RXD0), 115200 8N1
//   MMA7361            X, Y, Z on AD0.0..AD0.2 (P0.23..P0.25), g-select P0.18
//   LED panel          LED1..LED4 on P0.6..P0.9, lit while high
//
// Two kinds of firmware run on the same board (class Firmware below): the
// host build of the firmware's sources on the chip's fibers (Node(options),
// from the library of one group tag), or the flashed image executed
// instruction by instruction (an image node; see sim/apps). Everything the
// board does is the same for both.
//
// Construction powers the chip up at virtual time 0 and starts the reset
// path. Nothing runs until run_until().
//
// The chip, the kernel and the firmware's globals are process-wide, so there
// is at most one Node in a process, for the whole life of the process; once
// it is destroyed the chip must not run again.
//
// Everything observable is reported as a NodeEvent (node_event.h), in
// virtual-time order,
// to the listeners given to on_event(). Events of a run are delivered by the
// end of that run_until(). The group tag of a host node's firmware is fixed
// at build time: link the library of that tag (vaivel_add_node_firmware in
// sim/node/CMakeLists.txt); an image carries its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chip.h"
#include "node_event.h"
#include "node_signal.h"
#include "peripheral.h"

namespace vaivel::sim {

class Console;
class LedPanel;
class Mma7361;
class WiflyModule;

enum class Axis { X, Y, Z };

// One stack of the firmware and how deep it has been used, in bytes.
struct StackMark {
  std::string name;        // "main" (the main stack) or the task's name
  std::uint32_t size = 0;  // its size
  std::uint32_t used = 0;  // the deepest it has been used (high-water mark)
};

// What runs the node's firmware on the board's chip.
class Firmware {
 public:
  virtual ~Firmware() = default;
  // "host" (the sources built for the simulator) or "image" (the flashed ELF).
  virtual const char *kind() const = 0;
  // The group tag the firmware was built with (the opening of its beacons).
  virtual std::string group_tag() const = 0;
  // Power-up: the reset path begins on `chip`, whose devices are wired.
  // Nothing runs until run_until().
  virtual void power_up(Chip &chip) = 0;
  // Runs the firmware until virtual time `horizon` (or until it stops for
  // good). Returns why it stopped.
  virtual RunResult run_until(Chip &chip, Time horizon) { return chip.run_until(horizon); }
  // Stopped for good (a fault, an unmodelled access).
  virtual bool halted(const Chip &chip) const { return chip.halted(); }
  // The high-water marks of the firmware's stacks, where it can tell them
  // (the image: its main stack and every task); empty for the host build.
  virtual std::vector<StackMark> stack_marks() const { return {}; }
  // `report` is called when a task's stack is seen to have overflowed.
  virtual void on_stack_overflow(std::function<void(const StackMark &)> report) { (void)report; }
  // `report` is called with the name of the task the kernel switches to,
  // at each switch (a firmware task by its entry function, the kernel's
  // own by the name it keeps), where the firmware can tell; an empty
  // function stops the reports.
  virtual void on_task_switch(Chip &chip, std::function<void(const std::string &)> report) {
    (void)chip;
    (void)report;
  }
  // Bytes of the kernel heap in use, where the node can tell (the host
  // build: the simulator's kernel); -1 otherwise.
  virtual long heap_in_use() const { return -1; }
  virtual long heap_size() const { return -1; }
};

// The host build of the firmware's sources, for the group tag of the node
// library it comes from: SystemInit, then the firmware's main, on fibers.
std::unique_ptr<Firmware> host_firmware();

class Node {
 public:
  struct Options {
    int id = 1;                 // the node's number, for the world's output
    std::uint64_t seed = 1;     // accelerometer noise and module garbage
    double noise_mv = 3.0;      // accelerometer output noise, mV rms (0: none)
    bool console_uart = false;  // also report UART3's bytes as Uart events
    bool heap_events = false;   // report the kernel heap in use (Heap events) and, on a host
                                // node, its host stacks at the end (Stack events)
    // How many of their latest entries the devices keep of what they
    // record (console lines, LED patterns, pin changes, module commands);
    // 0: each device's own default. Everything is reported as events as
    // it happens, so a node process that only streams events keeps few.
    std::size_t history = 0;
    // Report the board's lines (pins, serial frames, converter samples,
    // task switches) as NodeSignals to on_signal()'s listeners.
    bool signals = false;
  };

  // A node running the host firmware of the linked node library.
  explicit Node(const Options &options);
  // A node running `firmware` on the board.
  Node(const Options &options, std::unique_ptr<Firmware> firmware);
  ~Node();
  Node(const Node &) = delete;
  Node &operator=(const Node &) = delete;

  // Runs the firmware until virtual time `horizon` (or until the chip halts
  // for good). Returns why it stopped.
  RunResult run_until(Time horizon);
  // The same, but a run of UART bytes still open at the horizon stays open
  // (its event and those behind it come in a later step, when it ends), so
  // the events do not depend on where runs stop: the world's lockstep.
  RunResult run_step(Time horizon);
  // The time of the earliest event run_step() still holds back, or kNever.
  Time held_since() const;
  Time now() const;
  // The end of the run: reports what the firmware can tell only then (a
  // "stack" event for each of its stacks), at now().
  void finish();

  // --- Stimuli, each taking effect at virtual time `at` (>= now()) ---

  // `g` added to the rest acceleration (0, 0, 1 g) along `axis` for `hold`,
  // then back at rest.
  void tilt(Time at, Axis axis, double g, Time hold);
  // The acceleration, in g, from `at` on.
  void set_acceleration(Time at, double x, double y, double z);
  // Switches a fault of the Wi-Fi module at `at`, by its name in the fault
  // table (kModuleFaults, module_faults.h); `param` 0 takes the table's
  // default. Off undoes it: "slow" replies on time again, "baud" is back at
  // 115200, "drop-set" is disarmed. Throws std::invalid_argument for an
  // unknown name, or for a one-shot fault ("restart", "garbage") switched
  // off.
  void module_fault(Time at, const std::string &fault, bool on, double param = 0);
  // The module reboots at `at` as after a "reboot" command's restart.
  void module_reboot(Time at);
  // A packet from the network reaches the module at `at`.
  void receive_packet(Time at, std::vector<std::uint8_t> packet);
  // A broadcast packet carrying `deviceid` reaches the module at `at`.
  void receive_beacon(Time at, const std::string &deviceid);

  // --- Observation ---

  void on_event(std::function<void(const NodeEvent &)> listener);
  // With Options::signals: every NodeSignal, in virtual-time order of its
  // start, as it happens (a Frame when it starts, so before the bytes'
  // "uart" event).
  void on_signal(std::function<void(const NodeSignal &)> listener);
  const Options &options() const;
  // The group tag of the host firmware of the linked node library (CLAVEB).
  static const char *group_tag();
  // The group tag of the firmware this node runs.
  std::string tag() const;
  Firmware &firmware();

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
