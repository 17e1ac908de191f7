// Fuzz target: the wire protocol's decoding, as a node process or the
// coordinator meets it. The input is what arrives on the line: frames are
// cut from it by Channel, and each frame's payload is read field by field as
// its message type lays it out (wire.h). A bad length, a short payload or a
// line that ends inside a frame must come out as a WireError, never as a
// crash or an allocation of what a length field claims; whatever decodes
// must encode back to the same bytes.
#include <cerrno>
#include <cstdint>
#include <string>
#include <unistd.h>
#include <vector>

#include "fuzz_check.h"
#include "wire.h"

using namespace vaivel::world;
using vaivel::fuzz::fail;

namespace {

// The fields of each message, in order: b byte, i 32-bit, u 64-bit,
// f double, s string, y byte string.
const char *layout(Msg m) {
  switch (m) {
    case Msg::Tilt: return "ubfu";
    case Msg::Accel: return "ufff";
    case Msg::Fault: return "usbf";
    case Msg::Reboot: return "u";
    case Msg::Packet: return "uy";
    case Msg::Beacon: return "us";
    case Msg::Run: return "u";
    case Msg::Finish: return "";
    case Msg::Quit: return "";
    case Msg::Hello: return "s";
    case Msg::Event: return "ussssisssysuu";
    case Msg::Done: return "usisbsu";
    case Msg::Error: return "s";
  }
  return nullptr;
}

void decode_frame(const Frame &f) {
  const char *fields = layout(f.type);
  if (fields == nullptr) return;  // an unknown type: each end refuses it
  Decoder d(f.payload);
  Encoder again(f.type);
  for (const char *p = fields; *p; ++p) {
    switch (*p) {
      case 'b': again.u8(d.u8()); break;
      case 'i': again.i32(d.i32()); break;
      case 'u': again.u64(d.u64()); break;
      case 'f': again.f64(d.f64()); break;
      case 's': again.str(d.str()); break;
      case 'y': again.bytes(d.bytes()); break;
    }
  }
  const std::string framed = again.frame();
  // Length, type, then the fields read: the payload's own bytes up to there.
  if (framed.compare(5, std::string::npos, f.payload, 0, framed.size() - 5) != 0) {
    fail("a decoded message does not encode back to its bytes");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  int fds[2];
  if (::pipe(fds) != 0) fail("no pipe");
  // A pipe holds 64 KiB, more than any input the fuzzer is given.
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fds[1], data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("writing the input into the pipe");
    done += static_cast<std::size_t>(n);
  }
  ::close(fds[1]);
  Channel line(fds[0], -1);
  try {
    while (auto f = line.receive()) {
      try {
        decode_frame(*f);
      } catch (const WireError &) {
        // A payload too short for its message: refused, and the next frame
        // is read as usual.
      }
    }
  } catch (const WireError &) {
    // The line itself is broken: the end that reads it stops.
  }
  return 0;
}
