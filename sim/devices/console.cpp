#include "console.h"

#include "chip.h"

namespace vaivel::sim {

void Console::on_serial_byte(std::uint8_t byte, bool framing_error) {
  if (framing_error) ++framing_errors_;
  pending_.push_back(static_cast<char>(byte));
  if (pending_.size() < 2 || !pending_.ends_with("\r\n")) return;
  pending_.resize(pending_.size() - 2);
  const Time now = chip().now();
  lines_.push_back({now, std::move(pending_)});
  pending_.clear();
  const std::string &text = lines_.back().text;
  for (auto &cb : line_listeners_) cb(now, text);
}

void Console::report_config(int port, const LineConfig &config) {
  const Time now = chip().now();
  reports_.push_back({now, port, config});
  for (auto &cb : config_listeners_) cb(now, port, config);
}

std::optional<LineConfig> Console::config(int port) const {
  for (auto it = reports_.rbegin(); it != reports_.rend(); ++it) {
    if (it->port == port) return it->config;
  }
  return std::nullopt;
}

}  // namespace vaivel::sim
