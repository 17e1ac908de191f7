// SPDX-License-Identifier: MIT
// The image core's GDB stub under gdb-multiarch in batch mode, on a
// bare-metal probe (probes/gdb_probe.c, built with debug information and no
// kernel): it breaks in a function, reads registers and variables, writes
// one, steps by instruction and by line, continues to the next hit and
// detaches; virtual time stands still while gdb holds the core, so the
// probe ends where an undebugged run of the same length ends.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "chip.h"
#include "core.h"
#include "debug_session.h"
#include "gdb_stub.h"

namespace {

using vaivel::image::ElfImage;
using vaivel::image::GdbStub;
using vaivel::image::ImageCore;
using vaivel::sim::kMs;
using vaivel::sim::Time;
using vaivel::testing::on_path;
using vaivel::testing::run_gdb;
using vaivel::testing::Served;
using vaivel::testing::temp_path;
using vaivel::testing::read_file;

constexpr Time kRun = 20 * kMs;

struct Counts {
  std::uint32_t counter = 0;
  std::uint32_t last_step = 0;
};

// Runs the probe for kRun of virtual time, 1 ms a step as a node's
// lockstep would, with `debugger` attached (or none).
Counts run_probe(GdbStub *debugger) {
  const ElfImage image = ElfImage::load(VAIVEL_GDB_PROBE);
  vaivel::sim::Chip::reset();
  ImageCore &core = ImageCore::install(vaivel::sim::chip(), image);
  if (debugger) core.attach_debugger(debugger);
  for (Time t = kMs; t <= kRun; t += kMs) {
    const vaivel::sim::RunResult r = vaivel::sim::chip().run_until(t);
    EXPECT_NE(r.reason, vaivel::sim::StopReason::Halted) << r.where;
    if (r.reason == vaivel::sim::StopReason::Halted) break;
  }
  EXPECT_EQ(vaivel::sim::chip().now(), kRun);
  return {core.word(*image.symbol("counter")), core.word(*image.symbol("last_step"))};
}

TEST(ImageGdbStub, BreaksReadsWritesStepsAndContinuesWithTimeStoppedWhileHalted) {
  const std::string gdb = on_path("gdb-multiarch");
  if (gdb.empty()) GTEST_SKIP() << "gdb-multiarch (Debian package gdb-multiarch) is not installed";
  const Counts plain = run_probe(nullptr);
  ASSERT_GT(plain.counter, 100u) << "the probe barely ran";

  GdbStub stub(0);
  ASSERT_GT(stub.port(), 0);
  const std::string script =
      "set pagination off\n"
      "target remote 127.0.0.1:" + std::to_string(stub.port()) + "\n"
      "print/x $pc\n"                        // $1: at reset
      "break bump\n"
      "continue\n"
      "print n\n"                            // $2 = 1
      "print counter\n"                      // $3 = 0: before the first add
      "print/x $sp\n"                        // $4: on the main stack in RAM
      "info registers xpsr msp primask\n"
      "shell sleep 1\n"
      "next\n"
      "print counter\n"                      // $5 = 1
      "stepi\n"
      "print/x $pc\n"                        // $6: one instruction on
      "continue\n"
      "print n\n"                            // $7 = 2
      "set var last_step = 77\n"
      "print last_step\n"                    // $8 = 77: written to RAM
      "print/x *(unsigned int *)0x400FC0C4\n"  // $9: PCONP, a peripheral register
      "delete\n"
      "detach\n";
  const std::string script_path = temp_path(), out_path = temp_path();
  std::ofstream(script_path) << script;
  Served gdb_run({gdb, "-q", "-nx", "-batch", "-x", script_path, VAIVEL_GDB_PROBE}, out_path);
  ASSERT_TRUE(gdb_run.started());
  const Counts debugged = run_probe(&stub);
  const int status = gdb_run.wait();
  const std::string out = read_file(out_path) + gdb_run.err();
  if (std::getenv("VAIVEL_SHOW_GDB")) std::fputs(out.c_str(), stderr);
  std::remove(script_path.c_str());
  std::remove(out_path.c_str());
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(stub.finished()) << out;

  const ElfImage image = ElfImage::load(VAIVEL_GDB_PROBE);
  char reset_pc[16], bump_at[16];
  std::snprintf(reset_pc, sizeof reset_pc, "0x%x", *image.symbol("reset") & ~1u);
  std::snprintf(bump_at, sizeof bump_at, "%x", *image.symbol("bump") & ~1u);
  EXPECT_NE(out.find(std::string("$1 = ") + reset_pc), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(Breakpoint 1, bump \(n=1\) at .*gdb_probe\.c:\d+)"))) << out;
  EXPECT_NE(out.find("$2 = 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("$3 = 0\n"), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\$4 = 0x10007f[0-9a-f]{2}\n)"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(xpsr +0x1000000 )"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(msp +0x10007f[0-9a-f]{2} )"))) << out;
  EXPECT_NE(out.find("$5 = 1\n"), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\$6 = 0x[0-9a-f]+\n)"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(Breakpoint 1, bump \(n=2\))"))) << out;
  EXPECT_NE(out.find("$7 = 2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("$8 = 77\n"), std::string::npos) << out;
  EXPECT_NE(out.find("$9 = 0x42887de\n"), std::string::npos) << out;  // its value at reset
  EXPECT_EQ(out.find("Remote failure"), std::string::npos) << out;

  // gdb held the core for a while of wall time at each stop: none of it
  // was virtual time, and the cut blocks cost what they cost whole.
  EXPECT_EQ(debugged.counter, plain.counter) << out;
  EXPECT_EQ(debugged.last_step, plain.last_step) << out;
}

// The protocol on the wire, without gdb: a packet whose checksum is wrong
// is refused ('-') and not acted on; a Ctrl-C byte while the core runs stops
// it (T02, SIGINT); detach lets it go.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send_raw(const std::string &bytes) { (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  static std::string framed(const std::string &payload, bool good_sum = true) {
    unsigned sum = 0;
    for (char c : payload) sum += static_cast<unsigned char>(c);
    char tail[4];
    std::snprintf(tail, sizeof tail, "#%02x", good_sum ? sum & 0xFF : (sum + 1) & 0xFF);
    return "$" + payload + tail;
  }
  // Bytes until `want` has come (or the line closes).
  std::string until(const std::string &want) {
    char c = 0;
    while (got_.find(want) == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) got_ += c;
    return got_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string got_;
};

TEST(ImageGdbStub, RefusesABadPacketAndStopsOnCtrlC) {
  GdbStub stub(0);
  std::string seen;
  std::thread client([&] {
    RawClient c(stub.port());
    if (!c.connected()) return;
    c.send_raw(RawClient::framed("m0,4", false));
    c.until("-");
    c.send_raw(RawClient::framed("m0,4"));  // the vector table's first word: the stack top
    c.until("#");
    c.send_raw(RawClient::framed("c"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c.send_raw("\x03");
    c.until("$T02#");
    c.send_raw(RawClient::framed("D"));
    seen = c.until("$OK#9a");
  });
  const ElfImage image = ElfImage::load(VAIVEL_GDB_PROBE);
  vaivel::sim::Chip::reset();
  ImageCore &core = ImageCore::install(vaivel::sim::chip(), image);
  core.attach_debugger(&stub);
  // Until the client is done with it, 1 ms of virtual time a step; at most
  // 10 s of it.
  for (Time t = kMs; !stub.finished() && t <= 10 * 1000 * kMs; t += kMs) vaivel::sim::chip().run_until(t);
  client.join();
  EXPECT_TRUE(stub.finished());
  EXPECT_EQ(seen.rfind("-+$00800010#", 0), 0u) << seen;  // refused, then the word 0x10008000
  EXPECT_NE(seen.find("+$T02#"), std::string::npos) << seen;
  EXPECT_NE(seen.find("$OK#9a"), std::string::npos) << seen;
  EXPECT_GT(core.word(*image.symbol("counter")), 0u) << "it ran between the continue and the stop";
}

}  // namespace
