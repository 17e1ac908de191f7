// SPDX-License-Identifier: MIT
#include "console.h"

#include "chip.h"

namespace vaivel::sim {

// Only the last two bytes are tested, so a lone CR or LF stays in the text and a bare CR LF gives
// an empty line.
void Console::on_serial_byte(std::uint8_t byte, bool framing_error) {
  if (framing_error) ++framing_errors_;
  pending_.push_back(static_cast<char>(byte));
  if (pending_.size() < 2 || !pending_.ends_with("\r\n")) return;
  pending_.resize(pending_.size() - 2);
  const Time now = chip_.now();
  lines_.push_back({now, std::move(pending_)});
  // A moved-from string has unspecified contents, so it is emptied explicitly before the next line
  // starts.
  pending_.clear();
  const std::string &text = lines_.back().text;
  for (auto &cb : line_listeners_) cb(now, text);
}

void Console::connect() {
  Chip &chip = chip_;
  chip.uart(kPort).attach(this, kBaud);
  for (int port = 0; port < kPorts; ++port) {
    Follow &f = follow_[static_cast<std::size_t>(port)];
    f.settle = std::make_unique<Alarm>(chip, [this, port, &f] {
      // Reported only when it differs from what was last reported.
      const std::optional<LineConfig> last = config(port);
      const LineConfig &c = f.latest;
      // The divisor registers are compared too, so a different setup that yields the same baud is
      // still reported.
      if (last && last->baud == c.baud && last->dll == c.dll && last->dlm == c.dlm && last->fdr == c.fdr &&
          last->lcr == c.lcr) {
        return;
      }
      report_config(port, c);
    });
    chip.uart(port).on_config([&f](const LineConfig &c) {
      f.latest = c;
      // Each change pushes the report back: changes at 0, 2 and 5 us give one report, at 15 us.
      f.settle->arm_in(kConfigSettle);
    });
  }
}

void Console::report_config(int port, const LineConfig &config) {
  const Time now = chip_.now();
  reports_.push_back({now, port, config});
  // Stored before the listeners run, so config(port) called from one already returns the new
  // settings; a port outside 0..3 is only logged and passed on.
  if (port >= 0 && port < kPorts) latest_[static_cast<std::size_t>(port)] = config;
  for (auto &cb : config_listeners_) cb(now, port, config);
}

std::optional<LineConfig> Console::config(int port) const {
  if (port < 0 || port >= kPorts) return std::nullopt;
  return latest_[static_cast<std::size_t>(port)];
}

}  // namespace vaivel::sim
