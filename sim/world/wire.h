// SPDX-License-Identifier: MIT
// The pipe protocol between the coordinator and a node process.
//
// Frames: a 32-bit little-endian length, one type byte, then the payload:
// the fields of that type's message, in the order its struct lists them
// (each_field), as fixed-width little-endian numbers (Time 64 bits, int and
// unsigned 32, double as its 64 IEEE bits, bool and EventKind one byte),
// strings and byte strings as a 32-bit length and the bytes. Both ends
// write and read messages only through the structs below, with encode()
// and decode(): the field order is written once, here.
//
// Coordinator to node (stimuli are all sent before the first Run; `at` is
// on the node's own clock, which starts at its power-up):
//   Tilt     the acceleration tilted along one axis for a while
//   Accel    the acceleration from then on
//   Fault    a module fault switched on or off (by its name)
//   Reboot   the module restarts as after a "reboot" command
//   Packet   a packet from the network reaches the module
//   Beacon   a packet built around a device identifier reaches it
//   Run      run the firmware until a horizon
//   Finish   the run is over: send what is told only at its end (stack
//            marks), then Done
//   Quit     end the process
// Node to coordinator:
//   Hello    the firmware's group tag, once at start
//   Event    one NodeEvent, whole
//   Signal   one NodeSignal (pin levels, serial frames, converter samples,
//            task switches), only from a node started with --signals
//   Done     after each Run and after the Finish, once every event of it
//            is sent: where the node stands, the soonest its module can
//            broadcast and the oldest event it still holds back
//   Error    a request could not be carried out; the process then ends
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "events.h"
#include "node_event.h"
#include "node_signal.h"
#include "virtual_time.h"

namespace vaivel::world {

enum class Msg : std::uint8_t {
  Tilt = 'T',
  Accel = 'A',
  Fault = 'F',
  Reboot = 'B',
  Packet = 'P',
  Beacon = 'I',
  Run = 'R',
  Finish = 'Z',
  Quit = 'Q',
  Hello = 'H',
  Event = 'E',
  Signal = 'S',
  Done = 'D',
  Error = 'X',
};

// "Tilt", "Done", ...; "unknown" for a byte that is no type.
const char *msg_name(Msg type);

class WireError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ------------------------------------------------------------- messages

namespace msg {

struct Tilt {
  static constexpr Msg kType = Msg::Tilt;
  Time at = 0;
  std::uint8_t axis = 'x';  // 'x', 'y' or 'z'
  double g = 0;             // added to the rest acceleration along the axis
  Time hold = 0;            // then back at rest
  template <class M, class F>
  static void each_field(M &m, F &&f) {
    f(m.at), f(m.axis), f(m.g), f(m.hold);
  }
  bool operator==(const Tilt &) const = default;
};

struct Accel {
  static constexpr Msg kType = Msg::Accel;
  Time at = 0;
  double x = 0, y = 0, z = 0;  // g
  template <class M, class F>
  static void each_field(M &m, F &&f) {
    f(m.at), f(m.x), f(m.y), f(m.z);
  }
  bool operator==(const Accel &) const = default;
};

struct Fault {
  static constexpr Msg kType = Msg::Fault;
  Time at = 0;
  std::string name;  // the fault's name
  bool on = true;
  double param = 0;  // 0: the fault's default
  template <class M, class F>
  static void each_field(M &m, F &&f) {
    f(m.at), f(m.name), f(m.on), f(m.param);
  }
  bool operator==(const Fault &) const = default;
};

struct Reboot {
  static constexpr Msg kType = Msg::Reboot;
  Time at = 0;
  template <class M, class F>
  static void each_field(M &m, F &&f) {
    f(m.at);
  }
  bool operator==(const Reboot &) const = default;
};

struct Packet {
  static constexpr Msg kType = Msg::Packet;
  Time at = 0;
  std::vector<std::uint8_t> bytes;  // the packet as the sending module built it
  template <class M, class F>
  static void each_field(M &m, F &&f) {
    f(m.at), f(m.bytes);
  }
  bool operator==(const Packet &) const = default;
};

struct Beacon {
  static constexpr Msg kType = Msg::Beacon;
  Time at = 0;
  std::string deviceid;
  template <class M, class F>
  static void each_field(M &m, F &&f) {
    f(m.at), f(m.deviceid);
  }
  bool operator==(const Beacon &) const = default;
};

struct Run {
  static constexpr Msg kType = Msg::Run;
  Time horizon = 0;
  template <class M, class F>
  static void each_field(M &m, F &&f) {
    f(m.horizon);
  }
  bool operator==(const Run &) const = default;
};

struct Finish {
  static constexpr Msg kType = Msg::Finish;
  template <class M, class F>
  static void each_field(M &, F &&) {}
  bool operator==(const Finish &) const = default;
};

struct Quit {
  static constexpr Msg kType = Msg::Quit;
  template <class M, class F>
  static void each_field(M &, F &&) {}
  bool operator==(const Quit &) const = default;
};

struct Hello {
  static constexpr Msg kType = Msg::Hello;
  std::string tag;  // the group tag the firmware was built with
  template <class M, class F>
  static void each_field(M &m, F &&f) {
    f(m.tag);
  }
  bool operator==(const Hello &) const = default;
};

struct Event {
  static constexpr Msg kType = Msg::Event;
  sim::NodeEvent event;  // t on the node's own clock
  template <class M, class F>
  static void each_field(M &m, F &&f) {
    sim::NodeEvent::each_field(m.event, f);
  }
  bool operator==(const Event &) const = default;
};

struct Signal {
  static constexpr Msg kType = Msg::Signal;
  sim::NodeSignal signal;  // t and end on the node's own clock
  template <class M, class F>
  static void each_field(M &m, F &&f) {
    sim::NodeSignal::each_field(m.signal, f);
  }
  bool operator==(const Signal &) const = default;
};

struct Done {
  static constexpr Msg kType = Msg::Done;
  Time now = 0;                      // the node's clock
  std::string pattern;               // its LEDs
  std::int32_t deviceid_state = -1;  // the state its module's identifier announces (-1: none)
  std::string deviceid;
  bool halted = false;
  std::string where;              // where the firmware waits, when it stopped before the horizon
  Time next_broadcast = kNever;  // the soonest its module can broadcast
  // The time of the earliest event the node still holds back (a run of
  // UART bytes still open, and what came behind it), kNever when none:
  // nothing the world receives later is older.
  Time held_since = kNever;
  template <class M, class F>
  static void each_field(M &m, F &&f) {
    f(m.now), f(m.pattern), f(m.deviceid_state), f(m.deviceid), f(m.halted), f(m.where), f(m.next_broadcast),
        f(m.held_since);
  }
  bool operator==(const Done &) const = default;
};

struct Error {
  static constexpr Msg kType = Msg::Error;
  std::string message;
  template <class M, class F>
  static void each_field(M &m, F &&f) {
    f(m.message);
  }
  bool operator==(const Error &) const = default;
};

}  // namespace msg

template <class M>
concept WireMessage = requires {
  { M::kType } -> std::convertible_to<Msg>;
};

// -------------------------------------------------------- field encoding

// The other end sent nothing for longer than the channel's time limit.
class WireTimeout : public WireError {
 public:
  using WireError::WireError;
};

class Encoder {
 public:
  // A frame of its own (frame() gives it).
  explicit Encoder(Msg type);
  // A frame appended to `out` as its fields are written, its length set
  // once it is whole (frame() is then not called): no string of its own.
  Encoder(Msg type, std::string &out);
  Encoder(const Encoder &) = delete;
  Encoder &operator=(const Encoder &) = delete;
  Encoder &u8(std::uint8_t v);
  Encoder &i32(std::int32_t v);
  Encoder &u64(std::uint64_t v);
  Encoder &f64(double v);
  Encoder &str(const std::string &s);
  Encoder &bytes(const std::vector<std::uint8_t> &b);

  // One field of a message, by its type.
  void field(std::uint8_t v) { u8(v); }
  void field(bool v) { u8(v ? 1 : 0); }
  void field(EventKind v) { u8(static_cast<std::uint8_t>(v)); }
  void field(sim::SignalKind v) { u8(static_cast<std::uint8_t>(v)); }
  void field(std::int32_t v) { i32(v); }
  void field(std::uint32_t v) { i32(static_cast<std::int32_t>(v)); }
  void field(std::uint64_t v) { u64(v); }
  void field(double v) { f64(v); }
  void field(const std::string &v) { str(v); }
  void field(const std::vector<std::uint8_t> &v) { bytes(v); }

  // The whole frame, length first.
  std::string frame() const &;
  std::string frame() &&;
  // Writes the frame's length in front of it (the frame is whole).
  void seal();

 private:
  std::string own_;
  std::string *out_;   // own_, or the string the frame is appended to
  std::size_t start_;  // where the frame starts in *out_
};

// Reads the fields of one payload in order. The readers by name (u8(),
// str(), ...) throw WireError when the payload holds too little; the
// readers by type (field(), as decode() uses them) do not: the first fault
// is kept (error()) and every field after it reads as zero or empty, so
// that a refused payload costs no exception (the fuzz target meets
// thousands of them a second).
class Decoder {
 public:
  explicit Decoder(std::string_view payload) : p_(payload) {}
  std::uint8_t u8();
  std::int32_t i32();
  std::uint64_t u64();
  double f64();
  std::string str();
  std::vector<std::uint8_t> bytes();

  void field(std::uint8_t &v) { v = take_u8(); }
  void field(bool &v);
  void field(EventKind &v);
  void field(sim::SignalKind &v);
  void field(std::int32_t &v) { v = static_cast<std::int32_t>(take_u32()); }
  void field(std::uint32_t &v) { v = take_u32(); }
  void field(std::uint64_t &v) { v = take_u64(); }
  void field(double &v);
  void field(std::string &v);
  void field(std::vector<std::uint8_t> &v);

  // The first fault met, nullptr while there is none.
  const char *error() const { return error_; }
  // Why the payload is not one message read whole (the first fault, or
  // bytes left over); nullptr when it is.
  const char *end_error() const;
  // Throws unless the whole payload has been read without a fault.
  void finish() const;

 private:
  // The next n bytes, or nullptr (the fault kept) when there are fewer.
  const char *take(std::size_t n);
  std::uint8_t take_u8();
  std::uint32_t take_u32();
  std::uint64_t take_u64();
  // A length in front of a string: nullptr with the fault kept when it is
  // negative or more than is left.
  const char *take_counted(std::size_t &n);
  void fault(const char *why) {
    if (!error_) error_ = why;
  }
  void check() const;
  std::string_view p_;
  std::size_t pos_ = 0;
  const char *error_ = nullptr;
};

struct Frame {
  Msg type;
  std::string payload;
};

// A frame as it goes on the line, length first.
std::string frame_bytes(const Frame &f);
// The frames of `bytes`, whole frames one after another (as frame_bytes
// writes them). Throws WireError for a cut or malformed one.
std::vector<Frame> split_frames(const std::string &bytes);

// Appends the frame of a message to `out`.
template <WireMessage M>
void encode_to(std::string &out, const M &m) {
  Encoder e(M::kType, out);
  M::each_field(m, [&e](const auto &v) { e.field(v); });
  e.seal();
}

// The frame of a message.
template <WireMessage M>
std::string encode(const M &m) {
  std::string out;
  encode_to(out, m);
  return out;
}

// The message a frame of M's type holds, into `m`, without an exception:
// nullptr when the payload is the message whole, else why not (cut short,
// longer than the message, a flag or kind out of range; `m` is then only
// partly read). Every field of `m` is written when it succeeds, so `m` may
// be reused from one frame to the next (its strings keep their storage).
template <WireMessage M>
const char *decode_into(const Frame &f, M &m) {
  if (f.type != M::kType) return "a message of another type";
  Decoder d(f.payload);
  M::each_field(m, [&d](auto &v) { d.field(v); });
  return d.end_error();
}

// The message a frame holds. Throws WireError when the frame is of another
// type, is cut short or holds more than the message.
template <WireMessage M>
M decode(const Frame &f) {
  if (f.type != M::kType) {
    throw WireError(std::string("expected a ") + msg_name(M::kType) + " message, got " + msg_name(f.type));
  }
  M m;
  if (const char *why = decode_into(f, m)) throw WireError(why);
  return m;
}

// One end of the protocol over two file descriptors, which it owns.
// Writes are gathered and go out at flush(); reads block.
class Channel {
 public:
  Channel(int read_fd, int write_fd);
  // A line that is a byte buffer, as if the other end had written `bytes`
  // and closed: receive() cuts the same frames from it as from a
  // descriptor, then reports the end. The bytes are not copied (they must
  // outlive the channel); nothing can be sent on it.
  explicit Channel(std::string_view bytes);
  ~Channel();
  Channel(const Channel &) = delete;
  Channel &operator=(const Channel &) = delete;

  template <WireMessage M>
  void send(const M &m) {
    encode_to(out_, m);
  }
  // A frame built field by field (tests of the framing itself).
  void send(const Encoder &e) { out_ += e.frame(); }
  // Frames already encoded (passed on whole from another process).
  void send_encoded(const std::string &frames) { out_ += frames; }
  void flush();
  // The next frame; empty when the other end has closed the line cleanly.
  // Throws WireError when the line is broken (a bad length, the other end
  // gone in the middle of a frame), WireTimeout when nothing arrives for
  // longer than the time limit.
  std::optional<Frame> receive();
  // The same into `f` (its payload's storage is reused), with a broken
  // line reported instead of thrown: true with the next frame; false at a
  // clean end (broken() is nullptr) or on a broken line (broken() says
  // why). A failing descriptor and the time limit still throw.
  bool receive(Frame &f);
  const char *broken() const { return broken_; }
  // A wall-clock limit, in milliseconds, on each wait for bytes from the
  // other end (0, the default: none).
  void set_timeout_ms(int ms) { timeout_ms_ = ms; }
  void close_write();

 private:
  // The bytes received and not yet taken.
  const char *pending() const { return memory_ ? memory_ + in_pos_ : in_.data() + in_pos_; }
  std::size_t pending_size() const { return (memory_ ? memory_size_ : in_.size()) - in_pos_; }
  bool fill();
  // Waits until the other end has sent something (or closed), within the
  // time limit; false when a signal broke the wait.
  bool wait_readable();
  int rfd_;
  int wfd_;
  std::string out_;
  std::string in_;
  std::size_t in_pos_ = 0;
  // A line over a byte buffer: its bytes (in_ is then unused).
  const char *memory_ = nullptr;
  std::size_t memory_size_ = 0;
  // What one read takes at most, kept with the channel (not on the stack of
  // each read) and made at the first read.
  std::unique_ptr<char[]> read_buf_;
  const char *broken_ = nullptr;
  int timeout_ms_ = 0;
  bool nonblocking_ = false;  // the read descriptor is O_NONBLOCK (with a time limit)
};

}  // namespace vaivel::world
