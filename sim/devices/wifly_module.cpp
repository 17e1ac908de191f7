// SPDX-License-Identifier: MIT
#include "wifly_module.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "chip.h"

namespace vaivel::sim {

namespace {

constexpr std::uint8_t kCr = '\r';
constexpr std::uint8_t kLf = '\n';
constexpr std::uint8_t kEscapeChar = '$';
constexpr unsigned kEscapeLength = 3;

constexpr const char *kReplyCmd = "CMD\r\n";
constexpr const char *kReplyAok = "AOK\r\n";
constexpr const char *kReplyUnknown = "ERR: ?-Cmd\r\n";
constexpr const char *kReplyBadArgs = "ERR: Bad Args\r\n";
constexpr const char *kReplyExit = "EXIT\r\n";
constexpr const char *kReplyReboot = "*Reboot*";
constexpr const char *kReplyReady = "*READY*\r\n";

// One word of a command line and where the text after it starts.
struct Word {
  std::string text;
  std::size_t end;  // index just past the word
};

// Splits off the words of `line` separated by runs of spaces.
std::vector<Word> split_words(const std::string &line) {
  std::vector<Word> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i == line.size()) break;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    words.push_back({line.substr(start, i - start), i});
  }
  return words;
}

// Model choice: a keyword may be shortened to any prefix of it, as in
// "set o d" for "set option deviceid".
bool keyword_is(const std::string &word, const char *keyword) {
  return !word.empty() && std::string_view(keyword).starts_with(word);
}

// A decimal number of at most `max`; false for anything else.
bool parse_number(const std::string &text, unsigned max, unsigned &value) {
  if (text.empty() || text.size() > 10) return false;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > max) return false;
  value = static_cast<unsigned>(v);
  return true;
}

void put16(WiflyModule::Packet &p, std::size_t at, std::uint16_t v) {
  p[at] = static_cast<std::uint8_t>(v >> 8);
  p[at + 1] = static_cast<std::uint8_t>(v);
}

void put_text(WiflyModule::Packet &p, std::size_t at, std::size_t room, const std::string &text) {
  const std::size_t n = std::min(room, text.size());
  std::copy_n(text.begin(), n, p.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

const char *wifly_mode_name(WiflyMode mode) {
  switch (mode) {
    case WiflyMode::Data:
      return "data";
    case WiflyMode::Command:
      return "command";
    case WiflyMode::Restarting:
      return "restarting";
  }
  return "?";
}

WiflyModule::WiflyModule(Chip &chip, Transmit transmit, WiflySettings settings)
    : chip_(chip),
      transmit_(std::move(transmit)),
      fields_(settings.fields),
      power_up_(chip_.now()),
      rng_(settings.seed),
      baud_(settings.baud),
      device_id_(settings.device_id.substr(0, kMaxDeviceId)),
      interval_(std::min(settings.broadcast_interval, kMaxInterval)),
      protocol_(settings.protocol),
      guard_timer_(chip, [this] { guard_expired(); }),
      work_timer_(chip, [this] { work_due(); }),
      restart_timer_(chip, [this] { restart_done(); }),
      broadcast_timer_(chip, [this] { broadcast(); }) {
  // Model choice: the module has finished its own power-up when the node
  // starts; it sends no "*READY*" banner at construction.
  start_heartbeat();
}

// ---------------------------------------------------------------- line in

void WiflyModule::on_serial_byte(std::uint8_t byte, bool framing_error) {
  // A guard that ends exactly now counts as kept: the silence was long enough.
  if (guard_timer_.armed() && guard_timer_.when() <= chip_.now()) {
    guard_timer_.cancel();
    guard_expired();
  }
  switch (mode_) {
    case WiflyMode::Data:
      data_byte(byte, framing_error);
      break;
    case WiflyMode::Command:
      // Model choice: a byte with a framing error goes into the line as it
      // was sampled; the command it spoils is then unknown or bad.
      command_byte(byte);
      break;
    case WiflyMode::Restarting:
      // Bytes arriving while the module restarts are lost.
      break;
  }
}

// Escape rule (model choice), in data mode:
//  - a '$' can begin "$$$" only when no byte has been received in this stay
//    in data mode during the 250 ms before it;
//  - the second and third '$' must follow with no other byte between, each
//    within 250 ms of the one before;
//  - after the third '$', 250 ms without any byte enter command mode and
//    bring "CMD" CR LF;
//  - any other byte inside these limits (a fourth '$' included) makes the
//    held '$' ordinary data, followed by that byte.
// Held '$' reach the network only once they turn out to be data.
void WiflyModule::data_byte(std::uint8_t byte, bool framing_error) {
  const Time now = chip_.now();
  const bool is_escape_char = byte == kEscapeChar && !framing_error && !deaf_;
  const bool quiet_before = last_data_rx_ == kNever || now - last_data_rx_ >= kGuardTime;
  last_data_rx_ = now;
  if (is_escape_char && dollars_ < kEscapeLength && (dollars_ > 0 || quiet_before)) {
    ++dollars_;
    guard_timer_.arm_in(kGuardTime);
    return;
  }
  release_held();
  pass_to_network(byte);
}

void WiflyModule::guard_expired() {
  if (dollars_ == kEscapeLength) {
    dollars_ = 0;
    set_mode(WiflyMode::Command);
    line_.clear();
    queue({chip_.now() + reply_delay_, true, {}});
  } else {
    release_held();
  }
}

void WiflyModule::release_held() {
  guard_timer_.cancel();
  for (; dollars_ > 0; --dollars_) pass_to_network(kEscapeChar);
}

void WiflyModule::pass_to_network(std::uint8_t byte) {
  data_bytes_.push_back(static_cast<char>(byte));
  if (data_sink_) data_sink_(byte);
}

void WiflyModule::command_byte(std::uint8_t byte) {
  if (byte == kLf) return;
  if (byte != kCr) {
    line_.push_back(static_cast<char>(byte));
    return;
  }
  const Time now = chip_.now();
  if (!line_.empty()) commands_.push_back({now, line_});
  // Model choice: a command takes effect, and its reply goes out, a fixed
  // processing time after its CR (plus any slow-reply delay), in order.
  queue({now + kProcessingTime + reply_delay_, false, std::move(line_)});
  line_.clear();
}

// ---------------------------------------------------------------- commands

void WiflyModule::queue(Pending p) {
  // Work runs in arrival order: nothing overtakes what came before it.
  if (!pending_.empty()) p.due = std::max(p.due, pending_.back().due);
  pending_.push_back(std::move(p));
  if (!work_timer_.armed()) work_timer_.arm_at(pending_.front().due);
}

void WiflyModule::work_due() {
  Pending p = std::move(pending_.front());
  pending_.pop_front();
  if (p.banner) {
    send(kReplyCmd);
  } else {
    run_command(p.line);
  }
  // Leaving command mode empties the queue.
  if (!pending_.empty()) work_timer_.arm_at(std::max(pending_.front().due, chip_.now()));
}

void WiflyModule::run_command(const std::string &line) {
  const std::vector<Word> words = split_words(line);
  if (words.empty()) {
    send(kPrompt);
    return;
  }
  const std::string &verb = words[0].text;
  if (verb == "set") {
    run_set(line);
  } else if (verb == "exit") {
    // Model choice: no prompt after "EXIT" or "*Reboot*"; the module has
    // left command mode.
    send(kReplyExit);
    enter_data_mode();
  } else if (verb == "reboot") {
    begin_restart(true);
  } else {
    send(std::string(kReplyUnknown) + kPrompt);
  }
}

void WiflyModule::run_set(const std::string &line) {
  if (drop_next_set_) {
    drop_next_set_ = false;
    return;
  }
  const std::vector<Word> w = split_words(line);
  const auto reply = [this](const char *text) { send(std::string(text) + kPrompt); };
  if (w.size() < 3) {
    reply(kReplyUnknown);
    return;
  }
  const std::string &group = w[1].text;
  const std::string &item = w[2].text;
  if (keyword_is(group, "option") && keyword_is(item, "deviceid")) {
    // The identifier is the rest of the line after one space.
    const std::size_t start = w[2].end + 1;
    const std::string id = start < line.size() ? line.substr(start) : std::string();
    if (id.empty() || id.size() > kMaxDeviceId) {
      reply(kReplyBadArgs);
      return;
    }
    set_device_id(id);
    reply(kReplyAok);
  } else if (keyword_is(group, "broadcast") && keyword_is(item, "interval")) {
    unsigned seconds = 0;
    if (w.size() != 4 || !parse_number(w[3].text, kMaxInterval, seconds)) {
      reply(kReplyBadArgs);
      return;
    }
    set_interval(seconds);
    reply(kReplyAok);
  } else if (keyword_is(group, "ip") && keyword_is(item, "protocol")) {
    unsigned value = 0;
    if (w.size() != 4 || !parse_number(w[3].text, 255, value)) {
      reply(kReplyBadArgs);
      return;
    }
    protocol_ = value;
    reply(kReplyAok);
  } else {
    reply(kReplyUnknown);
  }
}

// ---------------------------------------------------------------- modes

void WiflyModule::set_mode(WiflyMode mode) {
  if (mode == mode_) return;
  mode_ = mode;
  for (auto &cb : mode_observers_) cb(mode_);
}

void WiflyModule::enter_data_mode() {
  // What is left of command mode (a partial line, lines queued behind
  // "exit") is discarded.
  line_.clear();
  pending_.clear();
  work_timer_.cancel();
  guard_timer_.cancel();
  dollars_ = 0;
  last_data_rx_ = kNever;
  set_mode(WiflyMode::Data);
}

void WiflyModule::begin_restart(bool announce) {
  if (announce) send(kReplyReboot);
  line_.clear();
  pending_.clear();
  work_timer_.cancel();
  guard_timer_.cancel();
  dollars_ = 0;
  broadcast_timer_.cancel();
  set_mode(WiflyMode::Restarting);
  restart_timer_.arm_in(kRestartTime);
}

void WiflyModule::restart_done() {
  // Model choice: device identifier, broadcast interval and protocol are
  // kept across a restart, as saved settings.
  enter_data_mode();
  send(kReplyReady);
  start_heartbeat();
}

void WiflyModule::set_deaf_to_escape(bool on) {
  deaf_ = on;
  if (on && dollars_ > 0) release_held();
}

// ---------------------------------------------------------------- settings

void WiflyModule::set_device_id(const std::string &id) {
  if (id == device_id_) return;
  device_id_ = id;
  for (auto &cb : id_observers_) cb(device_id_);
}

void WiflyModule::set_interval(unsigned seconds) {
  // Model choice: the broadcast is a heartbeat on the module's own clock
  // (see next_broadcast()). Setting the running value again keeps the
  // phase; a new value counts from the last packet, not from the command,
  // so a node that switches between two intervals (as the firmware does at
  // every withdrawal, 1 then 10) still broadcasts once the longer one has
  // passed, rather than never.
  if (seconds == interval_) return;
  interval_ = seconds;
  schedule_broadcast();
  for (auto &cb : interval_observers_) cb(interval_);
}

void WiflyModule::start_heartbeat() {
  beat_origin_ = chip_.now();
  last_beat_ = beat_origin_;
  schedule_broadcast();
}

Time WiflyModule::next_tick_after(Time t) const {
  if (t < beat_origin_) return beat_origin_;
  return beat_origin_ + ((t - beat_origin_) / kSec + 1) * kSec;
}

void WiflyModule::schedule_broadcast() {
  broadcast_timer_.cancel();
  if (interval_ == 0 || mode_ == WiflyMode::Restarting) return;
  const Time now = chip_.now();
  Time due = last_beat_ + interval_ * kSec;
  if (due <= now) due = next_tick_after(now);
  broadcast_timer_.arm_at(due);
}

Time WiflyModule::earliest_broadcast() const {
  // A restart starts the clock again when it ends; until then nothing goes.
  if (mode_ == WiflyMode::Restarting) return restart_timer_.when() + kSec;
  const Time now = chip_.now();
  const Time soonest = std::max(last_beat_ + kSec, next_tick_after(now));
  return std::min(next_broadcast(), soonest);
}

void WiflyModule::set_baud(double baud) {
  if (baud == baud_) return;
  baud_ = baud;
  for (auto &cb : baud_observers_) cb(baud_);
}

// ---------------------------------------------------------------- line out

void WiflyModule::send(const std::string &bytes) {
  if (silent_ || bytes.empty()) return;
  transmit_(bytes);
}

void WiflyModule::send_garbage(std::size_t count) {
  std::string bytes(count, '\0');
  for (char &c : bytes) c = static_cast<char>(rng_() & 0xFF);
  send(bytes);
}

// ---------------------------------------------------------------- network

void WiflyModule::receive_packet(const Packet &packet) {
  ++packets_received_;
  if (mode_ != WiflyMode::Data || silent_) return;
  ++packets_passed_;
  send(std::string(packet.begin(), packet.end()));
  for (auto &cb : to_uart_observers_) cb(packet);
}

WiflyModule::Packet WiflyModule::build_packet(const std::string &device_id, const WiflyBroadcastFields &f) {
  Packet p(kPacketSize, 0);
  std::copy(f.ap_mac.begin(), f.ap_mac.end(), p.begin() + kOffApMac);
  p[kOffChannel] = f.channel;
  p[kOffRssi] = f.rssi;
  put16(p, kOffTcpPort, f.tcp_port);
  put16(p, kOffRtc, static_cast<std::uint16_t>(f.rtc >> 16));
  put16(p, kOffRtc + 2, static_cast<std::uint16_t>(f.rtc));
  put16(p, kOffBattery, f.battery_mv);
  put16(p, kOffGpio, f.gpio);
  put_text(p, kOffTimeOfDay, kLenTimeOfDay, f.time_of_day);
  put_text(p, kOffVersion, kLenVersion, f.version);
  put_text(p, kOffDeviceId, kMaxDeviceId, device_id);
  put16(p, kOffBootMs, f.boot_ms);
  for (std::size_t i = 0; i < f.sensors.size(); ++i) put16(p, kOffSensors + 2 * i, f.sensors[i]);
  return p;
}

void WiflyModule::broadcast() {
  // Model choice: the clock counts from power-up (no time server), so the
  // real-time clock holds seconds since power-up and the time of day starts
  // at 00:00:00.
  // The packet is the one due at the timer's time; the chip may notice it a
  // little later, which must not shift the schedule or the clock fields.
  const Time due = broadcast_timer_.when();
  const Time up = due - power_up_;
  const std::uint64_t seconds = up / kSec;
  WiflyBroadcastFields f = fields_;
  f.rtc = static_cast<std::uint32_t>(seconds);
  char tod[16];
  std::snprintf(tod, sizeof tod, "%02u:%02u:%02u", static_cast<unsigned>(seconds / 3600 % 24),
                static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
  f.time_of_day = tod;
  const Packet p = build_packet(device_id_, f);
  ++packets_sent_;
  // Model choice: broadcasts go on in command mode too; only a restart
  // stops them.
  last_beat_ = due;
  if (network_) network_(p);
  for (auto &cb : broadcast_observers_) cb(p);
  broadcast_timer_.arm_at(due + interval_ * kSec);
}

// ---------------------------------------------------------------- wiring

WiredWifly::WiredWifly(Uart &uart, WiflySettings settings)
    : uart_(uart), module_(uart.chip(), [this](const std::string &bytes) { transmit(bytes); }, std::move(settings)) {
  uart_.attach(&module_, module_.baud());
  module_.on_baud_change([this](double baud) { uart_.set_device_baud(baud); });
}

WiredWifly::~WiredWifly() { uart_.attach(nullptr, module_.baud()); }

void WiredWifly::transmit(const std::string &bytes) {
  for (auto &cb : transmit_observers_) cb(bytes);
  uart_.device_send(bytes);
}

}  // namespace vaivel::sim
