// SPDX-License-Identifier: MIT
#include "wire.h"

#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace vaivel::world {

namespace {
constexpr std::size_t kMaxFrame = 16u << 20;
}

const char *msg_name(Msg type) {
  switch (type) {
    case Msg::Tilt: return "Tilt";
    case Msg::Accel: return "Accel";
    case Msg::Fault: return "Fault";
    case Msg::Reboot: return "Reboot";
    case Msg::Packet: return "Packet";
    case Msg::Beacon: return "Beacon";
    case Msg::Run: return "Run";
    case Msg::Finish: return "Finish";
    case Msg::Quit: return "Quit";
    case Msg::Hello: return "Hello";
    case Msg::Event: return "Event";
    case Msg::Signal: return "Signal";
    case Msg::Done: return "Done";
    case Msg::Error: return "Error";
  }
  return "unknown";
}

Encoder::Encoder(Msg type) { body_.push_back(static_cast<char>(type)); }

Encoder &Encoder::u8(std::uint8_t v) {
  body_.push_back(static_cast<char>(v));
  return *this;
}

Encoder &Encoder::i32(std::int32_t v) {
  auto u = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) body_.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
  return *this;
}

Encoder &Encoder::u64(std::uint64_t v) {
  for (int i = 0; i < 8; ++i) body_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return *this;
}

Encoder &Encoder::f64(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return u64(u);
}

Encoder &Encoder::str(const std::string &s) {
  i32(static_cast<std::int32_t>(s.size()));
  body_ += s;
  return *this;
}

Encoder &Encoder::bytes(const std::vector<std::uint8_t> &b) {
  i32(static_cast<std::int32_t>(b.size()));
  body_.append(reinterpret_cast<const char *>(b.data()), b.size());
  return *this;
}

std::string Encoder::frame() const {
  std::string f;
  auto n = static_cast<std::uint32_t>(body_.size());
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return f + body_;
}

std::string frame_bytes(const Frame &f) {
  std::string out;
  const auto n = static_cast<std::uint32_t>(f.payload.size() + 1);
  out.reserve(5 + f.payload.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  out.push_back(static_cast<char>(f.type));
  out += f.payload;
  return out;
}

std::vector<Frame> split_frames(const std::string &bytes) {
  std::vector<Frame> frames;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (bytes.size() - pos < 4) throw WireError("a passed-on message is cut short");
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[pos + i])) << (8 * i);
    if (n == 0 || n > kMaxFrame || bytes.size() - pos - 4 < n) throw WireError("a passed-on message has a bad length");
    frames.push_back({static_cast<Msg>(bytes[pos + 4]), bytes.substr(pos + 5, n - 1)});
    pos += 4 + n;
  }
  return frames;
}

void Decoder::need(std::size_t n) const {
  if (p_.size() - pos_ < n) throw WireError("a message from the other process is cut short");
}

std::uint8_t Decoder::u8() {
  need(1);
  return static_cast<std::uint8_t>(p_[pos_++]);
}

std::int32_t Decoder::i32() {
  need(4);
  std::uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(p_[pos_++])) << (8 * i);
  return static_cast<std::int32_t>(u);
}

std::uint64_t Decoder::u64() {
  need(8);
  std::uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(p_[pos_++])) << (8 * i);
  return u;
}

double Decoder::f64() {
  std::uint64_t u = u64();
  double v;
  std::memcpy(&v, &u, sizeof v);
  return v;
}

std::string Decoder::str() {
  auto n = i32();
  if (n < 0) throw WireError("a message from the other process has a negative length");
  need(static_cast<std::size_t>(n));
  std::string s = p_.substr(pos_, static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return s;
}

std::vector<std::uint8_t> Decoder::bytes() {
  std::string s = str();
  return {s.begin(), s.end()};
}

void Decoder::field(bool &v) {
  const std::uint8_t b = u8();
  if (b > 1) throw WireError("a message from the other process has a flag that is neither 0 nor 1");
  v = b != 0;
}

void Decoder::field(EventKind &v) {
  auto kind = event_kind_from_code(u8());
  if (!kind) throw WireError("a message from the other process has an event of an unknown kind");
  v = *kind;
}

void Decoder::field(sim::SignalKind &v) {
  const std::uint8_t b = u8();
  if (b > static_cast<std::uint8_t>(sim::SignalKind::TaskSwitch)) {
    throw WireError("a message from the other process has a signal of an unknown kind");
  }
  v = static_cast<sim::SignalKind>(b);
}

void Decoder::finish() const {
  if (pos_ != p_.size()) throw WireError("a message from the other process is longer than its type");
}

Channel::Channel(int read_fd, int write_fd) : rfd_(read_fd), wfd_(write_fd) {}

Channel::~Channel() {
  if (rfd_ >= 0) ::close(rfd_);
  close_write();
}

void Channel::close_write() {
  if (wfd_ >= 0) ::close(wfd_);
  wfd_ = -1;
}

void Channel::flush() {
  std::size_t done = 0;
  while (done < out_.size()) {
    if (wfd_ < 0) throw WireError("the line to the other process is closed");
    ssize_t n = ::write(wfd_, out_.data() + done, out_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw WireError(std::string("writing to the other process: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  out_.clear();
}

bool Channel::fill() {
  if (in_pos_ > 0 && in_pos_ == in_.size()) {
    in_.clear();
    in_pos_ = 0;
  } else if (in_pos_ > (1u << 20)) {
    in_.erase(0, in_pos_);
    in_pos_ = 0;
  }
  char buf[65536];
  for (;;) {
    // With a time limit the descriptor does not block: a read is tried
    // first, and only when nothing is there yet does the wait (poll) come,
    // so a peer that has already answered costs one system call.
    if (timeout_ms_ > 0 && !nonblocking_) {
      const int flags = ::fcntl(rfd_, F_GETFL);
      if (flags >= 0 && ::fcntl(rfd_, F_SETFL, flags | O_NONBLOCK) == 0) nonblocking_ = true;
    }
    if (timeout_ms_ > 0 && !nonblocking_) {
      if (!wait_readable()) continue;
    }
    ssize_t n = ::read(rfd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait_readable();
        continue;
      }
      throw WireError(std::string("reading from the other process: ") + std::strerror(errno));
    }
    if (n == 0) return false;
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
}

bool Channel::wait_readable() {
  pollfd p{rfd_, POLLIN, 0};
  const int r = ::poll(&p, 1, timeout_ms_ > 0 ? timeout_ms_ : -1);
  if (r < 0) {
    if (errno == EINTR) return false;
    throw WireError(std::string("waiting for the other process: ") + std::strerror(errno));
  }
  if (r == 0) {
    char limit[64];
    std::snprintf(limit, sizeof limit, "%g s", timeout_ms_ / 1000.0);
    throw WireTimeout(std::string("the other process did not answer within ") + limit);
  }
  return true;
}

std::optional<Frame> Channel::receive() {
  while (in_.size() - in_pos_ < 4) {
    if (!fill()) {
      if (in_.size() == in_pos_) return std::nullopt;
      throw WireError("the other process ended in the middle of a message");
    }
  }
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(in_[in_pos_ + i])) << (8 * i);
  if (n == 0 || n > kMaxFrame) throw WireError("a message from the other process has a bad length");
  while (in_.size() - in_pos_ < 4 + n) {
    if (!fill()) throw WireError("the other process ended in the middle of a message");
  }
  Frame f{static_cast<Msg>(in_[in_pos_ + 4]), in_.substr(in_pos_ + 5, n - 1)};
  in_pos_ += 4 + n;
  return f;
}

}  // namespace vaivel::world
