// SPDX-License-Identifier: MIT
// Fuzz target: the wire protocol's decoding, as a node process or the
// coordinator meets it. The input is what arrives on the line: frames are
// cut from it by Channel (over the input's bytes, with the same framing as
// over a pipe), and each frame is decoded as the message its type names
// (wire.h's structs). A bad length, a payload short or long for its
// message, a flag or event kind out of range, or a line that ends inside a
// frame must come out as a refusal, never as a crash or an allocation of
// what a length field claims; the frames cut must be the line's bytes as
// they came, and whatever decodes must encode back to the same bytes.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "wire.h"

using namespace vaivel::world;
using vaivel::fuzz::fail;

namespace {

// A frame decoded as the message its type names, then encoded again: the
// bytes must come back the same (a payload decodes only whole), and the
// throwing decode() the node and the coordinator use must give the same
// message (no exception: the frame is whole). The message and the encoding are kept from one frame to the
// next, so that their storage is reused; decode_into writes every field
// when it succeeds.
template <WireMessage M>
void round_trip(const Frame &f, std::string &framed) {
  static M m;
  if (decode_into(f, m) != nullptr) return;  // not the message whole: refused
  framed.clear();
  encode_to(framed, m);
  if (framed.size() != 5 + f.payload.size() || framed.compare(5, std::string::npos, f.payload) != 0) {
    fail("a decoded message does not encode back to its bytes");
  }
  // Compared as bytes: a double may be a NaN, unequal to itself.
  if (encode(decode<M>(f)) != framed) fail("decode and decode_into read a frame differently");
}

void decode_frame(const Frame &f, std::string &framed) {
  switch (f.type) {
    case Msg::Tilt: round_trip<msg::Tilt>(f, framed); break;
    case Msg::Accel: round_trip<msg::Accel>(f, framed); break;
    case Msg::Fault: round_trip<msg::Fault>(f, framed); break;
    case Msg::Reboot: round_trip<msg::Reboot>(f, framed); break;
    case Msg::Packet: round_trip<msg::Packet>(f, framed); break;
    case Msg::Beacon: round_trip<msg::Beacon>(f, framed); break;
    case Msg::Run: round_trip<msg::Run>(f, framed); break;
    case Msg::Finish: round_trip<msg::Finish>(f, framed); break;
    case Msg::Quit: round_trip<msg::Quit>(f, framed); break;
    case Msg::Hello: round_trip<msg::Hello>(f, framed); break;
    case Msg::Event: round_trip<msg::Event>(f, framed); break;
    case Msg::Done: round_trip<msg::Done>(f, framed); break;
    case Msg::Error: round_trip<msg::Error>(f, framed); break;
    case Msg::Signal: round_trip<msg::Signal>(f, framed); break;
  }
  // Any other type byte: each end refuses it.
}

// The frame cut at `at` of the line must be the bytes there: its length
// (type and payload), its type byte, its payload.
void check_cut(const std::uint8_t *line, std::size_t at, const Frame &f) {
  const std::uint8_t *p = line + at;
  const std::uint32_t n = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                          static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  if (n != f.payload.size() + 1 || p[4] != static_cast<std::uint8_t>(f.type) ||
      std::memcmp(p + 5, f.payload.data(), f.payload.size()) != 0) {
    fail("a frame cut from the line is not the bytes it came from");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  Channel line(std::string_view(reinterpret_cast<const char *>(data), size));
  static Frame f;
  static std::string framed;
  std::size_t at = 0;
  while (line.receive(f)) {
    if (size - at < 5 + f.payload.size()) fail("a frame cut from the line is longer than what is left of it");
    check_cut(data, at, f);
    at += 5 + f.payload.size();
    decode_frame(f, framed);
  }
  // The line ends cleanly only after its last whole frame; a broken line
  // (a bad length, a frame cut short) stops the end that reads it.
  if ((line.broken() == nullptr) != (at == size)) {
    fail(line.broken() ? "a line read whole is reported broken" : "a line with bytes left over ends cleanly");
  }
  return 0;
}
