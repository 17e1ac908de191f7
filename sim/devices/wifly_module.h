// SPDX-License-Identifier: MIT
// Wi-Fi module with a text command mode, on the far end of the node's UART0.
//
// Interfaces:
//   Serial line, 8N1 at the module's own baud rate (115200 as configured for
//   this node): bytes in through on_serial_byte() (a SerialDevice, attached to
//   the chip's UART by whoever wires the node), bytes out through the transmit
//   function given at construction.
//   Network side: UDP broadcast packets out (set_network()), packets in
//   (receive_packet()), data-mode bytes out (set_data_sink()).
//
// Modes: data mode passes bytes between the line and the network; "$$$"
// between guard times of line silence enters command mode, where each line
// ended by CR is one command with a text reply. A reboot takes the module
// through a restart, after which it is back in data mode.
//
// Faults for tests and scenarios can be switched on and off at any virtual
// time: a silent transmitter, deafness to "$$$", one "set" swallowed, slow
// replies, a spontaneous restart, garbage on the line and a wrong baud rate.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

// The chip's UART model (sim/chip), named by its directory so that the
// driver's uart.h of a firmware test cannot stand in for it.
#include "chip/uart.h"
#include "peripheral.h"
#include "window.h"

namespace vaivel::sim {

enum class WiflyMode {
  Data,        // bytes pass between the line and the network
  Command,     // lines are commands
  Restarting,  // rebooting: deaf and mute until "*READY*"
};

const char *wifly_mode_name(WiflyMode mode);

// The fields of a broadcast packet other than the device identifier.
// Multi-byte numbers go out MSB first.
struct WiflyBroadcastFields {
  std::array<std::uint8_t, 6> ap_mac{0x00, 0x1E, 0x58, 0x4A, 0x10, 0x22};
  std::uint8_t channel = 6;
  std::uint8_t rssi = 58;  // signal strength as the module reports it (-58 dBm)
  std::uint16_t tcp_port = 2000;
  std::uint32_t rtc = 0;  // real-time clock, seconds
  std::uint16_t battery_mv = 3300;
  std::uint16_t gpio = 0x0210;
  std::string time_of_day = "00:00:00";  // at most 13 characters
  std::string version = "WiFly Ver 4.00, 04-26-13";  // at most 26 characters
  std::uint16_t boot_ms = 300;
  std::array<std::uint16_t, 8> sensors{0x0312, 0x02F8, 0x0000, 0x0000, 0x0A1C, 0x0000, 0x0000, 0x0000};
};

// How the module is configured when it powers up.
struct WiflySettings {
  double baud = 115200;
  // Model choice: the module comes configured for the beacons (UDP, protocol
  // 1) but with the factory's device identifier and broadcast interval.
  std::string device_id = "WiFly-GSX";
  unsigned broadcast_interval = 7;  // seconds, 0 = no broadcasts
  unsigned protocol = 1;
  std::uint32_t seed = 1;  // for the garbage fault
  WiflyBroadcastFields fields;
};

// One command line as it arrived (time of its CR, ns).
struct WiflyCommand {
  Time time;
  std::string line;
};

class WiflyModule : public SerialDevice {
 public:
  using Packet = std::vector<std::uint8_t>;
  using Transmit = std::function<void(const std::string &)>;

  static constexpr double kDefaultBaud = 115200;
  static constexpr Time kGuardTime = 250 * kMs;
  static constexpr Time kProcessingTime = 1 * kMs;
  static constexpr Time kRestartTime = 300 * kMs;
  static constexpr std::size_t kPacketSize = 110;
  static constexpr std::size_t kMaxDeviceId = 32;
  static constexpr unsigned kMaxInterval = 65535;
  static constexpr const char *kPrompt = "<4.00> ";

  // Packet layout (byte offsets).
  static constexpr std::size_t kOffApMac = 0;
  static constexpr std::size_t kOffChannel = 6;
  static constexpr std::size_t kOffRssi = 7;
  static constexpr std::size_t kOffTcpPort = 8;
  static constexpr std::size_t kOffRtc = 10;
  static constexpr std::size_t kOffBattery = 14;
  static constexpr std::size_t kOffGpio = 16;
  static constexpr std::size_t kOffTimeOfDay = 18;
  static constexpr std::size_t kLenTimeOfDay = 13;
  static constexpr std::size_t kOffVersion = 32;
  static constexpr std::size_t kLenVersion = 26;
  static constexpr std::size_t kOffDeviceId = 60;
  static constexpr std::size_t kOffBootMs = 92;
  static constexpr std::size_t kOffSensors = 94;

  // Powers up at the chip's current time, in data mode, already joined to
  // the network. `transmit` puts bytes on the line towards the chip.
  WiflyModule(Chip &chip, Transmit transmit, WiflySettings settings = {});
  ~WiflyModule() override = default;
  WiflyModule(const WiflyModule &) = delete;
  WiflyModule &operator=(const WiflyModule &) = delete;

  // --- Serial line ---
  void on_serial_byte(std::uint8_t byte, bool framing_error) override;
  // The rate the module's UART runs at.
  double baud() const { return baud_; }

  // --- Network side ---
  // Where broadcast packets go (the network medium).
  void set_network(std::function<void(const Packet &)> send) { network_ = std::move(send); }
  // Where data-mode bytes from the line go.
  void set_data_sink(std::function<void(std::uint8_t)> sink) { data_sink_ = std::move(sink); }
  // A packet from the network: passed to the line as raw bytes in data mode,
  // dropped in command mode and while restarting.
  void receive_packet(const Packet &packet);
  // A broadcast packet carrying `device_id` (cut to 32 characters).
  static Packet build_packet(const std::string &device_id, const WiflyBroadcastFields &fields = {});

  // --- Faults ---
  // Nothing the module sends reaches the line (replies, passed-on packets,
  // garbage); inside, it goes on working.
  void set_silent(bool on) { silent_ = on; }
  // "$$$" is taken as ordinary data.
  void set_deaf_to_escape(bool on);
  // The next "set" command is swallowed: neither carried out nor answered.
  // Clears itself once it has struck; false disarms it.
  void drop_next_set(bool on = true) { drop_next_set_ = on; }
  // Every reply comes this much later than it would (0 = normal). A command
  // takes effect when its reply goes out; "$$$" enters command mode when its
  // guard ends and only the "CMD" is late.
  void set_reply_delay(Time extra) { reply_delay_ = extra; }
  // Restarts now without "*Reboot*"; "*READY*" after the restart time.
  void spontaneous_restart() { begin_restart(false); }
  // Puts `count` pseudo-random bytes on the line now.
  void send_garbage(std::size_t count);
  // The module's UART runs at `baud` from now on (reported to on_baud_change).
  void set_baud(double baud);

  bool silent() const { return silent_; }
  bool deaf_to_escape() const { return deaf_; }
  bool drop_next_set_pending() const { return drop_next_set_; }
  Time reply_delay() const { return reply_delay_; }

  // --- State ---
  WiflyMode mode() const { return mode_; }
  const std::string &device_id() const { return device_id_; }
  unsigned broadcast_interval() const { return interval_; }
  // Broadcasts run on the module's own clock, a heartbeat that ticks once a
  // second from power-up (and again from the end of each restart): a packet
  // goes out at the first tick at which the interval in force has passed
  // since the previous packet (since the clock started, before the first).
  // Setting the running interval again keeps the phase; a new interval
  // counts from the last packet, and when that much has already passed the
  // packet goes at the next tick.
  //
  // When the next broadcast packet is due under the settings in force
  // (kNever when none is scheduled).
  Time next_broadcast() const { return broadcast_timer_.armed() ? broadcast_timer_.when() : kNever; }
  // The soonest a packet can go out, whatever the module is told from now
  // on: the due one, or the first tick at least 1 s (the shortest interval)
  // after the last packet (while restarting: 1 s after the restart ends).
  // The world's lookahead.
  Time earliest_broadcast() const;
  unsigned protocol() const { return protocol_; }
  std::uint64_t packets_sent() const { return packets_sent_; }
  std::uint64_t packets_received() const { return packets_received_; }
  std::uint64_t packets_passed() const { return packets_passed_; }
  std::uint64_t packets_dropped() const { return packets_received_ - packets_passed_; }
  // The latest bytes passed to the network side in data mode, in order (by
  // default at most kDataKept), and the latest non-empty command lines
  // received in command mode (the last kCommandsKept).
  static constexpr std::size_t kDataKept = 64 * 1024;
  static constexpr std::size_t kCommandsKept = 4096;
  const std::string &data_bytes() const { return data_bytes_.str(); }
  const Window<WiflyCommand> &commands() const { return commands_; }
  // Keeps the last `n` command lines and the last 16 x `n` data bytes instead.
  void keep(std::size_t n) {
    commands_.set_capacity(n);
    data_bytes_.set_capacity(16 * n);
  }

  // --- Observers (for traces) ---
  void on_mode_change(std::function<void(WiflyMode)> cb) { mode_observers_.push_back(std::move(cb)); }
  void on_device_id_change(std::function<void(const std::string &)> cb) { id_observers_.push_back(std::move(cb)); }
  void on_interval_change(std::function<void(unsigned)> cb) { interval_observers_.push_back(std::move(cb)); }
  void on_broadcast(std::function<void(const Packet &)> cb) { broadcast_observers_.push_back(std::move(cb)); }
  void on_packet_to_uart(std::function<void(const Packet &)> cb) { to_uart_observers_.push_back(std::move(cb)); }
  void on_baud_change(std::function<void(double)> cb) { baud_observers_.push_back(std::move(cb)); }

 private:
  // Work waiting for its time: the "CMD" banner or one command line.
  struct Pending {
    Time due;
    bool banner;
    std::string line;
  };

  void data_byte(std::uint8_t byte, bool framing_error);
  void command_byte(std::uint8_t byte);
  void guard_expired();
  void release_held();
  void pass_to_network(std::uint8_t byte);
  void queue(Pending p);
  void work_due();
  void run_command(const std::string &line);
  void run_set(const std::string &line);
  void send(const std::string &bytes);
  void set_mode(WiflyMode mode);
  void enter_data_mode();
  void begin_restart(bool announce);
  void restart_done();
  void set_device_id(const std::string &id);
  void set_interval(unsigned seconds);
  void start_heartbeat();
  Time next_tick_after(Time t) const;
  void schedule_broadcast();
  void broadcast();

  Chip &chip_;
  Transmit transmit_;
  std::function<void(const Packet &)> network_;
  std::function<void(std::uint8_t)> data_sink_;
  WiflyBroadcastFields fields_;
  Time power_up_;
  std::mt19937 rng_;

  // Settings
  double baud_;
  std::string device_id_;
  unsigned interval_;
  unsigned protocol_;

  // The broadcast heartbeat: its tick 0, and the last packet (tick 0 before
  // the first).
  Time beat_origin_ = 0;
  Time last_beat_ = 0;

  WiflyMode mode_ = WiflyMode::Data;
  // Escape detection in data mode
  Time last_data_rx_ = kNever;  // last byte received in this stay in data mode
  unsigned dollars_ = 0;        // '$' held back as a possible escape
  // Command mode
  std::string line_;
  std::deque<Pending> pending_;

  // Faults
  bool silent_ = false;
  bool deaf_ = false;
  bool drop_next_set_ = false;
  Time reply_delay_ = 0;

  // Counters and records
  std::uint64_t packets_sent_ = 0;
  std::uint64_t packets_received_ = 0;
  std::uint64_t packets_passed_ = 0;
  TextWindow data_bytes_{kDataKept};
  Window<WiflyCommand> commands_{kCommandsKept};

  std::vector<std::function<void(WiflyMode)>> mode_observers_;
  std::vector<std::function<void(const std::string &)>> id_observers_;
  std::vector<std::function<void(unsigned)>> interval_observers_;
  std::vector<std::function<void(const Packet &)>> broadcast_observers_;
  std::vector<std::function<void(const Packet &)>> to_uart_observers_;
  std::vector<std::function<void(double)>> baud_observers_;

  // Alarms last: they are cancelled before the state they touch goes.
  Alarm guard_timer_;
  Alarm work_timer_;
  Alarm restart_timer_;
  Alarm broadcast_timer_;
};

// The module wired to one of the chip's UARTs, as on the board: the UART's
// TXD frames reach the module, the module's bytes go out on the UART's RXD
// line at the module's own rate, and a change of that rate (the wrong-baud
// fault) moves the module's end of the line with it, so a mismatch garbles
// bytes both ways. Detaches the module from the UART when it goes.
class WiredWifly {
 public:
  explicit WiredWifly(Uart &uart, WiflySettings settings = {});
  ~WiredWifly();
  WiredWifly(const WiredWifly &) = delete;
  WiredWifly &operator=(const WiredWifly &) = delete;

  WiflyModule &module() { return module_; }
  const WiflyModule &module() const { return module_; }
  Uart &uart() { return uart_; }
  // Told of every burst of bytes the module puts on the line, when it does.
  void on_transmit(std::function<void(const std::string &)> cb) { transmit_observers_.push_back(std::move(cb)); }

 private:
  void transmit(const std::string &bytes);

  Uart &uart_;
  std::vector<std::function<void(const std::string &)>> transmit_observers_;
  WiflyModule module_;
};

}  // namespace vaivel::sim
