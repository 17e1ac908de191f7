// SPDX-License-Identifier: MIT
// Fuzz target: the wire protocol's decoding, as a node process or the
// coordinator meets it. The input is what arrives on the line: frames are
// cut from it by Channel, and each frame is decoded as the message its type
// names (wire.h's structs). A bad length, a payload short or long for its
// message, a flag or event kind out of range, or a line that ends inside a
// frame must come out as a WireError, never as a crash or an allocation of
// what a length field claims; whatever decodes must encode back to the same
// bytes.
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

// A frame decoded as the message its type names, then encoded again: the
// bytes must come back the same (decode takes a payload only whole).
template <WireMessage M>
void round_trip(const Frame &f) {
  const std::string framed = encode(decode<M>(f));
  if (framed.compare(5, std::string::npos, f.payload) != 0) {
    fail("a decoded message does not encode back to its bytes");
  }
}

void decode_frame(const Frame &f) {
  switch (f.type) {
    case Msg::Tilt: round_trip<msg::Tilt>(f); break;
    case Msg::Accel: round_trip<msg::Accel>(f); break;
    case Msg::Fault: round_trip<msg::Fault>(f); break;
    case Msg::Reboot: round_trip<msg::Reboot>(f); break;
    case Msg::Packet: round_trip<msg::Packet>(f); break;
    case Msg::Beacon: round_trip<msg::Beacon>(f); break;
    case Msg::Run: round_trip<msg::Run>(f); break;
    case Msg::Finish: round_trip<msg::Finish>(f); break;
    case Msg::Quit: round_trip<msg::Quit>(f); break;
    case Msg::Hello: round_trip<msg::Hello>(f); break;
    case Msg::Event: round_trip<msg::Event>(f); break;
    case Msg::Done: round_trip<msg::Done>(f); break;
    case Msg::Error: round_trip<msg::Error>(f); break;
    case Msg::Signal: round_trip<msg::Signal>(f); break;
  }
  // Any other type byte: each end refuses it.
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
        // A payload that is not its message whole: refused, and the next
        // frame is read as usual.
      }
    }
  } catch (const WireError &) {
    // The line itself is broken: the end that reads it stops.
  }
  return 0;
}
