// SPDX-License-Identifier: MIT
#include "uart.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "chip.h"
#include "nvic.h"
#include "pincon.h"
#include "sc.h"

namespace vaivel::sim {

namespace {

// Register offsets
constexpr std::uint32_t kRbr = 0x00;  // RBR (read) / THR (write) / DLL (DLAB 1)
constexpr std::uint32_t kIer = 0x04;  // IER / DLM (DLAB 1)
constexpr std::uint32_t kIir = 0x08;  // IIR (read) / FCR (write)
constexpr std::uint32_t kLcr = 0x0C;
constexpr std::uint32_t kMcr = 0x10;  // UART1 only
constexpr std::uint32_t kLsr = 0x14;
constexpr std::uint32_t kMsr = 0x18;  // UART1 only
constexpr std::uint32_t kScr = 0x1C;
constexpr std::uint32_t kFdr = 0x28;

// IER
constexpr std::uint32_t kIerRbr = 1u << 0;   // receive data available and character time-out
constexpr std::uint32_t kIerThre = 1u << 1;
constexpr std::uint32_t kIerRls = 1u << 2;
constexpr std::uint32_t kIerMask = 0x307u;   // plus the auto-baud enables, stored only
constexpr std::uint32_t kIerMaskUart1 = 0x38Fu;  // plus modem status and CTS, stored only

// IIR: bit 0 clear while pending, bits 3:1 the source, bits 7:6 FIFOs on
constexpr std::uint32_t kIirNone = 0x1;
constexpr std::uint32_t kIirRls = 0x3u << 1;
constexpr std::uint32_t kIirRda = 0x2u << 1;
constexpr std::uint32_t kIirCti = 0x6u << 1;
constexpr std::uint32_t kIirThre = 0x1u << 1;
constexpr std::uint32_t kIirFifos = 0xC0;

// FCR
constexpr std::uint32_t kFcrEnable = 1u << 0;
constexpr std::uint32_t kFcrRxReset = 1u << 1;
constexpr std::uint32_t kFcrTxReset = 1u << 2;
constexpr std::uint32_t kFcrStored = 0xC9;  // enable, DMA mode, trigger level
constexpr unsigned kTriggerLevels[4] = {1, 4, 8, 14};

// LCR
constexpr std::uint32_t kLcrWordLength = 0x3;  // 5 + n data bits
constexpr std::uint32_t kLcrTwoStop = 1u << 2;
constexpr std::uint32_t kLcrParity = 1u << 3;
constexpr unsigned kLcrParityShift = 4;       // 00 odd, 01 even, 10 forced 1, 11 forced 0
constexpr std::uint32_t kLcrDlab = 1u << 7;
constexpr std::uint32_t kLcr8N1 = 0x03;

// LSR
constexpr std::uint32_t kLsrRdr = 1u << 0;
constexpr std::uint32_t kLsrOe = 1u << 1;
constexpr std::uint32_t kLsrPe = 1u << 2;
constexpr std::uint32_t kLsrFe = 1u << 3;
constexpr std::uint32_t kLsrBi = 1u << 4;
constexpr std::uint32_t kLsrThre = 1u << 5;
constexpr std::uint32_t kLsrTemt = 1u << 6;
constexpr std::uint32_t kLsrRxfe = 1u << 7;

// Register ids of the table rows, and the variants: the divisor latch
// (LCR.DLAB) and UART1's modem registers.
enum : int {
  kRegRbrThr,
  kRegDll,
  kRegIer,
  kRegDlm,
  kRegIirFcr,
  kRegLcr,
  kRegMcr,
  kRegLsr,
  kRegMsr,
  kRegScr,
  kRegFdr,
};
constexpr unsigned kVarDlab0 = 1u << 0;
constexpr unsigned kVarDlab1 = 1u << 1;
constexpr unsigned kVarUart1 = 1u << 2;

// Character time-out after this many character times without FIFO movement.
// Model choice: 4, within the 3.5 to 4.5 of the hardware.
constexpr double kTimeoutChars = 4.0;

// What differs between the four ports beyond their block rows: the
// peripheral clock field and the pins.
struct PortWiring {
  int pclk_sel, pclk_shift;
  unsigned port, txd_pin, rxd_pin, function;
};
constexpr PortWiring kPorts[4] = {
    {0, 6, 0, 2, 3, 1},
    {0, 8, 2, 0, 1, 2},
    {1, 16, 0, 10, 11, 1},
    {1, 18, 0, 0, 1, 2},
};

Time round_ns(double ns) { return nearest_ns(ns); }

unsigned data_bits(std::uint32_t lcr) { return 5 + (lcr & kLcrWordLength); }

// The parity bit a frame carries for `byte` (already cut to its data bits).
bool parity_bit(std::uint8_t byte, std::uint32_t lcr) {
  const bool odd_ones = (std::popcount(static_cast<unsigned>(byte)) & 1) != 0;
  switch ((lcr >> kLcrParityShift) & 3u) {
    case 0: return !odd_ones;  // odd parity
    case 1: return odd_ones;   // even parity
    case 2: return true;       // forced 1
    default: return false;     // forced 0
  }
}

bool same(const LineConfig &a, const LineConfig &b) {
  return a.baud == b.baud && a.dll == b.dll && a.dlm == b.dlm && a.fdr == b.fdr && a.lcr == b.lcr;
}

}  // namespace

// Exact: below 2^52 the whole part and the fraction of a double are exact
// doubles, and from there on every double is whole.
Time nearest_ns(double ns) {
  if (!(ns >= 0.0 && ns < 0x1p62)) return static_cast<Time>(std::llround(ns));
  const auto whole = static_cast<Time>(ns);
  return ns - static_cast<double>(whole) >= 0.5 ? whole + 1 : whole;
}

// ---- SerialWire ----

SerialWire::SerialWire(Chip &chip, Deliver deliver)
    : chip_(chip), deliver_(std::move(deliver)), timer_(chip, [this] { fire(); }) {}

double SerialWire::frame_bits(std::uint32_t lcr) {
  double stop = 1.0;
  if (lcr & kLcrTwoStop) stop = (lcr & kLcrWordLength) == 0 ? 1.5 : 2.0;
  return 1.0 + data_bits(lcr) + ((lcr & kLcrParity) ? 1.0 : 0.0) + stop;
}

std::uint16_t SerialWire::frame_levels(std::uint8_t byte, std::uint32_t lcr) {
  const unsigned n = data_bits(lcr);
  const auto data = static_cast<std::uint8_t>(byte & ((1u << n) - 1));
  std::uint16_t levels = 0xFFFE;  // start bit low, stop bits and idle high
  for (unsigned i = 0; i < n; ++i) {
    if (((data >> i) & 1u) == 0) levels = static_cast<std::uint16_t>(levels & ~(1u << (1 + i)));
  }
  if ((lcr & kLcrParity) && !parity_bit(data, lcr)) levels = static_cast<std::uint16_t>(levels & ~(1u << (1 + n)));
  return levels;
}

void SerialWire::put(Time start, Time end, double bit_ns, std::uint16_t levels) {
  // With nobody reading, frames would only be pruned after the next reading:
  // a line driven with no listener (no device attached, an unrouted or
  // unpowered receiver) would keep every frame it ever carried.
  if (readings_.empty()) prune();
  frames_.push_back({start, end, bit_ns, levels});
}

void SerialWire::truncate(Time at) {
  for (Frame &f : frames_) {
    if (f.end > at) f.end = std::max(at, f.start);
  }
}

void SerialWire::read(Time start, double bit_ns, std::uint32_t lcr) {
  const unsigned samples = 1 + data_bits(lcr) + ((lcr & kLcrParity) ? 1 : 0);  // the last one is the stop bit
  const Reading r{start, start + round_ns((samples + 0.5) * bit_ns), bit_ns, lcr};
  auto at = std::upper_bound(readings_.begin(), readings_.end(), r.done,
                             [](Time t, const Reading &x) { return t < x.done; });
  readings_.insert(at, r);
  timer_.arm_at(readings_.front().done);
}

void SerialWire::drop_readings() {
  readings_.clear();
  timer_.cancel();
  prune();
}

bool SerialWire::level(Time t) const {
  for (const Frame &f : frames_) {
    if (t < f.start || t >= f.end) continue;
    const auto bit = static_cast<std::uint64_t>(static_cast<double>(t - f.start) / f.bit_ns);
    return bit >= 16 || ((f.levels >> bit) & 1u) != 0;
  }
  return true;
}

void SerialWire::decode(const Reading &r, std::uint8_t &byte, std::uint8_t &errors) const {
  auto sample = [&](unsigned k) { return level(r.start + round_ns((k + 0.5) * r.bit_ns)); };
  const unsigned n = data_bits(r.lcr);
  const bool start = sample(0);
  bool all_low = !start;
  unsigned data = 0;
  for (unsigned i = 0; i < n; ++i) {
    if (sample(1 + i)) {
      data |= 1u << i;
      all_low = false;
    }
  }
  byte = static_cast<std::uint8_t>(data);
  errors = 0;
  unsigned k = 1 + n;
  if (r.lcr & kLcrParity) {
    const bool p = sample(k++);
    if (p) all_low = false;
    if (p != parity_bit(byte, r.lcr)) errors |= kLsrPe;
  }
  const bool stop = sample(k);
  if (!stop || start) errors |= kLsrFe;
  // A line held low for the whole character is a break.
  if (all_low && !stop) errors |= kLsrBi;
}

void SerialWire::fire() {
  const Time now = chip_.now();
  while (!readings_.empty() && readings_.front().done <= now) {
    const Reading r = readings_.front();
    readings_.pop_front();
    std::uint8_t byte = 0, errors = 0;
    decode(r, byte, errors);
    deliver_(byte, errors);
  }
  prune();
  if (!readings_.empty()) timer_.arm_at(readings_.front().done);
}

void SerialWire::prune() {
  // Frames that ended before the earliest pending reading began are past use.
  Time keep_from = chip_.now();
  for (const Reading &r : readings_) keep_from = std::min(keep_from, r.start);
  while (!frames_.empty() && frames_.front().end <= keep_from) frames_.pop_front();
}

// ---- Uart ----

Uart::Uart(Chip &chip, const Block &block)
    : Peripheral(block),
      chip_(chip),
      index_(block.instance),
      tx_timer_(chip, [this] { tx_frame_done(); }),
      timeout_timer_(chip, [this] {
        if (powered() && !rx_.empty()) timeout_pending_ = true;
        update();
      }),
      txd_(chip, [this](std::uint8_t byte, std::uint8_t errors) {
        if (device_ != nullptr) device_->on_serial_byte(byte, (errors & kLsrFe) != 0);
      }),
      rxd_(chip, [this](std::uint8_t byte, std::uint8_t errors) { receive(byte, errors); }),
      dev_timer_(chip, [this] { device_frame_done(); }),
      gate_(chip.sc(), block, [this](bool power_edge) { clock_changed(power_edge); }) {
  rate_changed();
  reported_ = line_config();
}

Uart::~Uart() = default;

bool Uart::powered() const { return gate_.powered(); }

bool Uart::txd_routed() const {
  const PortWiring &w = kPorts[index_];
  return chip_.pincon().function(w.port, w.txd_pin) == w.function;
}

bool Uart::rxd_routed() const {
  const PortWiring &w = kPorts[index_];
  return chip_.pincon().function(w.port, w.rxd_pin) == w.function;
}

unsigned Uart::rx_fifo_level() const { return static_cast<unsigned>(rx_.size()); }
unsigned Uart::tx_fifo_level() const { return static_cast<unsigned>(tx_.size()); }

double Uart::rate() const {
  if (!powered()) return 0.0;
  // A divisor of 0 cannot divide; the chip takes it as 1.
  const std::uint32_t divisor = std::max<std::uint32_t>(1, 256 * dlm_ + dll_);
  const PortWiring &w = kPorts[index_];
  const double pclk = static_cast<double>(chip_.sc().pclk_hz(w.pclk_sel, w.pclk_shift));
  const std::uint32_t mulval = std::max<std::uint32_t>(1, (fdr_ >> 4) & 0xFu);
  const std::uint32_t divaddval = fdr_ & 0xFu;
  return pclk / (16.0 * divisor * (1.0 + static_cast<double>(divaddval) / mulval));
}

void Uart::rate_changed() {
  baud_ = rate();
  bit_ns_ = baud_ > 0.0 ? 1e9 / baud_ : 0.0;
}

Time Uart::frame_ns() const { return round_ns(SerialWire::frame_bits(lcr_) * bit_ns()); }

LineConfig Uart::line_config() const { return {baud(), dll_, dlm_, fdr_, lcr_}; }

unsigned Uart::trigger_level() const { return kTriggerLevels[(fcr_ >> 6) & 3u]; }

bool Uart::line_status_pending() const { return overrun_ || (!rx_.empty() && rx_.front().errors != 0); }

std::uint32_t Uart::interrupt_id() const {
  if ((ier_ & kIerRls) && line_status_pending()) return kIirRls;
  if ((ier_ & kIerRbr) && rx_.size() >= trigger_level()) return kIirRda;
  if ((ier_ & kIerRbr) && timeout_pending_) return kIirCti;
  if ((ier_ & kIerThre) && thre_pending_) return kIirThre;
  return kIirNone;
}

void Uart::update() { chip_.nvic().set_irq_line(block().irq(), powered() && interrupt_id() != kIirNone); }

std::uint32_t Uart::lsr_value() const {
  std::uint32_t v = 0;
  if (!rx_.empty()) v |= kLsrRdr | rx_.front().errors;
  if (overrun_) v |= kLsrOe;
  if (tx_.empty()) v |= kLsrThre;
  if (tx_.empty() && !tx_busy_) v |= kLsrTemt;
  for (const RxEntry &e : rx_) {
    if (e.errors != 0) v |= kLsrRxfe;
  }
  return v;
}

const RegisterTable &Uart::registers() {
  // Offset 0x00 and 0x04 are two registers each, picked by LCR.DLAB.
  static const RegisterTable table = {
      {kRbr, "RBR", "THR", kRegRbrThr, kVarDlab0},
      {kRbr, "DLL", "DLL", kRegDll, kVarDlab1},
      {kIer, "IER", "IER", kRegIer, kVarDlab0},
      {kIer, "DLM", "DLM", kRegDlm, kVarDlab1},
      {kIir, "IIR", "FCR", kRegIirFcr},
      {kLcr, "LCR", "LCR", kRegLcr},
      {kMcr, "MCR", "MCR", kRegMcr, kVarUart1},
      {kLsr, "LSR", nullptr, kRegLsr},
      {kMsr, "MSR", nullptr, kRegMsr, kVarUart1},
      {kScr, "SCR", "SCR", kRegScr},
      {kFdr, "FDR", "FDR", kRegFdr},
  };
  return table;
}

unsigned Uart::variant() const { return ((lcr_ & kLcrDlab) ? kVarDlab1 : kVarDlab0) | (index_ == 1 ? kVarUart1 : 0u); }

const char *Uart::reg_name(std::uint32_t offset, bool is_write) const {
  return registers().name(offset, is_write, variant());
}

std::uint32_t Uart::register_value(int id) const {
  switch (id) {
    case kRegRbrThr: return rx_.empty() ? 0u : rx_.front().byte;
    case kRegDll: return dll_;
    case kRegIer: return ier_;
    case kRegDlm: return dlm_;
    case kRegIirFcr: return interrupt_id() | ((fcr_ & kFcrEnable) ? kIirFifos : 0u);
    case kRegLcr: return lcr_;
    case kRegMcr: return mcr_;
    case kRegLsr: return lsr_value();
    case kRegMsr: return 0;  // Model choice: the modem inputs are not modelled.
    case kRegScr: return scr_;
    case kRegFdr: return fdr_;
    default: return 0;
  }
}

bool Uart::peek(std::uint32_t offset, std::uint32_t &value) const {
  const RegisterTable::Hit *h = regs_.find(offset, false, variant());
  if (h == nullptr) return false;
  // Model choice: an unpowered UART reads 0 everywhere.
  value = powered() ? register_value(h->row->id) : 0u;
  return true;
}

bool Uart::read(std::uint32_t offset, unsigned size, std::uint32_t &value) {
  const RegisterTable::Hit *h = regs_.find(offset, false, variant());
  if (size != 4 || h == nullptr) return false;
  if (!gate_.read_passes(value)) return true;
  const int id = h->row->id;
  value = register_value(id);
  switch (id) {
    case kRegRbrThr:  // RBR: takes the head byte
      if (!rx_.empty()) {
        rx_.pop_front();
        timeout_pending_ = false;
        arm_timeout();
      }
      break;
    case kRegIirFcr:  // IIR: identifying THRE acknowledges it
      if ((value & 0xFu) == kIirThre) thre_pending_ = false;
      break;
    case kRegLsr:  // LSR: the errors it reports are consumed
      overrun_ = false;
      if (!rx_.empty()) rx_.front().errors = 0;
      break;
    default: break;
  }
  update();
  return true;
}

bool Uart::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  const RegisterTable::Hit *h = regs_.find(offset, true, variant());
  if (size != 4 || h == nullptr) return false;
  if (!gate_.write_passes()) return true;  // Model choice: writes to an unpowered UART are lost.
  switch (h->row->id) {
    case kRegDll:
      dll_ = value & 0xFFu;
      settings_changed();
      break;
    case kRegRbrThr:  // THR
      thre_pending_ = false;
      // Model choice: a byte written to a full TX FIFO is lost.
      if (tx_.size() < kFifoDepth) tx_.push_back(static_cast<std::uint8_t>(value));
      try_start_tx();
      break;
    case kRegDlm:
      dlm_ = value & 0xFFu;
      settings_changed();
      break;
    case kRegIer: {
      const std::uint32_t old = ier_;
      ier_ = value & (index_ == 1 ? kIerMaskUart1 : kIerMask);
      // Enabling THRE with the FIFO already empty raises it at once.
      if (!(old & kIerThre) && (ier_ & kIerThre) && tx_.empty()) thre_pending_ = true;
      break;
    }
    case kRegIirFcr: {  // FCR
      // Any change of the enable bit clears both FIFOs, as do the reset bits.
      const bool toggled = ((fcr_ ^ value) & kFcrEnable) != 0;
      fcr_ = value & kFcrStored;
      if (toggled || (value & kFcrRxReset)) {
        rx_.clear();
        timeout_pending_ = false;
        timeout_timer_.cancel();
      }
      if ((toggled || (value & kFcrTxReset)) && !tx_.empty()) {
        tx_.clear();
        thre_pending_ = true;
      }
      break;
    }
    case kRegLcr:
      // Model choice: break control (bit 6) is stored but does not drive TXD.
      lcr_ = value & 0xFFu;
      settings_changed();
      break;
    case kRegMcr:
      // Model choice: the modem outputs and loopback are stored only.
      mcr_ = value & 0xFFu;
      break;
    case kRegScr: scr_ = value & 0xFFu; break;
    case kRegFdr:
      fdr_ = value & 0xFFu;
      settings_changed();
      break;
    default: return false;
  }
  update();
  return true;
}

// ---- Transmitter ----

void Uart::try_start_tx() {
  if (!tx_busy_ && !tx_.empty() && powered() && baud() > 0.0) start_tx(chip_.now());
}

void Uart::start_tx(Time at) {
  tx_shift_ = tx_.front();
  tx_.pop_front();
  tx_busy_ = true;
  // Model choice: a frame keeps the rate and format it started with.
  const double bit = bit_ns();
  tx_frame_end_ = at + round_ns(SerialWire::frame_bits(lcr_) * bit);
  tx_timer_.arm_at(tx_frame_end_);
  // The FIFO ran empty as its last byte moved into the shifter. Model
  // choice: THRE is raised at once; the chip's one-character hold-off of
  // the first THRE after an idle line (meant to let a driver fill the FIFO)
  // is not modelled.
  if (tx_.empty()) thre_pending_ = true;
  tx_on_line_ = txd_routed();
  if (tx_on_line_) {
    const std::uint16_t levels = SerialWire::frame_levels(tx_shift_, lcr_);
    txd_.put(at, tx_frame_end_, bit, levels);
    for (auto &cb : frame_observers_) cb(LineFrame{false, at, tx_frame_end_, bit, levels});
    if (device_ != nullptr && device_baud_ > 0.0) txd_.read(at, 1e9 / device_baud_, kLcr8N1);
  }
  update();
}

void Uart::tx_frame_done() {
  tx_busy_ = false;
  if (tx_on_line_) {
    for (auto &cb : tx_observers_) cb(tx_shift_);
  }
  tx_on_line_ = false;
  // The next byte follows back to back, from the end the frame was due.
  if (!tx_.empty() && powered() && baud() > 0.0) {
    start_tx(tx_frame_end_);
  } else {
    update();
  }
}

// ---- Receiver ----

void Uart::receive(std::uint8_t byte, std::uint8_t errors) {
  if (!powered()) return;
  if (rx_.size() >= kFifoDepth) {
    overrun_ = true;  // the arriving byte is lost
  } else {
    rx_.push_back({byte, errors});
  }
  timeout_pending_ = false;
  arm_timeout();
  update();
}

void Uart::arm_timeout() {
  const Time frame = frame_ns();
  if (rx_.empty() || frame == 0) {
    timeout_timer_.cancel();
  } else {
    timeout_timer_.arm_in(round_ns(kTimeoutChars * static_cast<double>(frame)));
  }
}

// ---- Device side ----

void Uart::attach(SerialDevice *device, double baud) {
  device_ = device;
  device_baud_ = baud;
}

void Uart::set_device_baud(double baud) { device_baud_ = baud; }

void Uart::device_send(std::uint8_t byte) {
  dev_queue_.push_back(byte);
  if (!dev_busy_) device_start(chip_.now());
}

void Uart::device_send(const std::string &bytes) {
  for (const char ch : bytes) device_send(static_cast<std::uint8_t>(ch));
}

Time Uart::device_idle_at() const {
  if (!dev_busy_) return chip_.now();
  if (device_baud_ <= 0.0) return kNever;
  const Time frame = round_ns(10.0 * 1e9 / device_baud_);
  return dev_frame_end_ + dev_queue_.size() * frame;
}

void Uart::device_start(Time at) {
  if (device_baud_ <= 0.0) return;  // no rate: the bytes wait
  const std::uint8_t byte = dev_queue_.front();
  dev_queue_.pop_front();
  dev_busy_ = true;
  const double bit = 1e9 / device_baud_;
  dev_frame_end_ = at + round_ns(10.0 * bit);
  dev_timer_.arm_at(dev_frame_end_);
  const std::uint16_t levels = SerialWire::frame_levels(byte, kLcr8N1);
  rxd_.put(at, dev_frame_end_, bit, levels);
  for (auto &cb : frame_observers_) cb(LineFrame{true, at, dev_frame_end_, bit, levels});
  // The UART reads the frame only if it sees the line from its start edge.
  if (rxd_routed() && powered() && baud() > 0.0) rxd_.read(at, bit_ns(), lcr_);
}

void Uart::device_frame_done() {
  dev_busy_ = false;
  if (!dev_queue_.empty()) device_start(dev_frame_end_);
}

// ---- Clocks, power, pins, settings ----

void Uart::clock_changed(bool power_edge) {
  rate_changed();
  if (power_edge) {
    if (powered()) {
      try_start_tx();
    } else {
      power_lost();
    }
  }
  notify_config();
  update();
}

void Uart::power_lost() {
  // Model choice: losing the clock abandons the frame on the line and any
  // reading in progress; registers and FIFO contents are kept.
  tx_timer_.cancel();
  if (tx_busy_ && tx_on_line_) txd_.truncate(chip_.now());
  tx_busy_ = false;
  tx_on_line_ = false;
  rxd_.drop_readings();
  timeout_timer_.cancel();
  timeout_pending_ = false;
}

void Uart::pins_changed() {
  // Most PINCON writes are about other pins (the ADC driver routes its
  // inputs before every sample): with both of this port's pins as they
  // were, nothing of it changes.
  const bool txd = txd_routed();
  const bool rxd = rxd_routed();
  if (txd == txd_was_routed_ && rxd == rxd_was_routed_) return;
  txd_was_routed_ = txd;
  rxd_was_routed_ = rxd;
  // A pin that stops carrying TXD stops driving the line (idle from then on);
  // one that stops carrying RXD hides the frames being read.
  if (tx_on_line_ && !txd) {
    txd_.truncate(chip_.now());
    tx_on_line_ = false;
  }
  if (!rxd) rxd_.drop_readings();
}

void Uart::settings_changed() {
  rate_changed();
  notify_config();
  try_start_tx();  // a rate may have appeared for bytes waiting in the FIFO
}

void Uart::notify_config() {
  // Settings take effect for observers once the divisor latch is closed.
  if (lcr_ & kLcrDlab) return;
  const LineConfig now = line_config();
  if (same(now, reported_)) return;
  reported_ = now;
  for (auto &cb : config_observers_) cb(now);
}

}  // namespace vaivel::sim
