// UART0..UART3 of the LPC1769 (16550-style, with the fractional divider).
//
// Registers (offsets from the block base):
//   0x00 RBR (read, DLAB 0) / THR (write, DLAB 0) / DLL (DLAB 1)
//   0x04 IER (DLAB 0) / DLM (DLAB 1)
//   0x08 IIR (read) / FCR (write)
//   0x0C LCR   0x14 LSR   0x1C SCR   0x28 FDR
// Interrupt line: UARTn_IRQn (5 + n), level, from the enabled sources.
//
// Every byte takes its frame time on the line at the programmed rate, from
// the divisors and the peripheral clock. An outside device attaches to the
// TXD/RXD lines at its own rate; the receiving end samples the sender's
// waveform at its own bit times, so a rate mismatch garbles bytes and gives
// framing errors as on real lines.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "peripheral.h"

namespace vaivel::sim {

class Chip;

// The far end of a UART's lines.
class SerialDevice {
 public:
  virtual ~SerialDevice() = default;
  // A frame from the UART ended; `byte` is what this device's receiver
  // sampled, `framing_error` when the stop bit read low.
  virtual void on_serial_byte(std::uint8_t byte, bool framing_error) = 0;
};

// Line settings as the firmware programmed them.
struct LineConfig {
  double baud;  // from the divisors and the peripheral clock; 0 when unpowered
  std::uint32_t dll, dlm, fdr, lcr;
};

class Uart : public Peripheral {
 public:
  Uart(Chip &chip, int index);
  ~Uart() override;

  const char *name() const override;
  std::uint32_t base() const override;
  bool read(std::uint32_t offset, unsigned size, std::uint32_t &value) override;
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  const char *reg_name(std::uint32_t offset, bool is_write) const override;
  bool peek(std::uint32_t offset, std::uint32_t &value) const override;

  int index() const { return index_; }

  // Attach the device on the far end, sending and receiving 8N1 at `baud`.
  void attach(SerialDevice *device, double baud);
  void set_device_baud(double baud);
  // The device sends bytes; they go out back to back at the device's rate
  // after anything it queued before.
  void device_send(std::uint8_t byte);
  void device_send(const std::string &bytes);
  // Time at which the device's line falls idle.
  Time device_idle_at() const;

  // The baud rate the UART runs at now (0 when unpowered or no divisor).
  double baud() const;
  LineConfig line_config() const;
  // Called when the firmware's writes change the line settings (DLAB clear).
  void on_config(std::function<void(const LineConfig &)> cb) { config_observers_.push_back(std::move(cb)); }

  // Pin functions changed (routing of TXD/RXD).
  void pins_changed();
  // Observers of every byte the UART puts on its TXD line (before sampling
  // by the device), for traces.
  void on_tx(std::function<void(std::uint8_t)> cb) { tx_observers_.push_back(std::move(cb)); }

  bool powered() const;
  bool txd_routed() const;
  bool rxd_routed() const;
  unsigned rx_fifo_level() const;
  unsigned tx_fifo_level() const;

 private:
  struct RxEntry {
    std::uint8_t byte;
    std::uint8_t errors;  // LSR error bits travelling with the byte
  };

  void update();  // recomputes the interrupt line
  void start_tx();
  void tx_frame_done();
  void device_frame_done();
  void receive(std::uint8_t byte, std::uint8_t errors);
  void arm_timeout();
  void notify_config();
  Time frame_ns() const;

  Chip &chip_;
  int index_;
  // Registers
  std::uint32_t dll_ = 1, dlm_ = 0, ier_ = 0, lcr_ = 0, fcr_ = 0, scr_ = 0, fdr_ = 0x10;
  std::uint32_t lsr_errors_ = 0;  // OE, PE, FE, BI latched until LSR is read
  bool thre_pending_ = false;
  bool timeout_pending_ = false;
  // FIFOs and the shift register
  std::deque<RxEntry> rx_;
  std::deque<std::uint8_t> tx_;
  bool tx_busy_ = false;
  std::uint8_t tx_shift_ = 0;
  Time tx_frame_start_ = 0;
  double tx_bit_ns_ = 0;
  Timer tx_timer_;
  Timer timeout_timer_;
  // Device side
  SerialDevice *device_ = nullptr;
  double device_baud_ = 115200;
  std::deque<std::uint8_t> dev_queue_;
  bool dev_busy_ = false;
  std::uint8_t dev_shift_ = 0;
  Time dev_frame_start_ = 0;
  Timer dev_timer_;
  std::vector<std::function<void(const LineConfig &)>> config_observers_;
  std::vector<std::function<void(std::uint8_t)>> tx_observers_;
  std::string name_;
};

}  // namespace vaivel::sim
