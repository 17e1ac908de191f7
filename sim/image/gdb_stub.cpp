// SPDX-License-Identifier: MIT
#include "gdb_stub.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace vaivel::image {

namespace {

// The registers as the target description numbers them.
const int kRegs[] = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1,   UC_ARM_REG_R2,      UC_ARM_REG_R3,      UC_ARM_REG_R4,        UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7,   UC_ARM_REG_R8,      UC_ARM_REG_R9,      UC_ARM_REG_R10,       UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP,   UC_ARM_REG_LR,      UC_ARM_REG_PC,      UC_ARM_REG_XPSR,      UC_ARM_REG_MSP,
    UC_ARM_REG_PSP, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL,
};
// 23 registers, so a full `g` reply is 184 hex digits.
constexpr int kRegCount = sizeof kRegs / sizeof kRegs[0];
// Position of the PC in kRegs; it must move with the entry if the list changes.
constexpr int kPcIndex = 15;

// Only r0 carries a number and gdb counts on from it, so the order here must be that of kRegs: a
// register added to one needs the same place in the other. The text is sent without escaping, so
// it must not contain '#', '$', '}' or '*'.
const char kTargetXml[] =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
    "<target version=\"1.0\">\n"
    "<architecture>arm</architecture>\n"
    "<feature name=\"org.gnu.gdb.arm.m-profile\">\n"
    "<reg name=\"r0\" bitsize=\"32\" regnum=\"0\"/>\n<reg name=\"r1\" bitsize=\"32\"/>\n"
    "<reg name=\"r2\" bitsize=\"32\"/>\n<reg name=\"r3\" bitsize=\"32\"/>\n<reg name=\"r4\" bitsize=\"32\"/>\n"
    "<reg name=\"r5\" bitsize=\"32\"/>\n<reg name=\"r6\" bitsize=\"32\"/>\n<reg name=\"r7\" bitsize=\"32\"/>\n"
    "<reg name=\"r8\" bitsize=\"32\"/>\n<reg name=\"r9\" bitsize=\"32\"/>\n<reg name=\"r10\" bitsize=\"32\"/>\n"
    "<reg name=\"r11\" bitsize=\"32\"/>\n<reg name=\"r12\" bitsize=\"32\"/>\n"
    "<reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/>\n<reg name=\"lr\" bitsize=\"32\"/>\n"
    "<reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>\n<reg name=\"xpsr\" bitsize=\"32\"/>\n"
    "</feature>\n"
    "<feature name=\"org.vaivel.cortex-m3.system\">\n"
    "<reg name=\"msp\" bitsize=\"32\" type=\"data_ptr\" group=\"system\"/>\n"
    "<reg name=\"psp\" bitsize=\"32\" type=\"data_ptr\" group=\"system\"/>\n"
    "<reg name=\"primask\" bitsize=\"32\" group=\"system\"/>\n<reg name=\"basepri\" bitsize=\"32\" group=\"system\"/>\n"
    "<reg name=\"faultmask\" bitsize=\"32\" group=\"system\"/>\n<reg name=\"control\" bitsize=\"32\" group=\"system\"/>\n"
    "</feature>\n"
    "</target>\n";

// Caps the buffer a request can make the stub allocate, and keeps `2 * len` in the `M` case from
// overflowing.
constexpr std::size_t kMaxMemory = 4096;  // bytes of one m or M request

const char kHex[] = "0123456789abcdef";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void put_hex_bytes(std::string &out, const std::uint8_t *p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
}

// A 32-bit register as gdb sends it: little-endian bytes in hex.
void put_word(std::string &out, std::uint32_t v) {
  std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                       static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  put_hex_bytes(out, b, 4);
}

bool get_hex_bytes(const std::string &s, std::size_t at, std::size_t n, std::vector<std::uint8_t> &out) {
  // Checked before the resize and the indexing, so a short request is refused instead of read past
  // its end.
  if (s.size() < at + 2 * n) return false;
  out.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const int hi = hex_digit(s[at + 2 * i]), lo = hex_digit(s[at + 2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

// The inverse of put_word(): "78563412" gives 0x12345678.
bool get_word(const std::string &s, std::size_t at, std::uint32_t &v) {
  std::vector<std::uint8_t> b;
  if (!get_hex_bytes(s, at, 4, b)) return false;
  v = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
      static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  return true;
}

// A hex number at `at`, up to a character not a hex digit; false when there
// is none or it does not fit 32 bits.
bool get_number(const std::string &s, std::size_t &at, std::uint32_t &v) {
  std::uint64_t n = 0;
  const std::size_t start = at;
  while (at < s.size() && hex_digit(s[at]) >= 0) {
    n = n << 4 | static_cast<unsigned>(hex_digit(s[at]));
    // Tested after each digit, so the 64-bit value never gets far past 32 bits however long the
    // digits run. "100000000" is refused at its ninth digit.
    if (n > 0xFFFFFFFFull) return false;
    ++at;
  }
  v = static_cast<std::uint32_t>(n);
  return at > start;
}

// "ADDR,LEN" from `at`, then `end` (a character the request must have next,
// or 0 for the end of the request).
bool get_range(const std::string &s, std::size_t &at, std::uint32_t &addr, std::uint32_t &len, char end) {
  if (!get_number(s, at, addr) || at >= s.size() || s[at] != ',') return false;
  ++at;
  if (!get_number(s, at, len)) return false;
  if (end == 0) return at == s.size();
  // Steps past `end`, so on success `at` is the first character of what follows, the data of an
  // `M` request.
  return at < s.size() && s[at++] == end;
}

// The PC is read through debug_pc(), not as a plain register; writes to it go through write_reg()
// like the others.
std::uint32_t reg_value(ImageCore &core, int i) {
  return i == kPcIndex ? core.debug_pc() : core.reg(kRegs[i]);
}

}  // namespace

GdbStub::GdbStub(int port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error(std::string("the GDB stub cannot make a socket: ") + std::strerror(errno));
  // SO_REUSEADDR lets a restarted node take the same port while old connections are still closing.
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // this host only
  // The range test comes first and stops bind() from being tried: cast to 16 bits, 65536 would
  // become 0, which asks for any free port.
  if (port < 0 || port > 65535 || ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 1) != 0) {
    // Saved first, because close() may change errno. The close is done by hand since the
    // destructor does not run when a constructor throws.
    const int e = errno;
    ::close(listen_fd_);
    throw std::runtime_error("the GDB stub cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                             std::strerror(e));
  }
  // With port 0 the system picks a free port; reading the address back makes port_ the real one in
  // either case.
  socklen_t n = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &n);
  port_ = ntohs(a.sin_port);
}

// -1 marks a descriptor already closed, by accept_debugger() or end_session(), so neither is
// closed twice.
GdbStub::~GdbStub() {
  if (fd_ >= 0) ::close(fd_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

// Blocks until a debugger connects. False means accept() failed for a reason other than a signal.
bool GdbStub::accept_debugger() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && errno == EINTR) continue;
    if (fd < 0) return false;
    fd_ = fd;
    // The protocol is short requests and replies in turn; without TCP_NODELAY small packets could
    // be held back waiting for an acknowledgement.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // One debugger only: nobody else may connect later.
    ::close(listen_fd_);
    listen_fd_ = -1;
    return true;
  }
}

// Next byte from gdb, 0 to 255, or -1 when the connection is closed or fails. Bytes in in_ go
// first: they are the rest of an earlier recv(), or input that on_run() picked up while the core
// ran.
int GdbStub::getc_blocking() {
  if (!in_.empty()) {
    const int c = static_cast<unsigned char>(in_.front());
    in_.erase(0, 1);
    return c;
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    // in_ is empty at this point, so assigning loses nothing.
    in_.assign(buf + 1, static_cast<std::size_t>(n - 1));
    return static_cast<unsigned char>(buf[0]);
  }
}

// Waits for one "$body#hh" frame with a right checksum and gives its body. hh is the sum of the
// body's bytes modulo 256: "$g#67" is good because 'g' is 0x67. False means the connection is
// gone.
bool GdbStub::read_packet(std::string &out) {
  for (;;) {
    int c = getc_blocking();
    if (c < 0) return false;
    if (c != '$') continue;  // acknowledgements, a stray Ctrl-C while stopped
    std::string body;
    unsigned sum = 0;
    for (;;) {
      c = getc_blocking();
      if (c < 0) return false;
      if (c == '#') break;
      body += static_cast<char>(c);
      sum += static_cast<unsigned>(c);
    }
    const int h = getc_blocking(), l = getc_blocking();
    if (h < 0 || l < 0) return false;
    const bool good = hex_digit(static_cast<char>(h)) >= 0 && hex_digit(static_cast<char>(l)) >= 0 &&
                      static_cast<unsigned>(hex_digit(static_cast<char>(h)) << 4 | hex_digit(static_cast<char>(l))) ==
                          (sum & 0xFF);
    // Once acknowledgements are switched off, gdb expects neither '+' nor '-'.
    if (!no_ack_) {
      const char ack = good ? '+' : '-';
      if (::send(fd_, &ack, 1, MSG_NOSIGNAL) != 1) return false;
    }
    if (!good) continue;  // gdb sends it again
    // Binary data (X packets) escapes with 0x7d; nothing here takes X, so
    // the body is used as it came.
    out = body;
    return true;
  }
}

// Frames and sends one reply: "OK" sums to 0x4F + 0x4B = 0x9A and goes out as "$OK#9a". An empty
// payload gives "$#00", which gdb reads as "not supported". Nothing is escaped.
void GdbStub::send_packet(const std::string &payload) {
  unsigned sum = 0;
  for (char c : payload) sum += static_cast<unsigned char>(c);
  std::string frame = "$" + payload + "#";
  frame += kHex[(sum >> 4) & 15];
  frame += kHex[sum & 15];
  std::size_t off = 0;
  while (off < frame.size()) {
    // send() may take only part of the frame, hence the loop. MSG_NOSIGNAL turns a closed
    // connection into an error return instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(fd_, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the line is gone: the next read says so
    off += static_cast<std::size_t>(n);
  }
}

void GdbStub::on_run(ImageCore &core) {
  // Must come before the test of fd_: after end_session() fd_ is -1 too, and would be taken for a
  // first run waiting for a debugger.
  if (finished_) return;
  if (fd_ < 0) {
    // The first run: the core stands at reset until a debugger comes.
    core.debug_stop_now(DebugStop::Attach);
    return;
  }
  // A Ctrl-C from gdb while the core ran.
  pollfd p{fd_, POLLIN, 0};
  // A timeout of 0 only looks, so the core is not held up when gdb has sent nothing.
  if (::poll(&p, 1, 0) <= 0) return;
  char buf[256];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    end_session(core);
    return;
  }
  const std::string got(buf, static_cast<std::size_t>(n));
  if (got.find('\x03') != std::string::npos) {
    core.debug_stop_now(DebugStop::Interrupt);
  } else {
    // Kept for getc_blocking(), so a packet that begins here is still read whole at the next stop.
    in_ += got;
  }
}

// Holds the core stopped while it answers gdb's packets, and returns when serve() says to run or
// the connection is lost.
void GdbStub::on_stop(ImageCore &core, DebugStop why) {
  if (finished_) return;
  if (why == DebugStop::Attach) {
    // No stop reply after an attach: gdb has not resumed anything yet and asks for the state
    // itself with '?'.
    if (!accept_debugger()) {
      end_session(core);
      return;
    }
  } else {
    // The reply owed to the last `c` or `s`. The number is a signal: 2 is SIGINT for a Ctrl-C, 5
    // is SIGTRAP for the other stops.
    send_packet(why == DebugStop::Interrupt ? "T02" : "T05");
  }
  std::string p;
  for (;;) {
    if (!read_packet(p)) {
      end_session(core);  // gdb went away: the core runs on without it
      return;
    }
    if (!serve(core, p)) return;
  }
}

// Ends debugging for good: finished_ turns later on_run() and on_stop() calls into no-ops, and
// with listen_fd_ closed at the accept no new debugger can come.
void GdbStub::end_session(ImageCore &core) {
  finished_ = true;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  core.attach_debugger(nullptr);
}

// Answers one packet. True keeps the core stopped and waits for the next packet; false lets it
// run, so the caller must not read further. An empty reply means the request is not supported,
// "E01" that it failed.
bool GdbStub::serve(ImageCore &core, const std::string &p) {
  if (p.empty()) {
    send_packet("");
    return true;
  }
  // Parsing starts after the command letter.
  std::size_t at = 1;
  switch (p[0]) {
    case '?': send_packet("T05"); return true;
    case 'g': {
      std::string out;
      for (int i = 0; i < kRegCount; ++i) put_word(out, reg_value(core, i));
      send_packet(out);
      return true;
    }
    case 'G': {
      // Every register must be there: 1 + 8 * 23 = 185 characters.
      if (p.size() != 1 + 8 * kRegCount) {
        send_packet("E01");
        return true;
      }
      for (int i = 0; i < kRegCount; ++i) {
        std::uint32_t v = 0;
        if (!get_word(p, 1 + 8 * static_cast<std::size_t>(i), v)) {
          send_packet("E01");
          return true;
        }
        core.write_reg(kRegs[i], v);
      }
      send_packet("OK");
      return true;
    }
    case 'p': {
      std::uint32_t n = 0;
      // The number is hex: "pf" is register 15, the PC, and "p10" is register 16, xpsr.
      if (!get_number(p, at, n) || at != p.size() || n >= kRegCount) {
        send_packet("E01");
        return true;
      }
      std::string out;
      put_word(out, reg_value(core, static_cast<int>(n)));
      send_packet(out);
      return true;
    }
    case 'P': {
      std::uint32_t n = 0, v = 0;
      // In "P0=78563412" `at` stops at the '=' in position 2, the eight digits follow, and the
      // length must be 2 + 9 = 11.
      if (!get_number(p, at, n) || at >= p.size() || p[at] != '=' || n >= kRegCount || !get_word(p, at + 1, v) ||
          p.size() != at + 9) {
        send_packet("E01");
        return true;
      }
      core.write_reg(kRegs[n], v);
      send_packet("OK");
      return true;
    }
    case 'm': {
      std::uint32_t addr = 0, len = 0;
      if (!get_range(p, at, addr, len, 0) || len > kMaxMemory) {
        send_packet("E01");
        return true;
      }
      std::vector<std::uint8_t> bytes(len);
      if (!core.debug_read(addr, bytes.data(), len)) {
        send_packet("E01");  // nothing there, or nothing a read may show
        return true;
      }
      std::string out;
      put_hex_bytes(out, bytes.data(), len);
      send_packet(out);
      return true;
    }
    case 'M': {
      std::uint32_t addr = 0, len = 0;
      std::vector<std::uint8_t> bytes;
      // The data must match the stated length exactly: in "M10000000,2:abcd" it starts at 12, so
      // the size must be 12 + 4 = 16. The cap is tested before the product is formed.
      if (!get_range(p, at, addr, len, ':') || len > kMaxMemory || p.size() != at + 2 * len ||
          !get_hex_bytes(p, at, len, bytes)) {
        send_packet("E01");
        return true;
      }
      send_packet(core.debug_write(addr, bytes.data(), len) ? "OK" : "E01");
      return true;
    }
    case 'c':
    case 's': {
      // The address is optional; without one the core goes on from where it stands.
      if (at < p.size()) {
        std::uint32_t addr = 0;
        if (!get_number(p, at, addr) || at != p.size()) {
          send_packet("E01");
          return true;
        }
        core.write_reg(UC_ARM_REG_PC, addr);
      }
      // The step is requested before returning, since the core runs as soon as on_stop() ends.
      if (p[0] == 's') core.step_once();
      return false;  // the core runs; the stop reply comes at its next stop
    }
    case 'Z':
    case 'z': {
      // Software (0) and hardware (1) breakpoints are the same here; no
      // watchpoints.
      if (p.size() < 2 || (p[1] != '0' && p[1] != '1') || p.size() < 3 || p[2] != ',') {
        send_packet("");
        return true;
      }
      at = 3;
      std::uint32_t addr = 0, kind = 0;
      // `kind` is parsed only to check the form of the request; it is not used.
      if (!get_range(p, at, addr, kind, 0)) {
        send_packet("E01");
        return true;
      }
      core.set_breakpoint(addr, p[0] == 'Z');
      send_packet("OK");
      return true;
    }
    case 'D':
      // Sent before end_session() closes the connection, or gdb would not get it.
      send_packet("OK");
      end_session(core);
      return false;
    case 'k':
      // gdb's kill: the node ends, as a board would be switched off.
      std::fprintf(stderr, "vaivel-image-node: killed by the debugger\n");
      end_session(core);
      // Leaves at once with status 1: no destructors or exit handlers run, which is why the
      // connection is closed first.
      std::_Exit(1);
    // Selecting a thread and asking whether one is alive: the stub reports a single thread, so
    // both are accepted without looking at the number.
    case 'H':
    case 'T': send_packet("OK"); return true;
    case 'q':
      // Matched by prefix because gdb appends its own feature list. PacketSize is in hex, so 1000
      // is 4096.
      if (p.rfind("qSupported", 0) == 0) {
        send_packet("PacketSize=1000;qXfer:features:read+;QStartNoAckMode+");
      } else if (p.rfind("qXfer:features:read:target.xml:", 0) == 0) {
        at = std::strlen("qXfer:features:read:target.xml:");
        std::uint32_t off = 0, len = 0;
        if (!get_range(p, at, off, len, 0)) {
          send_packet("E01");
          return true;
        }
        const std::string xml = kTargetXml;
        // gdb fetches the description in slices and may ask past the end. The test is also needed
        // because substr() throws for an offset beyond the string.
        if (off >= xml.size()) {
          send_packet("l");
        } else {
          const std::string part = xml.substr(off, len);
          // 'm' says more follows, 'l' that this is the last slice; substr() has already cut the
          // slice at the end of the text.
          send_packet((off + part.size() >= xml.size() ? "l" : "m") + part);
        }
      } else if (p == "qAttached") {
        // Says the stub was attached to something already running, so gdb detaches when it quits
        // instead of killing the node.
        send_packet("1");
      } else if (p == "qC") {
        send_packet("QC1");
      } else if (p == "qfThreadInfo") {
        // The thread list is the single thread 1; the follow-up qsThreadInfo gets 'l', the end of
        // the list.
        send_packet("m1");
      } else if (p == "qsThreadInfo") {
        send_packet("l");
      } else if (p == "qSymbol::") {
        send_packet("OK");
      } else {
        send_packet("");
      }
      return true;
    case 'Q':
      if (p == "QStartNoAckMode") {
        send_packet("OK");
        // The request itself was acknowledged in read_packet() while the flag was still false. The
        // '+' gdb may send for this OK is skipped there, as is anything before a '$'.
        no_ack_ = true;
      } else {
        send_packet("");
      }
      return true;
    default: send_packet(""); return true;  // not supported
  }
}

}  // namespace vaivel::image
