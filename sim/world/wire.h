// The pipe protocol between the coordinator and a node process.
//
// Frames: a 32-bit little-endian length, one type byte, then the payload,
// written with Encoder and read with Decoder (fixed-width little-endian
// numbers, strings as a 32-bit length and the bytes).
//
// Coordinator to node:
//   Tilt     at, axis ('x','y','z'), g, hold
//   Accel    at, x, y, z
//   Fault    at, name, on, param
//   Reboot   at
//   Packet   at, bytes             a packet from the network reaches the module
//   Beacon   at, deviceid          a packet built around `deviceid` reaches it
//   Run      horizon               run the firmware until `horizon`
//   Finish                         the run is over: send what is told only at
//                                  its end (stack marks), then Done
//   Quit                           end the process
// Node to coordinator:
//   Hello    tag                   the firmware's group tag, once at start
//   Event    t, ev, json, text, pattern, port, dir, data, deviceid, packet,
//            name, size, used
//   Done     now, pattern, deviceid state, deviceid, halted, where,
//            next broadcast        after each Run and the Finish, once every
//                                  event is sent;
//                                  the module's next scheduled broadcast
//   Error    message               a request could not be carried out
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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
  Done = 'D',
  Error = 'X',
};

class WireError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The other end sent nothing for longer than the channel's time limit.
class WireTimeout : public WireError {
 public:
  using WireError::WireError;
};

class Encoder {
 public:
  explicit Encoder(Msg type);
  Encoder &u8(std::uint8_t v);
  Encoder &i32(std::int32_t v);
  Encoder &u64(std::uint64_t v);
  Encoder &f64(double v);
  Encoder &str(const std::string &s);
  Encoder &bytes(const std::vector<std::uint8_t> &b);
  // The whole frame, length first.
  std::string frame() const;

 private:
  std::string body_;
};

class Decoder {
 public:
  explicit Decoder(const std::string &payload) : p_(payload) {}
  std::uint8_t u8();
  std::int32_t i32();
  std::uint64_t u64();
  double f64();
  std::string str();
  std::vector<std::uint8_t> bytes();

 private:
  void need(std::size_t n) const;
  const std::string &p_;
  std::size_t pos_ = 0;
};

struct Frame {
  Msg type;
  std::string payload;
};

// One end of the protocol over two file descriptors, which it owns.
// Writes are gathered and go out at flush(); reads block.
class Channel {
 public:
  Channel(int read_fd, int write_fd);
  ~Channel();
  Channel(const Channel &) = delete;
  Channel &operator=(const Channel &) = delete;

  void send(const Encoder &e) { out_ += e.frame(); }
  void flush();
  // The next frame; empty when the other end has closed the line cleanly.
  // Throws WireTimeout when nothing arrives for longer than the time limit.
  std::optional<Frame> receive();
  // A wall-clock limit, in milliseconds, on each wait for bytes from the
  // other end (0, the default: none).
  void set_timeout_ms(int ms) { timeout_ms_ = ms; }
  void close_write();

 private:
  bool fill();
  int rfd_;
  int wfd_;
  std::string out_;
  std::string in_;
  std::size_t in_pos_ = 0;
  int timeout_ms_ = 0;
};

}  // namespace vaivel::world
