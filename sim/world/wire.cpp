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
// Builds, reads and carries the frames that two processes exchange. Encoder leaves four bytes for
// the length and fills them in once the fields are written; the length counts the type byte and
// the payload, not itself. Channel gathers outgoing frames until flush() and incoming bytes until
// a frame is whole, and Decoder then takes the payload apart, keeping the first fault it meets.
// The limit here, 16 MiB, is applied to a received length before the frame's bytes are used.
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
  // Reached for a byte that matches no enumerator, since received type bytes are cast to Msg
  // without a check.
  return "unknown";
}

Encoder::Encoder(Msg type) : out_(&own_), start_(0) {
  own_.reserve(32);
  own_.append(4, '\0');  // the length, written once the frame is whole
  own_.push_back(static_cast<char>(type));
}

// The start is kept as an offset, not a pointer, because the string may move as it grows. Frames
// already in out stay untouched.
Encoder::Encoder(Msg type, std::string &out) : out_(&out), start_(out.size()) {
  out.append(4, '\0');
  out.push_back(static_cast<char>(type));
}

Encoder &Encoder::u8(std::uint8_t v) {
  out_->push_back(static_cast<char>(v));
  return *this;
}

Encoder &Encoder::i32(std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  // Shifting the bytes out one by one gives the same order on any host: 258 becomes 02 01 00 00.
  const char b[4] = {static_cast<char>(u & 0xFF), static_cast<char>((u >> 8) & 0xFF),
                     static_cast<char>((u >> 16) & 0xFF), static_cast<char>((u >> 24) & 0xFF)};
  out_->append(b, sizeof b);
  return *this;
}

Encoder &Encoder::u64(std::uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  out_->append(b, sizeof b);
  return *this;
}

Encoder &Encoder::f64(double v) {
  std::uint64_t u;
  // Copies the bit pattern, so negative zero and NaN arrive as they were sent.
  std::memcpy(&u, &v, sizeof u);
  return u64(u);
}

Encoder &Encoder::str(const std::string &s) {
  i32(static_cast<std::int32_t>(s.size()));
  out_->append(s);
  return *this;
}

Encoder &Encoder::bytes(const std::vector<std::uint8_t> &b) {
  i32(static_cast<std::int32_t>(b.size()));
  out_->append(reinterpret_cast<const char *>(b.data()), b.size());
  return *this;
}

namespace {
// The length of the frame that starts at `start` of `s` (type and payload,
// what follows the length itself) into its first four bytes.
void write_length(std::string &s, std::size_t start) {
  // With 8 payload bytes the frame is 13 long, and 13 - 4 = 9 is stored.
  const auto n = static_cast<std::uint32_t>(s.size() - start - 4);
  for (int i = 0; i < 4; ++i) s[start + i] = static_cast<char>((n >> (8 * i)) & 0xFF);
}
}  // namespace

void Encoder::seal() { write_length(*out_, start_); }

// Works on a copy, so the encoder can still be added to. Both forms of frame() read own_, which
// stays empty when the encoder appends to another string.
std::string Encoder::frame() const & {
  std::string f = own_;
  write_length(f, 0);
  return f;
}

std::string Encoder::frame() && {
  write_length(own_, 0);
  return std::move(own_);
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
    // A length of 0 would leave no type byte and make n - 1 wrap. Comparing with what remains,
    // rather than adding to pos, avoids overflow.
    if (n == 0 || n > kMaxFrame || bytes.size() - pos - 4 < n) throw WireError("a passed-on message has a bad length");
    frames.push_back({static_cast<Msg>(bytes[pos + 4]), bytes.substr(pos + 5, n - 1)});
    pos += 4 + n;
  }
  return frames;
}

namespace {
constexpr const char *kCutShort = "a message from the other process is cut short";
}

// Every read goes through here. pos_ moves only when the bytes are there, so it never passes the
// end and the subtraction cannot wrap. The pointer returned lies in the payload and is good only
// as long as that is.
const char *Decoder::take(std::size_t n) {
  if (error_) return nullptr;
  if (p_.size() - pos_ < n) {
    fault(kCutShort);
    return nullptr;
  }
  const char *at = p_.data() + pos_;
  pos_ += n;
  return at;
}

std::uint8_t Decoder::take_u8() {
  const char *b = take(1);
  return b ? static_cast<std::uint8_t>(*b) : 0;
}

std::uint32_t Decoder::take_u32() {
  const char *b = take(4);
  if (!b) return 0;
  std::uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[i])) << (8 * i);
  return u;
}

std::uint64_t Decoder::take_u64() {
  const char *b = take(8);
  if (!b) return 0;
  std::uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(b[i])) << (8 * i);
  return u;
}

const char *Decoder::take_counted(std::size_t &n) {
  const auto len = static_cast<std::int32_t>(take_u32());
  // A failed read gives 0, which would otherwise pass for an empty string.
  if (error_) return nullptr;
  if (len < 0) {
    fault("a message from the other process has a negative length");
    return nullptr;
  }
  n = static_cast<std::size_t>(len);
  return take(n);
}

void Decoder::check() const {
  if (error_) throw WireError(error_);
}

std::uint8_t Decoder::u8() {
  const std::uint8_t v = take_u8();
  check();
  return v;
}

std::int32_t Decoder::i32() {
  const auto v = static_cast<std::int32_t>(take_u32());
  check();
  return v;
}

std::uint64_t Decoder::u64() {
  const std::uint64_t v = take_u64();
  check();
  return v;
}

double Decoder::f64() {
  double v;
  field(v);
  check();
  return v;
}

std::string Decoder::str() {
  std::string s;
  field(s);
  check();
  return s;
}

std::vector<std::uint8_t> Decoder::bytes() {
  std::vector<std::uint8_t> b;
  field(b);
  check();
  return b;
}

void Decoder::field(double &v) {
  const std::uint64_t u = take_u64();
  std::memcpy(&v, &u, sizeof v);
}

void Decoder::field(std::string &v) {
  std::size_t n = 0;
  if (const char *b = take_counted(n)) {
    v.assign(b, n);
  } else {
    // Clears what a reused message held before, so old text does not survive a fault.
    v.clear();
  }
}

void Decoder::field(std::vector<std::uint8_t> &v) {
  std::size_t n = 0;
  if (const char *b = take_counted(n)) {
    const auto *u = reinterpret_cast<const std::uint8_t *>(b);
    v.assign(u, u + n);
  } else {
    v.clear();
  }
}

void Decoder::field(bool &v) {
  const std::uint8_t b = take_u8();
  // After an earlier fault the byte reads as 0, so the flag becomes false and the first fault
  // stands.
  if (b > 1) fault("a message from the other process has a flag that is neither 0 nor 1");
  v = b == 1;
}

// On a fault v keeps its former value, unlike the numbers and strings, so a caller must look at
// the error before using it.
void Decoder::field(EventKind &v) {
  const bool had_error = error_ != nullptr;
  const std::uint8_t code = take_u8();
  if (error_ && !had_error) return;
  if (error_) return;
  auto kind = event_kind_from_code(code);
  if (!kind) {
    fault("a message from the other process has an event of an unknown kind");
    return;
  }
  v = *kind;
}

void Decoder::field(sim::SignalKind &v) {
  const std::uint8_t b = take_u8();
  // Holds while TaskSwitch has the highest value; a kind added after it would be refused here.
  if (b > static_cast<std::uint8_t>(sim::SignalKind::TaskSwitch)) {
    fault("a message from the other process has a signal of an unknown kind");
    return;
  }
  v = static_cast<sim::SignalKind>(b);
}

const char *Decoder::end_error() const {
  // The fault goes first, since a payload cut short usually leaves bytes unread as well and would
  // be reported as too long.
  if (error_) return error_;
  if (pos_ != p_.size()) return "a message from the other process is longer than its type";
  return nullptr;
}

void Decoder::finish() const {
  if (const char *why = end_error()) throw WireError(why);
}

Channel::Channel(int read_fd, int write_fd) : rfd_(read_fd), wfd_(write_fd) {}

// A non-null memory_ is what marks a channel over a buffer, and an empty view may have a null
// pointer, so that case gets a pointer to an empty string.
Channel::Channel(std::string_view bytes)
    : rfd_(-1), wfd_(-1), memory_(bytes.data() ? bytes.data() : ""), memory_size_(bytes.size()) {}

Channel::~Channel() {
  if (rfd_ >= 0) ::close(rfd_);
  close_write();
}

void Channel::close_write() {
  if (wfd_ >= 0) ::close(wfd_);
  // Keeps a second call, or the destructor, from closing a number that may by then belong to
  // another file.
  wfd_ = -1;
}

void Channel::flush() {
  std::size_t done = 0;
  // One write may take just part of the bytes, so the loop goes on from where it stopped. With
  // nothing gathered, it succeeds even on a closed line.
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

// True means that at least one byte was added; false means the end of the input. Pointers got from
// pending() before the call may no longer hold.
bool Channel::fill() {
  if (memory_) return false;  // a byte buffer holds all it ever will from the start
  if (in_pos_ > 0 && in_pos_ == in_.size()) {
    in_.clear();
    // Space already read is given back at no cost when nothing is left over; otherwise the rest is
    // moved down only after 1 MiB, not for each small frame.
    in_pos_ = 0;
  } else if (in_pos_ > (1u << 20)) {
    in_.erase(0, in_pos_);
    in_pos_ = 0;
  }
  constexpr std::size_t kReadChunk = 65536;
  if (!read_buf_) read_buf_ = std::make_unique<char[]>(kReadChunk);
  for (;;) {
    // With a time limit the descriptor does not block: a read is tried
    // first, and only when nothing is there yet does the wait (poll) come,
    // so a peer that has already answered costs one system call.
    if (timeout_ms_ > 0 && !nonblocking_) {
      const int flags = ::fcntl(rfd_, F_GETFL);
      if (flags >= 0 && ::fcntl(rfd_, F_SETFL, flags | O_NONBLOCK) == 0) nonblocking_ = true;
    }
    if (timeout_ms_ > 0 && !nonblocking_) {
      // Used when the descriptor could not be made non-blocking: waiting first keeps the read from
      // blocking past the limit.
      if (!wait_readable()) continue;
    }
    ssize_t n = ::read(rfd_, read_buf_.get(), kReadChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The result does not matter, as the read is tried again either way. This also serves a
        // descriptor that was already non-blocking and has no time limit.
        wait_readable();
        continue;
      }
      throw WireError(std::string("reading from the other process: ") + std::strerror(errno));
    }
    if (n == 0) return false;
    in_.append(read_buf_.get(), static_cast<std::size_t>(n));
    return true;
  }
}

// A wait broken by a signal is started again by the caller with the full limit, so the limit
// applies to each wait, not to a whole message.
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
  // A hang-up ends the wait too; the read that follows tells whether it is the end or an error.
  return true;
}

bool Channel::receive(Frame &f) {
  broken_ = nullptr;
  while (pending_size() < 4) {
    if (!fill()) {
      // One to three leftover bytes are a length cut short; none at all is a clean end, and
      // broken_ stays null.
      if (pending_size() > 0) broken_ = "the other process ended in the middle of a message";
      return false;
    }
  }
  const char *p = pending();
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(p[i])) << (8 * i);
  // Tested before the body is awaited, so a bad length cannot make the buffer grow without bound.
  if (n == 0 || n > kMaxFrame) {
    broken_ = "a message from the other process has a bad length";
    return false;
  }
  while (pending_size() < 4 + std::size_t{n}) {
    if (!fill()) {
      broken_ = "the other process ended in the middle of a message";
      return false;
    }
  }
  // Fetched again because fill() may have moved the buffer.
  p = pending();
  f.type = static_cast<Msg>(p[4]);
  // With n = 9, the payload is the 8 bytes from p + 5, and in_pos_ then moves on by 13 to the next
  // frame.
  f.payload.assign(p + 5, n - 1);
  in_pos_ += 4 + std::size_t{n};
  return true;
}

std::optional<Frame> Channel::receive() {
  Frame f{};
  if (receive(f)) return f;
  // Separates the two reasons for false: a broken line throws, a clean end gives an empty
  // optional.
  if (broken_) throw WireError(broken_);
  return std::nullopt;
}

}  // namespace vaivel::world
