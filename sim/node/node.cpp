// SPDX-License-Identifier: MIT
// The virtual node's board: the virtual LPC1769 with the board's devices
// wired to the chip's pins and lines, the stimuli, and everything observable
// turned into NodeEvents. What runs the firmware on it is a Firmware (the
// host build: host_firmware.cpp; the image: sim/image).
#include "node.h"

#include <cstdio>
#include <list>
#include <optional>
#include <stdexcept>

#include "chip/gpio.h"
#include "chip/uart.h"
#include "console.h"
#include "gpio.h"
#include "led_panel.h"
#include "mma7361.h"
#include "module_faults.h"
#include "wifly_module.h"

namespace vaivel::sim {

namespace {

constexpr int kModulePort = 0;   // UART0: the Wi-Fi module
constexpr int kConsolePort = 3;  // UART3: the console

// Bytes of one port and direction that follow each other within this gap
// make one "uart" event (a byte at 115200 baud takes 86.8 us).
constexpr Time kUartMergeGap = 1 * kMs;

std::string number(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.6g", v);
  return b;
}

// The device identifier of a broadcast packet: the NUL-padded text field.
std::string packet_deviceid(const std::vector<std::uint8_t> &p) {
  std::string id;
  for (std::size_t i = WiflyModule::kOffDeviceId;
       i < p.size() && i < WiflyModule::kOffDeviceId + WiflyModule::kMaxDeviceId && p[i] != 0; ++i)
    id += static_cast<char>(p[i]);
  return id;
}

std::string g_text(double g) {
  char b[32];
  std::snprintf(b, sizeof b, "%gg", g);
  return b;
}

std::string seconds_text(Time t) {
  char b[32];
  std::snprintf(b, sizeof b, "%gs", static_cast<double>(t) / 1e9);
  return b;
}

const char *axis_name(Axis a) {
  switch (a) {
    case Axis::X:
      return "x";
    case Axis::Y:
      return "y";
    case Axis::Z:
      return "z";
  }
  return "?";
}

}  // namespace

// ----------------------------------------------------------- EventStream

// The node's events on their way to the listeners. Bytes of one serial
// port and direction that follow each other closely are gathered into one
// "uart" event; the events that happen while such a run is open are held
// behind it, so listeners receive everything in time order. A broadcast
// is never held: the network must route it in the step it was sent in.
// Where a run ends depends only on the bytes' times, never on where a run
// of the firmware stops, so a node that leaves its run open across steps
// (Node::run_step) reports the same events however time is cut.
class EventStream {
 public:
  void listen(std::function<void(const NodeEvent &)> l) { listeners_.push_back(std::move(l)); }

  void emit(NodeEvent e) {
    close_stale_run();
    if (open_ && e.ev != EventKind::BeaconTx) {
      held_.push_back(std::move(e));
    } else {
      deliver(e);
    }
  }

  void bytes(int port, const char *dir, const std::string &data) {
    close_stale_run();
    if (open_ && (run_.port != port || run_.dir != dir)) close_run();
    const Time now = chip().now();
    if (!open_) {
      run_ = NodeEvent{};
      run_.t = now;
      run_.ev = EventKind::Uart;
      run_.port = port;
      run_.dir = dir;
      open_ = true;
    }
    run_.data += data;
    last_byte_ = now;
  }

  // The time of the first event not yet delivered (the open run's start),
  // or kNever.
  Time held_since() const { return open_ ? run_.t : kNever; }

  // Ends the run of bytes once it can take no more (its last byte more
  // than the gap before now).
  void close_stale_run() {
    if (open_ && chip().now() - last_byte_ > kUartMergeGap) close_run();
  }

  // Ends the open run of bytes and delivers it with the events held behind it.
  void close_run() {
    if (!open_) return;
    open_ = false;
    deliver(run_);
    std::vector<NodeEvent> later = std::move(held_);
    held_.clear();
    for (const auto &e : later) deliver(e);
  }

 private:
  void deliver(const NodeEvent &e) {
    for (auto &l : listeners_) l(e);
  }

  std::vector<std::function<void(const NodeEvent &)>> listeners_;
  NodeEvent run_;
  bool open_ = false;
  Time last_byte_ = 0;
  std::vector<NodeEvent> held_;
};

// -------------------------------------------------------------- Schedule

// Host actions run at given virtual times, on the chip's own event queue.
class Schedule {
 public:
  // Runs `action` at virtual time `when` (at once, when `when` has passed).
  void at(Time when, std::function<void()> action) {
    timers_.remove_if([](const std::unique_ptr<Alarm> &t) { return !t->armed(); });
    auto timer = std::make_unique<Alarm>(chip(), std::move(action));
    timer->arm_at(std::max(when, chip().now()));
    timers_.push_back(std::move(timer));
  }
  // Cancels everything still pending.
  void clear() { timers_.clear(); }

 private:
  std::list<std::unique_ptr<Alarm>> timers_;
};

// ------------------------------------------------------------------- Impl

// The board: the devices wired to the chip, their observers turned into
// events, and the firmware powered up on it.
class Node::Impl {
 public:
  Impl(const Options &o, std::unique_ptr<Firmware> fw);
  ~Impl();

  void module_changed();
  // A stimulus that took effect at `when`.
  void stimulus(Time when, const std::string &what);

  // With Options::signals: the board's lines watched for on_signal().
  void watch_lines();
  using SignalListeners = std::vector<std::function<void(const NodeSignal &)>>;
  // The chip's models keep their observers for good: these hold the
  // listeners weakly, so an observer left behind by a destroyed node does
  // nothing.
  std::function<void(const NodeSignal &)> signal_sink() const {
    return [weak = std::weak_ptr<SignalListeners>(signal_listeners)](const NodeSignal &s) {
      if (auto l = weak.lock()) {
        for (auto &f : *l) f(s);
      }
    };
  }

  Options options;
  std::shared_ptr<SignalListeners> signal_listeners = std::make_shared<SignalListeners>();
  long heap_reported = 0;  // the heap in use last reported ("heap" events)
  std::unique_ptr<Firmware> firmware;
  EventStream events;
  Schedule schedule;
  Console console;
  LedPanel leds;
  Mma7361 mma;
  WiflyModule module;
};

namespace {

WiflySettings module_settings(const Node::Options &o) {
  WiflySettings s;
  s.seed = static_cast<std::uint32_t>(o.seed ^ (o.seed >> 32));
  return s;
}

}  // namespace

Node::Impl::Impl(const Options &o, std::unique_ptr<Firmware> fw)
    : options(o),
      firmware(std::move(fw)),
      console(chip()),
      leds(chip()),
      mma(chip(), o.seed, o.noise_mv / 1000.0),
      module(
          chip(),
          [this](const std::string &bytes) {
            events.bytes(kModulePort, "rx", bytes);
            chip().uart(kModulePort).device_send(bytes);
          },
          module_settings(o)) {
  Chip &c = chip();
  c.uart(kConsolePort).attach(&console, Console::kBaud);
  c.uart(kModulePort).attach(&module, module.baud());
  module.on_baud_change([](double b) { chip().uart(kModulePort).set_device_baud(b); });

  for (int n = 0; n < Console::kPorts; ++n) {
    c.uart(n).on_config([this, n](const LineConfig &cfg) {
      console.report_config(n, cfg);
      NodeEvent e;
      e.t = chip().now();
      e.ev = EventKind::UartConfig;
      e.port = n;
      e.baud = cfg.baud;
      e.dll = cfg.dll;
      e.dlm = cfg.dlm;
      e.fdr = cfg.fdr;
      e.lcr = cfg.lcr;
      events.emit(std::move(e));
    });
  }
  c.uart(kModulePort).on_tx([this](std::uint8_t b) {
    events.bytes(kModulePort, "tx", std::string(1, static_cast<char>(b)));
  });
  if (o.console_uart) {
    c.uart(kConsolePort).on_tx([this](std::uint8_t b) {
      events.bytes(kConsolePort, "tx", std::string(1, static_cast<char>(b)));
    });
  }

  console.on_line([this](Time, const std::string &line) {
    NodeEvent e;
    e.t = chip().now();
    e.ev = EventKind::Console;
    e.text = line;
    events.emit(std::move(e));
  });
  leds.on_change([this](const LedPanel::Change &ch) {
    NodeEvent e;
    e.t = chip().now();
    e.ev = EventKind::Leds;
    e.pattern = ch.pattern;
    events.emit(std::move(e));
  });
  module.on_mode_change([this](WiflyMode) { module_changed(); });
  module.on_device_id_change([this](const std::string &) { module_changed(); });
  module.on_interval_change([this](unsigned) { module_changed(); });
  module.on_broadcast([this](const WiflyModule::Packet &p) {
    NodeEvent e;
    e.t = chip().now();
    e.ev = EventKind::BeaconTx;
    e.deviceid = packet_deviceid(p);
    e.packet = p;
    events.emit(std::move(e));
  });

  if (o.history > 0) {
    console.keep(o.history);
    leds.keep(o.history);
    module.keep(o.history);
    c.gpio0().keep_changes(o.history);
  }

  if (!firmware) throw std::invalid_argument("a node needs a firmware to run");
  firmware->on_stack_overflow([this](const StackMark &m) {
    NodeEvent e;
    e.t = chip().now();
    e.ev = EventKind::StackOverflow;
    e.name = m.name;
    e.size = m.size;
    events.emit(std::move(e));
  });
  if (o.signals) watch_lines();
  firmware->power_up(c);
}

namespace {

// The port 0 pins a waveform shows: LED1..LED4 and the accelerometer's
// g-select.
constexpr unsigned kWatchedPins[] = {6, 7, 8, 9, Mma7361::kGSelectPin};

bool watched_pin(unsigned pin) {
  for (unsigned p : kWatchedPins) {
    if (p == pin) return true;
  }
  return false;
}

}  // namespace

void Node::Impl::watch_lines() {
  Chip &c = chip();
  auto signal = signal_sink();
  c.gpio0().observe([signal](const PinChange &pc) {
    if (!watched_pin(pc.pin)) return;
    NodeSignal s;
    s.t = pc.t;
    s.kind = SignalKind::Pin;
    s.index = static_cast<std::uint8_t>(pc.pin);
    s.level = pc.level;
    signal(s);
  });
  auto frames = [signal](SerialLine tx, std::optional<SerialLine> rx) {
    return [signal, tx, rx](const LineFrame &f) {
      if (f.rxd && !rx) return;
      NodeSignal s;
      s.t = f.start;
      s.kind = SignalKind::Frame;
      s.index = static_cast<std::uint8_t>(f.rxd ? *rx : tx);
      s.end = f.end;
      s.bit_ns = f.bit_ns;
      s.levels = f.levels;
      signal(s);
    };
  };
  c.uart(kModulePort).on_line_frame(frames(SerialLine::ModuleTxd, SerialLine::ModuleRxd));
  c.uart(kConsolePort).on_line_frame(frames(SerialLine::ConsoleTxd, std::nullopt));
  mma.on_sample([signal](int axis, Time t, double volts) {
    NodeSignal s;
    s.t = t;
    s.kind = SignalKind::Analog;
    s.index = static_cast<std::uint8_t>(axis);
    s.volts = volts;
    signal(s);
  });
  firmware->on_task_switch(c, [signal](const std::string &name) {
    NodeSignal s;
    s.t = chip().now();
    s.kind = SignalKind::TaskSwitch;
    s.text = name;
    signal(s);
  });
}

Node::Impl::~Impl() {
  // Stimuli first: their timers must leave the chip's queue before the
  // devices they touch go.
  schedule.clear();
  if (options.signals) {
    signal_listeners.reset();
    firmware->on_task_switch(chip(), {});
    mma.on_sample({});
  }
  chip().uart(kModulePort).attach(nullptr, module.baud());
  chip().uart(kConsolePort).attach(nullptr, Console::kBaud);
}

void Node::Impl::module_changed() {
  NodeEvent e;
  e.t = chip().now();
  e.ev = EventKind::Module;
  e.mode = wifly_mode_name(module.mode());
  e.deviceid = module.device_id();
  e.interval = module.broadcast_interval();
  events.emit(std::move(e));
}

void Node::Impl::stimulus(Time when, const std::string &what) {
  NodeEvent e;
  e.t = std::max(when, chip().now());
  e.ev = EventKind::Stimulus;
  e.what = what;
  events.emit(std::move(e));
}

// ------------------------------------------------------------------- Node

Node::Node(const Options &options, std::unique_ptr<Firmware> firmware)
    : impl_(std::make_unique<Impl>(options, std::move(firmware))) {}

Node::~Node() = default;

RunResult Node::run_until(Time horizon) {
  RunResult r = run_step(horizon);
  impl_->events.close_run();
  return r;
}

Time Node::held_since() const { return impl_->events.held_since(); }

RunResult Node::run_step(Time horizon) {
  RunResult r = impl_->firmware->run_until(chip(), horizon);
  // A chip that stopped for good sends no more bytes: its last run ends.
  if (r.reason == StopReason::Halted) {
    impl_->events.close_run();
  } else {
    impl_->events.close_stale_run();
  }
  if (impl_->options.heap_events) {
    const long used = impl_->firmware->heap_in_use();
    if (used >= 0 && used != impl_->heap_reported) {
      impl_->heap_reported = used;
      NodeEvent e;
      e.t = now();
      e.ev = EventKind::Heap;
      e.used = static_cast<std::uint32_t>(used);
      e.size = static_cast<std::uint32_t>(impl_->firmware->heap_size());
      impl_->events.emit(std::move(e));
    }
  }
  return r;
}

Time Node::now() const { return chip().now(); }

void Node::finish() {
  // A host node's stacks are the simulator's own: told only where resource
  // events are asked for (the soak), so other runs' traces stay as they are.
  const bool host = std::string(impl_->firmware->kind()) == "host";
  if (host && !impl_->options.heap_events) {
    impl_->events.close_run();
    return;
  }
  for (const StackMark &m : impl_->firmware->stack_marks()) {
    NodeEvent e;
    e.t = now();
    e.ev = EventKind::Stack;
    e.name = m.name;
    e.size = m.size;
    e.used = m.used;
    impl_->events.emit(std::move(e));
  }
  impl_->events.close_run();
}

void Node::tilt(Time at, Axis axis, double g, Time hold) {
  Acceleration a = Acceleration::rest();
  switch (axis) {
    case Axis::X:
      a.x += g;
      break;
    case Axis::Y:
      a.y += g;
      break;
    case Axis::Z:
      a.z += g;
      break;
  }
  const Time from = std::max(at, now());
  const std::string what = std::string("tilt ") + axis_name(axis) + " " + g_text(g) + " for " + seconds_text(hold);
  // Applied when due, so stimuli may be given in any order.
  impl_->schedule.at(from, [this, from, what, a] {
    impl_->stimulus(from, what);
    impl_->mma.set(a);
  });
  impl_->schedule.at(from + hold, [this, end = from + hold] {
    impl_->stimulus(end, "rest");
    impl_->mma.set(Acceleration::rest());
  });
}

void Node::set_acceleration(Time at, double x, double y, double z) {
  const Time from = std::max(at, now());
  char what[96];
  std::snprintf(what, sizeof what, "acceleration %g %g %g", x, y, z);
  impl_->schedule.at(from, [this, from, w = std::string(what), a = Acceleration{x, y, z}] {
    impl_->stimulus(from, w);
    impl_->mma.set(a);
  });
}

void Node::module_fault(Time at, const std::string &fault, bool on, double param) {
  const ModuleFaultInfo *f = find_module_fault(fault);
  if (!f) throw std::invalid_argument("unknown module fault \"" + fault + "\"");
  if (f->one_shot && !on) throw std::invalid_argument("module fault \"" + fault + "\" can only be switched on");
  const double value = param > 0 ? param : f->param_default;
  WiflyModule &m = impl_->module;
  std::function<void()> apply;
  std::string what = "module " + fault + (on ? " on" : " off");
  switch (f->fault) {
    case ModuleFault::Silent: apply = [&m, on] { m.set_silent(on); }; break;
    case ModuleFault::Deaf: apply = [&m, on] { m.set_deaf_to_escape(on); }; break;
    case ModuleFault::DropSet: apply = [&m, on] { m.drop_next_set(on); }; break;
    case ModuleFault::Slow: {
      const Time extra = on ? static_cast<Time>(value * static_cast<double>(kMs)) : 0;
      if (on) what += " " + seconds_text(extra);
      apply = [&m, extra] { m.set_reply_delay(extra); };
      break;
    }
    case ModuleFault::Restart:
      what = "module restart";
      apply = [&m] { m.spontaneous_restart(); };
      break;
    case ModuleFault::Garbage: {
      const auto count = static_cast<std::size_t>(value);
      what = "module garbage " + std::to_string(count);
      apply = [&m, count] { m.send_garbage(count); };
      break;
    }
    case ModuleFault::Baud: {
      const double baud = on ? value : WiflyModule::kDefaultBaud;
      if (on) what += " " + number(baud);
      apply = [&m, baud] { m.set_baud(baud); };
      break;
    }
  }
  const Time from = std::max(at, now());
  impl_->schedule.at(from, [this, from, what, apply] {
    impl_->stimulus(from, what);
    apply();
  });
}

void Node::module_reboot(Time at) {
  const Time from = std::max(at, now());
  impl_->schedule.at(from, [this, from] {
    impl_->stimulus(from, "module reboot");
    impl_->module.spontaneous_restart();
  });
}

void Node::receive_packet(Time at, std::vector<std::uint8_t> packet) {
  const Time from = std::max(at, now());
  impl_->schedule.at(from, [this, p = std::move(packet)] {
    WiflyModule &m = impl_->module;
    const auto passed_before = m.packets_passed();
    m.receive_packet(p);
    NodeEvent e;
    e.t = chip().now();
    e.ev = EventKind::BeaconRx;
    e.deviceid = packet_deviceid(p);
    e.passed = m.packets_passed() != passed_before;
    impl_->events.emit(std::move(e));
  });
}

void Node::receive_beacon(Time at, const std::string &deviceid) {
  const Time from = std::max(at, now());
  impl_->schedule.at(from, [this, from, deviceid] { impl_->stimulus(from, "beacon " + deviceid); });
  receive_packet(from, WiflyModule::build_packet(deviceid));
}

void Node::on_event(std::function<void(const NodeEvent &)> listener) { impl_->events.listen(std::move(listener)); }

void Node::on_signal(std::function<void(const NodeSignal &)> listener) {
  if (!impl_->options.signals) return;
  // The watched pins as they stand, so a listener knows every level from
  // the start.
  for (unsigned pin : kWatchedPins) {
    NodeSignal s;
    s.t = now();
    s.kind = SignalKind::Pin;
    s.index = static_cast<std::uint8_t>(pin);
    s.level = chip().gpio0().level(pin);
    listener(s);
  }
  impl_->signal_listeners->push_back(std::move(listener));
}

const Node::Options &Node::options() const { return impl_->options; }

std::string Node::tag() const { return impl_->firmware->group_tag(); }

Firmware &Node::firmware() { return *impl_->firmware; }

std::string Node::led_pattern() const { return impl_->leds.pattern(); }

int Node::deviceid_state() const {
  const std::string &id = impl_->module.device_id();
  const auto pos = id.rfind("LED");
  if (pos == std::string::npos) return -1;
  std::size_t i = pos + 3;
  bool negative = false;
  if (i < id.size() && id[i] == '-') {
    negative = true;
    ++i;
  }
  if (i >= id.size() || id[i] < '0' || id[i] > '9') return -1;
  int v = 0;
  while (i < id.size() && id[i] >= '0' && id[i] <= '9' && v < 100000) v = v * 10 + (id[i++] - '0');
  return negative ? -v : v;
}

std::string Node::module_deviceid() const { return impl_->module.device_id(); }
unsigned Node::module_interval() const { return impl_->module.broadcast_interval(); }
std::string Node::module_mode() const { return wifly_mode_name(impl_->module.mode()); }

std::vector<std::string> Node::console_text() const {
  std::vector<std::string> out;
  for (const auto &l : impl_->console.lines()) out.push_back(l.text);
  return out;
}

bool Node::halted() const { return impl_->firmware->halted(chip()); }

Console &Node::console() { return impl_->console; }
LedPanel &Node::leds() { return impl_->leds; }
Mma7361 &Node::accelerometer() { return impl_->mma; }
WiflyModule &Node::module() { return impl_->module; }

}  // namespace vaivel::sim
