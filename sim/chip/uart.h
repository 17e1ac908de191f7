// SPDX-License-Identifier: MIT
// UART0..UART3 of the LPC1769 (16550-style, with the fractional divider).
//
// Registers (offsets from the block base):
//   0x00 RBR (read, DLAB 0) / THR (write, DLAB 0) / DLL (DLAB 1)
//   0x04 IER (DLAB 0) / DLM (DLAB 1)
//   0x08 IIR (read) / FCR (write)
//   0x0C LCR   0x14 LSR (read-only)   0x1C SCR   0x28 FDR
//   UART1 only: 0x10 MCR, 0x18 MSR (read-only)
// Interrupt line: UARTn_IRQn (5 + n), level, from the enabled sources:
//   receive line status, receive data available, character time-out, THRE.
//
// Every byte takes its frame time on the line at the programmed rate, from
// the divisors and the peripheral clock. An outside device attaches to the
// TXD/RXD lines at its own rate; the receiving end samples the sender's
// waveform at its own bit times, so a rate mismatch garbles bytes and gives
// framing errors as on real lines.
//
// The UART works only while powered (PCONP) and sees its lines only while
// the pins carry its TXD/RXD functions (PINSEL).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "clock_gate.h"
#include "peripheral.h"
#include "register_table.h"

namespace vaivel::sim {

class Chip;

// The nearest whole nanosecond to `ns`, halves away from zero: what
// std::llround gives, without the library call for the times a line uses
// (every bit sample of every byte asks for one).
Time nearest_ns(double ns);

// The far end of a UART's lines.
class SerialDevice {
 public:
  virtual ~SerialDevice() = default;
  // A frame from the UART ended; `byte` is what this device's receiver
  // sampled, `framing_error` when the stop bit read low.
  virtual void on_serial_byte(std::uint8_t byte, bool framing_error) = 0;
};

// One frame driven onto one of a UART's lines, as the wire carries it (for
// waveform views): bit k of `levels` is the level during the k-th bit time
// from the start bit, high beyond 16 and from `end` on.
struct LineFrame {
  bool rxd;  // on RXD, driven by the device; else on TXD, driven by the UART
  Time start, end;
  double bit_ns;
  std::uint16_t levels;
};

// Line settings as the firmware programmed them.
struct LineConfig {
  double baud;  // from the divisors and the peripheral clock; 0 when unpowered
  std::uint32_t dll, dlm, fdr, lcr;
};

// One direction of a serial link: the frames its sender drove onto the wire
// and its receiver's readings of them. A reading starts at a frame's start
// edge and samples the wire at the receiver's own bit times: the start bit
// at 0.5 bit, data bits LSB first at 1.5, 2.5, ..., then parity (when the
// receiver's format has one) and the first stop bit; the byte is handed over
// when the stop bit is sampled.
//
// Model choice: the receiver does not re-synchronise inside a frame, so each
// frame the sender drives yields exactly one received byte, however far the
// rates differ; a start bit sampled high counts as a framing error.
class SerialWire {
 public:
  // `errors` holds the LSR bits FE, PE and BI found by the reading.
  using Deliver = std::function<void(std::uint8_t byte, std::uint8_t errors)>;

  SerialWire(Chip &chip, Deliver deliver);

  // The sender drives one frame from `start` to `end`; bit k of `levels` is
  // the level during its k-th bit time (start bit first), high beyond 16.
  void put(Time start, Time end, double bit_ns, std::uint16_t levels);
  // The sender stops driving at `at` (power or pin function lost): the wire
  // idles high from then on.
  void truncate(Time at);
  // The receiver reads the frame that starts at `start`, with its own bit
  // time and frame format (an LCR value).
  void read(Time start, double bit_ns, std::uint32_t lcr);
  // The receiver stops seeing the wire: pending readings are dropped.
  void drop_readings();
  // Level of the wire at `t` (idle is high).
  bool level(Time t) const;
  // Frames kept for readings still to come (memory use, for tests).
  std::size_t frames_held() const { return frames_.size(); }

  // Levels of a frame of `byte` in the format of `lcr`.
  static std::uint16_t frame_levels(std::uint8_t byte, std::uint32_t lcr);
  // Bit times of a frame in the format of `lcr` (1.5 stop bits possible).
  static double frame_bits(std::uint32_t lcr);

 private:
  struct Frame {
    Time start, end;
    double bit_ns;
    std::uint16_t levels;
  };
  struct Reading {
    Time start, done;  // start edge; time of the stop-bit sample
    double bit_ns;
    std::uint32_t lcr;
  };

  void fire();
  void prune();
  void decode(const Reading &r, std::uint8_t &byte, std::uint8_t &errors) const;

  std::deque<Frame> frames_;
  Chip &chip_;
  std::deque<Reading> readings_;  // in order of `done`
  Deliver deliver_;
  Alarm timer_;
};

class Uart : public Peripheral {
 public:
  static constexpr unsigned kFifoDepth = 16;

  // UART<block.instance>.
  Uart(Chip &chip, const Block &block);
  ~Uart() override;

  bool read(std::uint32_t offset, unsigned size, std::uint32_t &value) override;
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  const char *reg_name(std::uint32_t offset, bool is_write) const override;
  bool peek(std::uint32_t offset, std::uint32_t &value) const override;

  int index() const { return index_; }
  // The chip this UART belongs to (for the devices wired to it).
  Chip &chip() const { return chip_; }

  // Attach the device on the far end, sending and receiving 8N1 at `baud`.
  void attach(SerialDevice *device, double baud);
  void set_device_baud(double baud);
  // The device sends bytes; they go out back to back at the device's rate
  // after anything it queued before.
  void device_send(std::uint8_t byte);
  void device_send(const std::string &bytes);
  // Time at which the device's line falls idle.
  Time device_idle_at() const;

  // The baud rate the UART runs at now (0 when unpowered).
  double baud() const { return baud_; }
  LineConfig line_config() const;
  // Called when the firmware's writes change the line settings (DLAB clear),
  // and when a clock or power change moves the rate.
  void on_config(std::function<void(const LineConfig &)> cb) { config_observers_.push_back(std::move(cb)); }

  // Pin functions changed (routing of TXD/RXD).
  void pins_changed() override;
  // Observers of every byte the UART puts on its TXD line (before sampling
  // by the device), for traces. Told when the byte's frame ends; a byte sent
  // while TXD is not routed never reaches the line and is not reported.
  void on_tx(std::function<void(std::uint8_t)> cb) { tx_observers_.push_back(std::move(cb)); }
  // Observers of every frame put on either line, told when it starts (the
  // UART's own only while TXD is routed). Model choice: a frame cut short by
  // a loss of power or of the pin function is reported whole.
  void on_line_frame(std::function<void(const LineFrame &)> cb) { frame_observers_.push_back(std::move(cb)); }

  bool powered() const;
  bool txd_routed() const;
  bool rxd_routed() const;
  unsigned rx_fifo_level() const;
  unsigned tx_fifo_level() const;
  // One frame in the current format at the current rate; 0 without a rate.
  Time frame_ns() const;
  // Frames both lines keep for readings still to come (memory use, for tests).
  std::size_t frames_held() const { return txd_.frames_held() + rxd_.frames_held(); }

 private:
  struct RxEntry {
    std::uint8_t byte;
    std::uint8_t errors;  // LSR error bits travelling with the byte
  };

  void update();  // recomputes the interrupt line
  // The identification of the highest enabled pending source (IIR bits 3:0).
  std::uint32_t interrupt_id() const;
  bool line_status_pending() const;
  unsigned trigger_level() const;
  std::uint32_t lsr_value() const;
  static const RegisterTable &registers();
  unsigned variant() const;  // which rows are there now
  std::uint32_t register_value(int id) const;
  // One bit time at baud() (0 without a rate).
  double bit_ns() const { return bit_ns_; }
  // The rate worked out from the divisors, FDR, the peripheral clock and
  // power; rate_changed() keeps baud() and bit_ns() to it after every
  // change of one of them (a byte's frame asks for them at each send).
  double rate() const;
  void rate_changed();

  void try_start_tx();
  void start_tx(Time at);
  void tx_frame_done();
  void device_start(Time at);
  void device_frame_done();
  void receive(std::uint8_t byte, std::uint8_t errors);
  void arm_timeout();
  void clock_changed(bool power_edge);
  void power_lost();
  void settings_changed();
  void notify_config();

  Chip &chip_;
  const RegisterTable &regs_ = registers();  // looked up at every access
  int index_;
  // Registers
  std::uint32_t dll_ = 1, dlm_ = 0, ier_ = 0, lcr_ = 0, fcr_ = 0, scr_ = 0, fdr_ = 0x10, mcr_ = 0;
  bool overrun_ = false;  // OE latched until LSR is read
  bool thre_pending_ = false;
  bool timeout_pending_ = false;
  // FIFOs and the shift register
  std::deque<RxEntry> rx_;
  std::deque<std::uint8_t> tx_;
  bool tx_busy_ = false;
  bool tx_on_line_ = false;  // the shifter's frame is driven onto TXD
  std::uint8_t tx_shift_ = 0;
  Time tx_frame_end_ = 0;
  Alarm tx_timer_;
  Alarm timeout_timer_;
  SerialWire txd_;  // UART -> device
  SerialWire rxd_;  // device -> UART
  // Device side
  SerialDevice *device_ = nullptr;
  double device_baud_ = 115200;
  std::deque<std::uint8_t> dev_queue_;
  bool dev_busy_ = false;
  Time dev_frame_end_ = 0;
  Alarm dev_timer_;
  double baud_ = 0.0;
  double bit_ns_ = 0.0;
  // Whether TXD and RXD were routed when PINCON was last written.
  bool txd_was_routed_ = false;
  bool rxd_was_routed_ = false;
  // Settings as last reported, to tell changes apart
  LineConfig reported_{};
  std::vector<std::function<void(const LineConfig &)>> config_observers_;
  std::vector<std::function<void(std::uint8_t)>> tx_observers_;
  std::vector<std::function<void(const LineFrame &)>> frame_observers_;
  ClockGate gate_;  // last: told of clock changes once the rest is built
};

}  // namespace vaivel::sim
