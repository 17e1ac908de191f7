// Packet captures: the frame a broadcast becomes, and the captures of a run
// read back against its events (with a reader of the file format here, and
// with tshark where it is installed).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "pcap.h"
#include "world_fixture.h"

namespace vaivel::world {
namespace {

using testing::run_scenario;

// Reads pcap files back into frames and compares them with what the simulation reports. One test
// takes a single frame apart at fixed byte offsets; the CaptureRun tests share one lossy scenario
// run, whose events say what was sent and what arrived where. The air capture is matched with the
// transmissions and the per-node captures with the arrivals, first by the reader here and then by
// tshark. The helpers index bytes without bounds checks, so sizes are checked before they are
// called.
struct Frame {
  Time t;
  std::vector<std::uint8_t> bytes;
};

// The caller must make sure that four bytes exist from `at`. Each byte is widened before its
// shift: promoted to int, a byte of 0x80 or more shifted by 24 would not fit.
std::uint32_t le32(const std::vector<std::uint8_t> &b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
// Network byte order, as in the Ethernet, IPv4 and UDP headers: 0x08 0x00 gives 0x0800.
unsigned be16(const std::vector<std::uint8_t> &b, std::size_t at) { return static_cast<unsigned>(b[at] << 8 | b[at + 1]); }

// Reads a nanosecond pcap file of Ethernet frames.
std::vector<Frame> read_pcap(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // EXPECT, not ASSERT: an ASSERT returns without a value, which a function returning a vector
  // cannot do. The next line therefore leaves by hand.
  EXPECT_GE(b.size(), 24u) << path;
  if (b.size() < 24) return {};
  // Read as little-endian, so a file in the other byte order fails here, as does one with
  // microsecond stamps.
  EXPECT_EQ(le32(b, 0), 0xa1b23c4du) << "nanosecond magic";
  EXPECT_EQ(le32(b, 20), 1u) << "link type Ethernet";
  std::vector<Frame> frames;
  // The first record starts after the 24-byte file header.
  std::size_t at = 24;
  while (at + 16 <= b.size()) {
    // A record header holds seconds, nanoseconds, captured length and original length, four bytes
    // each. The seconds are widened to Time before the multiplication.
    Time t = static_cast<Time>(le32(b, at)) * kSec + le32(b, at + 4);
    std::uint32_t len = le32(b, at + 8);
    EXPECT_EQ(len, le32(b, at + 12)) << "captured whole";
    at += 16;
    EXPECT_LE(at + len, b.size());
    // The failure is already recorded; stopping here keeps the copy below inside the buffer.
    if (at + len > b.size()) break;
    frames.push_back({t, std::vector<std::uint8_t>(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + len))});
    at += len;
  }
  // Fewer than 16 bytes left over end the loop quietly, so they are caught here.
  EXPECT_EQ(at, b.size()) << "no trailing bytes";
  return frames;
}

// 14 bytes of Ethernet, 20 of IPv4 and 8 of UDP come before the payload; a shorter frame must not
// be passed in.
std::vector<std::uint8_t> payload_of(const Frame &f) { return {f.bytes.begin() + 42, f.bytes.end()}; }
// The node number is the last two bytes of the source address, which starts at offset 6: 0x01 0x02
// is node 258.
int sender_of(const Frame &f) { return static_cast<int>(f.bytes[6 + 4] << 8 | f.bytes[6 + 5]); }

TEST(BeaconFrame, IsABroadcastUdpDatagramOfTheModulesPacket) {
  std::vector<std::uint8_t> payload(110);
  // The values wrap at 256 (i = 37 gives 259, stored as 3), and neighbours differ, so a shifted
  // payload would not compare equal.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  // Node 258 is 0x0102: both bytes are in use and differ, so swapped bytes would show in the MAC
  // and IP addresses.
  std::vector<std::uint8_t> f = beacon_frame(258, 9, payload);
  ASSERT_EQ(f.size(), 14u + 20 + 8 + 110);
  EXPECT_EQ(std::vector<std::uint8_t>(f.begin(), f.begin() + 6), std::vector<std::uint8_t>(6, 0xff));
  EXPECT_EQ(std::vector<std::uint8_t>(f.begin() + 6, f.begin() + 12),
            (std::vector<std::uint8_t>{0x02, 0x56, 0x56, 0x4c, 0x01, 0x02}));
  EXPECT_EQ(be16(f, 12), 0x0800u);
  // IP version 4 and a header of five 32-bit words, 20 bytes with no options.
  EXPECT_EQ(f[14], 0x45);
  EXPECT_EQ(be16(f, 16), 20u + 8 + 110) << "IPv4 total length";
  EXPECT_EQ(be16(f, 18), 9u) << "identification";
  EXPECT_EQ(f[23], 17) << "UDP";
  EXPECT_EQ(std::vector<std::uint8_t>(f.begin() + 26, f.begin() + 30), (std::vector<std::uint8_t>{10, 86, 1, 2}));
  EXPECT_EQ(std::vector<std::uint8_t>(f.begin() + 30, f.begin() + 34), (std::vector<std::uint8_t>{10, 86, 255, 255}));
  std::uint32_t sum = 0;
  // Ten 16-bit words, the checksum field included. With the carries folded back in, a correct
  // header adds up to 0xffff.
  for (std::size_t i = 14; i < 34; i += 2) sum += be16(f, i);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  EXPECT_EQ(sum, 0xffffu) << "the header checksum verifies";
  EXPECT_EQ(be16(f, 34), kBeaconUdpPort);
  EXPECT_EQ(be16(f, 36), kBeaconUdpPort);
  EXPECT_EQ(be16(f, 38), 8u + 110) << "UDP length";
  EXPECT_EQ(std::vector<std::uint8_t>(f.begin() + 42, f.end()), payload);
}

// Three nodes that lose and duplicate packets: the air holds every
// broadcast as sent; each receiver's capture holds exactly what reached it,
// when it arrived.
class CaptureRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time out of each other's folder.
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("vaivel-pcap-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*dir_);
    SessionOptions o;
    o.pcap_path = (*dir_ / "air.pcap").string();
    o.pcap_node_dir = (*dir_ / "rx").string();
    // Asks for a folder of captures, one file per receiver, named n1.pcap and so on.
    run_ = new testing::ScenarioRun(run_scenario(R"(
nodes 3
duration 14s
network latency 2ms jitter 3ms
network loss 30%
network duplicate 30%
at 4s tilt 1 x 0.5g for 1.5s
)",
                                                 o));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete run_;
    delete dir_;
  }
  // Static, because the suite's set-up runs once, before a test object exists, and the tests share
  // its run.
  static std::filesystem::path *dir_;
  static testing::ScenarioRun *run_;
};
std::filesystem::path *CaptureRun::dir_ = nullptr;
testing::ScenarioRun *CaptureRun::run_ = nullptr;

TEST_F(CaptureRun, TheAirHoldsEveryBroadcastAsSent) {
  std::vector<Frame> air = read_pcap((*dir_ / "air.pcap").string());
  std::vector<Observed> sent;
  for (const Observed &o : run_->events) {
    if (o.ev == EventKind::BeaconTx) sent.push_back(o);
  }
  // Without a minimum, an empty capture and an empty event list would agree and prove nothing.
  ASSERT_GE(sent.size(), 4u);
  // Stops on a difference, since the loop indexes both lists by one counter.
  ASSERT_EQ(air.size(), sent.size());
  for (std::size_t i = 0; i < air.size(); ++i) {
    EXPECT_EQ(air[i].t, sent[i].t) << i;
    EXPECT_EQ(sender_of(air[i]), sent[i].node) << i;
    EXPECT_EQ(payload_of(air[i]), sent[i].packet) << i;
  }
}

TEST_F(CaptureRun, EachReceiverHoldsWhatReachedItAtItsArrival) {
  bool lost = false, duplicated = false;
  for (int n = 1; n <= 3; ++n) {
    std::vector<Frame> rx = read_pcap((*dir_ / "rx" / ("n" + std::to_string(n) + ".pcap")).string());
    std::vector<Observed> arrived;
    for (const Observed &o : run_->events) {
      // In a Packet event `node` is the sender and `to` the receiver.
      if (o.ev != EventKind::Packet || o.to != n) continue;
      if (o.fate == Fate::Lost) lost = true;
      if (o.fate == Fate::Duplicate) duplicated = true;
      // Other fates must leave no frame in the receiver's file.
      if (o.fate == Fate::Delivered || o.fate == Fate::Duplicate) arrived.push_back(o);
    }
    // Jitter can reorder arrivals: sent at 0 with 5 ms delay comes after sent at 1 ms with 2 ms.
    // The stable sort keeps the event order where arrivals tie.
    std::stable_sort(arrived.begin(), arrived.end(), [](const Observed &a, const Observed &b) { return a.arrival < b.arrival; });
    ASSERT_EQ(rx.size(), arrived.size()) << "node " << n;
    for (std::size_t i = 0; i < rx.size(); ++i) {
      EXPECT_EQ(rx[i].t, arrived[i].arrival) << "node " << n << " frame " << i;
      EXPECT_EQ(sender_of(rx[i]), arrived[i].node) << "node " << n << " frame " << i;
      EXPECT_NE(sender_of(rx[i]), n) << "a module never hears itself";
      if (i > 0) {
        EXPECT_LE(rx[i - 1].t, rx[i].t) << "time order";
      }
    }
  }
  EXPECT_TRUE(lost) << "the run lost none: the case shows nothing";
  EXPECT_TRUE(duplicated) << "the run duplicated none: the case shows nothing";
}

TEST_F(CaptureRun, TsharkReadsTheBeaconInTheUdpPayload) {
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  std::string cmd = "tshark -r '" + (*dir_ / "air.pcap").string() +
                    "' -T fields -e frame.time_epoch -e ip.src -e udp.dstport -e udp.payload 2>/dev/null";
  FILE *p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // A tshark that fails on the file exits with a non-zero status, which pclose returns.
  ASSERT_EQ(::pclose(p), 0);
  std::vector<Observed> sent;
  for (const Observed &o : run_->events) {
    if (o.ev == EventKind::BeaconTx) sent.push_back(o);
  }
  std::istringstream lines(out);
  std::string line;
  std::size_t i = 0;
  for (; std::getline(lines, line); ++i) {
    // Catches more lines than transmissions; the comparison after the loop catches fewer.
    ASSERT_LT(i, sent.size());
    std::istringstream f(line);
    std::string time, src, port, hex;
    f >> time >> src >> port >> hex;
    char stamp[40];
    // Built from integers, because a double could not hold every nanosecond. 2000007 ns becomes
    // 0.002000007.
    std::snprintf(stamp, sizeof stamp, "%llu.%09llu", static_cast<unsigned long long>(sent[i].t / kSec),
                  static_cast<unsigned long long>(sent[i].t % kSec));
    EXPECT_EQ(time, stamp) << line;
    EXPECT_EQ(src, "10.86.0." + std::to_string(sent[i].node)) << line;
    EXPECT_EQ(port, std::to_string(kBeaconUdpPort)) << line;
    std::string id_hex;
    // Unsigned, so that a byte of 0x80 or more prints as two digits and is not sign-extended.
    for (unsigned char c : sent[i].deviceid) {
      char h[3];
      std::snprintf(h, sizeof h, "%02x", c);
      id_hex += h;
    }
    EXPECT_NE(hex.find(id_hex), std::string::npos) << "payload holds " << sent[i].deviceid;
  }
  EXPECT_EQ(i, sent.size());
}

TEST(CaptureOptions, AFolderThatCannotBeMadeStopsTheRunBeforeItStarts) {
  SessionOptions o;
  // Nothing can be created under /proc, not even by root, so making the folder fails whoever runs
  // the test.
  o.pcap_node_dir = "/proc/vaivel-no-such-folder/rx";
  EXPECT_THROW(run_scenario("duration 1s\n", o), WorldError);
}

}  // namespace
}  // namespace vaivel::world
